/*
 * Exposes the statistics store's own gauges and counts as a metrics source. Append reads the store
 * afresh on each call and writes one number per family, pairing numbers with families by position
 * alone.
 */
#include "collector/stats/StatsMetrics.h"

#include <array>
#include <span>
#include <string>
#include <utility>

#include "sorn/metrics/Exposition.h"

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_STATS_METRICS);
constexpr auto kFamilies = PYLO_METRIC_FAMILIES(kRows);

class StatsSource : public Metrics::Source {
 public:
  explicit StatsSource(std::shared_ptr<const StatsService> stats) : stats_(std::move(stats)) {}
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const StatsService& s = *stats_;
    const auto& registry = s.GetRegistry();
    // The order must follow the rows of PYLO_STATS_METRICS. One value too many fails to compile,
    // but a missing one would silently be written as 0. The values are read one after another, not
    // at one moment.
    const std::array<std::uint64_t, kFamilies.size()> values = {registry.Size(),
                                                                registry.Capacity(),
                                                                s.GetRefusedSpans(),
                                                                s.GetOverflowSpans(),
                                                                s.GetMaxOperationsPerService(),
                                                                s.GetUncountedBatches(),
                                                                s.GetQueryCount()};
    Metrics::AppendRows(out, kRows, {},
                        [&values](std::string& text, const Metrics::Family& family, std::size_t i) {
                          Metrics::AppendSingle(text, family, values[i]);
                        });
  }

 private:
  // Shared ownership keeps the store alive as long as this source.
  std::shared_ptr<const StatsService> stats_;
};

}  // namespace

// Append dereferences the pointer unchecked, so stats must not be null.
std::shared_ptr<const Metrics::Source> MakeStatsMetrics(std::shared_ptr<const StatsService> stats) {
  return std::make_shared<StatsSource>(std::move(stats));
}
