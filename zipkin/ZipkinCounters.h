#pragma once

// What the Zipkin listener answered: requests by result, and the spans of
// the requests it took. A fixed set of results, so that /metrics has a
// bounded label set whatever clients send. Requests the HTTP server code
// closes before their head is read (a bad head, a deadline) have no result
// here.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorn/metrics/ByResult.h"
#include "sorn/metrics/Family.h"
#include "sorn/metrics/Source.h"

namespace Zipkin {

// Every result once: its name (the label value on /metrics) and the status
// it is answered with.
#define PYLO_ZIPKIN_RESULTS(X)                            \
  X(kAccepted, "accepted", 202)                           \
  X(kBadRequest, "bad_request", 400)                      \
  X(kNotFound, "not_found", 404)                          \
  X(kMethodNotAllowed, "method_not_allowed", 405)         \
  X(kTooLarge, "too_large", 413)                          \
  X(kUnsupportedMediaType, "unsupported_media_type", 415) \
  X(kIntakeFull, "intake_full", 503)                      \
  X(kStopping, "stopping", 503)

enum class Result : std::uint8_t {
#define PYLO_ZIPKIN_RESULT_ENUM(id, name, status) id,
  PYLO_ZIPKIN_RESULTS(PYLO_ZIPKIN_RESULT_ENUM)
#undef PYLO_ZIPKIN_RESULT_ENUM
};

inline constexpr std::array kResultNames = {
#define PYLO_ZIPKIN_RESULT_NAME(id, name, status) std::string_view(name),
    PYLO_ZIPKIN_RESULTS(PYLO_ZIPKIN_RESULT_NAME)
#undef PYLO_ZIPKIN_RESULT_NAME
};

// Written by the listener's thread and by the decoder's (which answers the
// requests it decoded), read by any: a relaxed add per request.
#define PYLO_ZIPKIN_METRICS(FAMILY, SAMPLE)                                                     \
  FAMILY("pylo_zipkin_requests_total", kCounter, "result",                                      \
         "Zipkin v2 span requests answered by the listener, by result.",                        \
         "result: accepted (202), bad_request (400), not_found (404), method_not_allowed "      \
         "(405), too_large (413), unsupported_media_type (415), intake_full (503, the pool's "  \
         "share for bodies was taken, a body waited in vain for room in the bodies' bound, or " \
         "a gzip body gave way to the others being inflated; not a datagram drop), stopping "   \
         "(503, the daemon is stopping); every result is "                                      \
         "listed, also at 0. Requests the HTTP code closes before a whole head is read have "   \
         "none")                                                                                \
  FAMILY("pylo_zipkin_spans_total", kCounter, "result",                                         \
         "Spans of the Zipkin v2 requests taken and decoded: accepted, or refused one by one "  \
         "(a missing or invalid traceId, id or parentId).",                                     \
         "nothing without the API, whose decoder counts spans")                                 \
  SAMPLE(spansAccepted, kCount, "accepted")                                                     \
  SAMPLE(spansRefused, kCount, "refused")
struct SpanCounts {
  PYLO_METRIC_MEMBERS(PYLO_ZIPKIN_METRICS)
};
struct Counters : Metrics::ByResultCounters<Result, kResultNames, SpanCounts> {};

inline constexpr auto kMetricRows = PYLO_METRIC_ROWS(PYLO_ZIPKIN_METRICS);
inline constexpr auto kMetricReader = PYLO_METRIC_READER(PYLO_ZIPKIN_METRICS);

}  // namespace Zipkin
