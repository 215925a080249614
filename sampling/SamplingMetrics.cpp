/*
 * Exposes the by-result counters as a metrics source that shares their ownership. kRead yields an
 * empty array because the metrics list declares no single samples, only the result family.
 */
#include "sampling/SamplingMetrics.h"

#include <array>
#include <cstdint>
#include <utility>

namespace Sampling {

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_SAMPLING_METRICS);
constexpr auto kRead = [](const Counters&) { return std::array<std::uint64_t, 0>{}; };

}  // namespace

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters) {
  return std::make_shared<
      Metrics::ByResultSource<Counters, kRows, kRead, &Counters::requests, kResultNames>>(
      std::move(counters));
}

}  // namespace Sampling
