#pragma once

// The sampling endpoint's part of /metrics (PYLO_SAMPLING_METRICS).

#include <memory>

#include "sampling/SamplingCounters.h"
#include "sorn/metrics/Source.h"

namespace Sampling {

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters);

}  // namespace Sampling
