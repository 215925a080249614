#pragma once

// The OTLP listener's part of /metrics (PYLO_OTLP_METRICS).

#include <memory>

#include "otlp/OtlpCounters.h"
#include "sorn/metrics/Source.h"

namespace Otlp {

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters);

}  // namespace Otlp
