#pragma once

// The OTLP/gRPC door's part of /metrics (PYLO_OTLP_GRPC_METRICS).

#include <memory>

#include "otlp_grpc/GrpcCounters.h"
#include "sorn/metrics/Source.h"

namespace OtlpGrpc {

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters);

}  // namespace OtlpGrpc
