/*
 * Serves the forwarder's counters as a metrics source: rows and reader expand from one list, so a
 * metric added there reaches both.
 */
#include "forward/ForwardMetrics.h"

#include <utility>

namespace Forward {

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_FORWARD_METRICS);
constexpr auto kRead = PYLO_METRIC_READER(PYLO_FORWARD_METRICS);

}  // namespace

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters) {
  return std::make_shared<Metrics::CountersSource<Counters, kRows, kRead>>(std::move(counters));
}

}  // namespace Forward
