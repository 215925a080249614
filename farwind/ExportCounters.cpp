/*
 * Keeps two process-wide counter sets, one for metrics and one for traces, and exposes them as a
 * single metrics source. A scrape reads both sets through one reader, then writes the rows with
 * one instance per sender.
 */
#include "farwind/ExportCounters.h"

#include <array>
#include <span>
#include <string>

#include "sorn/metrics/Exposition.h"

ExportCounters& MetricsExportCounters() {
  // Built on the first call, and C++ makes that safe when threads race; all callers share this one
  // object.
  static ExportCounters counters;
  return counters;
}

ExportCounters& TraceExportCounters() {
  static ExportCounters counters;
  return counters;
}

namespace {

// The rows here and the values read in Append expand from the same list, which keeps them in step.
constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_EXPORT_METRICS);
constexpr auto kFamilies = PYLO_METRIC_FAMILIES(kRows);

class ExportSource : public Metrics::Source {
 public:
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const auto read = [](const ExportCounters& counters) {
      return PYLO_METRIC_VALUES(PYLO_EXPORT_METRICS, counters);
    };
    const auto metrics = read(MetricsExportCounters());
    const auto traces = read(TraceExportCounters());
    const std::array<Metrics::Instance, 2> senders = {Metrics::Instance{"metrics", metrics},
                                                      Metrics::Instance{"traces", traces}};
    Metrics::AppendRows(out, kRows, senders);
  }
};

}  // namespace

std::shared_ptr<const Metrics::Source> MakeExportMetrics() {
  return std::make_shared<ExportSource>();
}
