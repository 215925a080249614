#pragma once

// What the OTLP/gRPC door answered: calls by result, and the spans of the
// calls it took. A fixed set of results, so that /metrics has a bounded
// label set whatever clients send. The door reads every frame itself, so
// that every refusal is one of them: a message over the size bound, a bad
// frame, a TLS handshake on the plaintext port, a connection closed for its
// flood of control frames.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorn/metrics/ByResult.h"
#include "sorn/metrics/Family.h"
#include "sorn/metrics/Source.h"

namespace OtlpGrpc {

// Every result once: its name (the label value on /metrics) and the gRPC
// status code it is answered with (0 OK, 1 CANCELLED, 3 INVALID_ARGUMENT, 4
// DEADLINE_EXCEEDED, 8 RESOURCE_EXHAUSTED, 12 UNIMPLEMENTED, 13 INTERNAL, 14
// UNAVAILABLE); -1: no status, the stream is reset or the connection closed.
#define PYLO_OTLP_GRPC_RESULTS(X)              \
  X(kAccepted, "accepted", 0)                  \
  X(kInvalidArgument, "invalid_argument", 3)   \
  X(kUnimplemented, "unimplemented", 12)       \
  X(kTooLarge, "too_large", 8)                 \
  X(kIntakeFull, "intake_full", 14)            \
  X(kStopping, "stopping", 14)                 \
  X(kOverBudget, "over_budget", 14)            \
  X(kDeadlineExceeded, "deadline_exceeded", 4) \
  X(kCancelled, "cancelled", -1)               \
  X(kBadFrames, "bad_frames", -1)              \
  X(kTls, "tls", -1)                           \
  X(kFlood, "flood", -1)

enum class Result : std::uint8_t {
#define PYLO_OTLP_GRPC_RESULT_ENUM(id, name, code) id,
  PYLO_OTLP_GRPC_RESULTS(PYLO_OTLP_GRPC_RESULT_ENUM)
#undef PYLO_OTLP_GRPC_RESULT_ENUM
};

inline constexpr std::array kResultNames = {
#define PYLO_OTLP_GRPC_RESULT_NAME(id, name, code) std::string_view(name),
    PYLO_OTLP_GRPC_RESULTS(PYLO_OTLP_GRPC_RESULT_NAME)
#undef PYLO_OTLP_GRPC_RESULT_NAME
};

inline constexpr std::array kResultCodes = {
#define PYLO_OTLP_GRPC_RESULT_CODE(id, name, code) code,
    PYLO_OTLP_GRPC_RESULTS(PYLO_OTLP_GRPC_RESULT_CODE)
#undef PYLO_OTLP_GRPC_RESULT_CODE
};

// Written by the door's thread and by the decoder's (which answers the
// calls it decoded), read by any: a relaxed add per call.
// The calls family names every result, also at 0; spansRefused: refused
// one by one in a call taken.
#define PYLO_OTLP_GRPC_METRICS(FAMILY, SAMPLE)                                                  \
  FAMILY("pylo_otlp_grpc_calls_total", kCounter, "result",                                      \
         "OTLP/gRPC trace export calls answered by the door, by result.",                       \
         "result: accepted (OK), invalid_argument (INVALID_ARGUMENT: not OTLP, no message or "  \
         "two), unimplemented (UNIMPLEMENTED: another method or encoding), too_large "          \
         "(RESOURCE_EXHAUSTED: over 4 MiB, inflated too, or over the OTLP share of the pool), " \
         "intake_full (UNAVAILABLE with a retry delay), stopping (UNAVAILABLE), over_budget "   \
         "(UNAVAILABLE with a retry delay: the door's messages being received are at their "    \
         "bound), deadline_exceeded (the call's deadline passed before its answer), cancelled " \
         "(the client reset the call before its answer), bad_frames (a stream or connection "   \
         "refused for what HTTP/2 or gRPC does not allow), tls (a TLS handshake on the "        \
         "plaintext port: closed), flood (a connection past its rate of control frames: "       \
         "GOAWAY ENHANCE_YOUR_CALM); every result is listed, also at 0")                        \
  FAMILY("pylo_otlp_grpc_spans_total", kCounter, "result",                                      \
         "Spans of the OTLP/gRPC export calls taken and decoded: accepted, or refused one by "  \
         "one.",                                                                                \
         "the refused are the partial_success count")                                           \
  SAMPLE(spansAccepted, kCount, "accepted")                                                     \
  SAMPLE(spansRefused, kCount, "refused")
struct SpanCounts {
  PYLO_METRIC_MEMBERS(PYLO_OTLP_GRPC_METRICS)
};
struct Counters : Metrics::ByResultCounters<Result, kResultNames, SpanCounts> {};

inline constexpr auto kMetricRows = PYLO_METRIC_ROWS(PYLO_OTLP_GRPC_METRICS);
inline constexpr auto kMetricReader = PYLO_METRIC_READER(PYLO_OTLP_GRPC_METRICS);

}  // namespace OtlpGrpc
