#pragma once

// The forwarder's part of /metrics (PYLO_FORWARD_METRICS).

#include <memory>

#include "forward/detail/ForwardCounters.h"
#include "sorn/metrics/Source.h"

namespace Forward {

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters);

}  // namespace Forward
