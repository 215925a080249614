#pragma once

// What the OTLP/gRPC door answered: calls by result, and the spans of the
// calls it took. A fixed set of results, so that /metrics has a bounded
// label set whatever clients send. Calls the gRPC library refuses before
// the door has their message (a message over the size bound, a bad frame,
// a stream past the concurrent bound, a call without a message) have no
// result here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorn/metrics/Family.h"

namespace OtlpGrpc {

// Every result once: its name (the label value on /metrics) and the gRPC
// status code it is answered with (0 OK, 3 INVALID_ARGUMENT, 8
// RESOURCE_EXHAUSTED, 12 UNIMPLEMENTED, 14 UNAVAILABLE).
#define PYLO_OTLP_GRPC_RESULTS(X)            \
  X(kAccepted, "accepted", 0)                \
  X(kInvalidArgument, "invalid_argument", 3) \
  X(kUnimplemented, "unimplemented", 12)     \
  X(kTooLarge, "too_large", 8)               \
  X(kIntakeFull, "intake_full", 14)          \
  X(kStopping, "stopping", 14)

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

inline constexpr std::size_t kResultCount = kResultNames.size();

// Written by gRPC's threads and by the decoder's (which answers the calls
// it decoded), read by any: a relaxed add per call.
// The calls family names every result, also at 0; spansRefused: refused
// one by one in a call taken.
#define PYLO_OTLP_GRPC_METRICS(FAMILY, SAMPLE)                                                 \
  FAMILY("pylo_otlp_grpc_calls_total", kCounter, "result",                                     \
         "OTLP/gRPC trace export calls answered by the door, by result.",                      \
         "result: accepted (OK), invalid_argument (INVALID_ARGUMENT), unimplemented "          \
         "(UNIMPLEMENTED, another method), too_large (RESOURCE_EXHAUSTED, over the OTLP "      \
         "share of the pool), intake_full (UNAVAILABLE with a retry delay), stopping "         \
         "(UNAVAILABLE); every result is listed, also at 0. Calls the gRPC library ends "      \
         "before the door has their message (over 4 MiB, a bad frame, no message) have none")  \
  FAMILY("pylo_otlp_grpc_spans_total", kCounter, "result",                                     \
         "Spans of the OTLP/gRPC export calls taken and decoded: accepted, or refused one by " \
         "one.",                                                                               \
         "the refused are the partial_success count")                                          \
  SAMPLE(spansAccepted, kCount, "accepted")                                                    \
  SAMPLE(spansRefused, kCount, "refused")
struct Counters {
  std::array<std::atomic<std::uint64_t>, kResultCount> calls{};
  PYLO_METRIC_MEMBERS(PYLO_OTLP_GRPC_METRICS)

  void Count(Result result) {
    calls[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t Calls(Result result) const {
    return calls[static_cast<std::size_t>(result)].load(std::memory_order_relaxed);
  }
};

}  // namespace OtlpGrpc
