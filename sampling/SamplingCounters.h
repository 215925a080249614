#pragma once

// What the sampling endpoint answered, by result: a fixed set, so that
// /metrics has a bounded label set whatever clients ask. Requests the HTTP
// server code refuses before the route (a bad head, a deadline, a method
// other than GET or HEAD) have no result here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorn/metrics/ByResult.h"
#include "sorn/metrics/Family.h"
#include "sorn/metrics/Source.h"

namespace Sampling {

// Every result once: its name (the label value on /metrics).
#define PYLO_SAMPLING_RESULTS(X)                                \
  X(kOwn, "own")         /* the service's own strategy */       \
  X(kDefault, "default") /* a service with none: the default */ \
  X(kBadQuery, "bad_query")                                     \
  X(kNotFound, "not_found")

enum class Result : std::uint8_t {
#define PYLO_SAMPLING_RESULT_ENUM(id, name) id,
  PYLO_SAMPLING_RESULTS(PYLO_SAMPLING_RESULT_ENUM)
#undef PYLO_SAMPLING_RESULT_ENUM
};

inline constexpr std::array kResultNames = {
#define PYLO_SAMPLING_RESULT_NAME(id, name) std::string_view(name),
    PYLO_SAMPLING_RESULTS(PYLO_SAMPLING_RESULT_NAME)
#undef PYLO_SAMPLING_RESULT_NAME
};

// The requests family names every result, also at 0.
#define PYLO_SAMPLING_METRICS(FAMILY, SAMPLE)                                                    \
  FAMILY("pylo_sampling_requests_total", kCounter, "result",                                     \
         "Sampling strategy requests answered by the sampling endpoint, by result.",             \
         "result: own (the service's own strategy), default (a service without one got the "     \
         "default), bad_query (400), not_found (404); every result is listed, also at 0. "       \
         "Requests with another method than GET or HEAD, and those the HTTP code closes before " \
         "a whole head is read, have none")

// Written by the endpoint's thread, read by any.
struct Counters : Metrics::ByResultCounters<Result, kResultNames> {};

inline constexpr auto kMetricRows = PYLO_METRIC_ROWS(PYLO_SAMPLING_METRICS);
inline constexpr auto kMetricReader = [](const Counters&) {
  return std::array<std::uint64_t, 0>{};
};

}  // namespace Sampling
