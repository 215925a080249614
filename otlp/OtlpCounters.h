#pragma once

// What the OTLP listener answered: requests by result, and the spans of the
// requests it took. A fixed set of results, so that /metrics has a bounded
// label set whatever clients send. Requests the HTTP server code closes
// before their head is read (a bad head, a deadline) have no result here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorn/metrics/ByResult.h"
#include "sorn/metrics/Family.h"
#include "sorn/metrics/Source.h"

namespace Otlp {

// Every result once: its name (the label value on /metrics) and the status
// it is answered with.
#define PYLO_OTLP_RESULTS(X)                              \
  X(kAccepted, "accepted", 200)                           \
  X(kBadRequest, "bad_request", 400)                      \
  X(kNotFound, "not_found", 404)                          \
  X(kMethodNotAllowed, "method_not_allowed", 405)         \
  X(kTooLarge, "too_large", 413)                          \
  X(kUnsupportedMediaType, "unsupported_media_type", 415) \
  X(kIntakeFull, "intake_full", 503)                      \
  X(kStopping, "stopping", 503)

enum class Result : std::uint8_t {
#define PYLO_OTLP_RESULT_ENUM(id, name, status) id,
  PYLO_OTLP_RESULTS(PYLO_OTLP_RESULT_ENUM)
#undef PYLO_OTLP_RESULT_ENUM
};

inline constexpr std::array kResultNames = {
#define PYLO_OTLP_RESULT_NAME(id, name, status) std::string_view(name),
    PYLO_OTLP_RESULTS(PYLO_OTLP_RESULT_NAME)
#undef PYLO_OTLP_RESULT_NAME
};

inline constexpr std::array kResultStatuses = {
#define PYLO_OTLP_RESULT_STATUS(id, name, status) status,
    PYLO_OTLP_RESULTS(PYLO_OTLP_RESULT_STATUS)
#undef PYLO_OTLP_RESULT_STATUS
};

// Written by the listener's thread and by the decoder's (which answers the
// requests it decoded), read by any: a relaxed add per request, far from
// the datagrams' road.
// The requests family names every result, also at 0; spansRefused: refused
// one by one in a request taken.
#define PYLO_OTLP_METRICS(FAMILY, SAMPLE)                                                     \
  FAMILY("pylo_otlp_requests_total", kCounter, "result",                                      \
         "OTLP/HTTP trace requests answered by the listener, by result.",                     \
         "result: accepted (200), bad_request (400), not_found (404), method_not_allowed "    \
         "(405), too_large (413), unsupported_media_type (415), intake_full (503, the "       \
         "pool's share for OTLP was taken, a body waited in vain for room in the bodies' "    \
         "bound, or a gzip body gave way to the others being inflated; not a datagram "       \
         "drop), stopping (503, the daemon is stopping); every result "                       \
         "is listed, also at 0. Requests the HTTP code closes before a whole head is read "   \
         "have none")                                                                         \
  FAMILY("pylo_otlp_spans_total", kCounter, "result",                                         \
         "Spans of the OTLP/HTTP trace requests taken and decoded: accepted, or refused one " \
         "by one.",                                                                           \
         "the refused are the partial_success count; nothing without the API, whose decoder " \
         "counts spans")                                                                      \
  SAMPLE(spansAccepted, kCount, "accepted")                                                   \
  SAMPLE(spansRefused, kCount, "refused")
struct SpanCounts {
  PYLO_METRIC_MEMBERS(PYLO_OTLP_METRICS)
};
struct Counters : Metrics::ByResultCounters<Result, kResultNames, SpanCounts> {};

inline constexpr auto kMetricRows = PYLO_METRIC_ROWS(PYLO_OTLP_METRICS);
inline constexpr auto kMetricReader = PYLO_METRIC_READER(PYLO_OTLP_METRICS);

}  // namespace Otlp
