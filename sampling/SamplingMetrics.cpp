#include "sampling/SamplingMetrics.h"

#include <span>
#include <string>
#include <utility>

#include "sorn/metrics/Exposition.h"

namespace Sampling {

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_SAMPLING_METRICS);
constexpr auto kFamilies = PYLO_METRIC_FAMILIES(kRows);

class SamplingSource : public Metrics::Source {
 public:
  explicit SamplingSource(std::shared_ptr<const Counters> counters)
      : counters_(std::move(counters)) {}
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const Counters& counters = *counters_;
    // The requests by result: every result of PYLO_SAMPLING_RESULTS.
    Metrics::AppendRows(out, kRows, {},
                        [&counters](std::string& text, const Metrics::Family& family, std::size_t) {
                          Metrics::AppendFamilyHead(text, family);
                          for (std::size_t i = 0; i < kResultCount; ++i) {
                            Metrics::AppendSample(text, family, kResultNames[i],
                                                  Metrics::Read(counters.requests[i]));
                          }
                        });
  }

 private:
  std::shared_ptr<const Counters> counters_;
};

}  // namespace

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters) {
  return std::make_shared<SamplingSource>(std::move(counters));
}

}  // namespace Sampling
