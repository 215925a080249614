#pragma once

// The decode thread's part of /metrics: datagrams refused by reason, Jaeger
// batches and spans, OTLP requests and spans refused (SpanProcessorService's
// PYLO_DECODE_METRICS).

#include <memory>

#include "collector/decode/SpanProcessorService.h"
#include "sorn/metrics/Source.h"

std::shared_ptr<const Metrics::Source> MakeDecodeMetrics(
    std::shared_ptr<const SpanProcessorService> decoder);
