/*
 * Wraps the OTLP counters in a metrics source that covers requests by result and the span counts,
 * and that shares ownership of the counters it reads.
 */
#include "otlp/OtlpMetrics.h"

#include <array>
#include <cstdint>
#include <utility>

namespace Otlp {

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_OTLP_METRICS);
constexpr auto kRead = PYLO_METRIC_READER(PYLO_OTLP_METRICS);

}  // namespace

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters) {
  return std::make_shared<
      Metrics::ByResultSource<Counters, kRows, kRead, &Counters::requests, kResultNames>>(
      std::move(counters));
}

}  // namespace Otlp
