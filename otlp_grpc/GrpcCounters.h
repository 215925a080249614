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
struct Counters {
  std::array<std::atomic<std::uint64_t>, kResultCount> calls{};
  std::atomic<std::uint64_t> spansAccepted{0};
  std::atomic<std::uint64_t> spansRefused{0};  // refused one by one in a call taken

  void Count(Result result) {
    calls[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t Calls(Result result) const {
    return calls[static_cast<std::size_t>(result)].load(std::memory_order_relaxed);
  }
};

}  // namespace OtlpGrpc
