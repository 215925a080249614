#pragma once

// The OTLP listener's part of /metrics (PYLO_OTLP_METRICS).

#include <memory>

#include "metrics/Source.h"
#include "otlp/OtlpCounters.h"

namespace Otlp {

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters);

}  // namespace Otlp
