#pragma once

// What the Jaeger Thrift/HTTP listener answered: requests by result, and the
// spans of the batches it took. A fixed set of results, so that /metrics has
// a bounded label set whatever clients send. Requests the HTTP server code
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

namespace JaegerHttp {

// Every result once: its name (the label value on /metrics) and the status
// it is answered with, as Jaeger's collector answers (a media type it does
// not take is a 400 there too).
#define PYLO_JAEGER_HTTP_RESULTS(X)                       \
  X(kAccepted, "accepted", 202)                           \
  X(kBadRequest, "bad_request", 400)                      \
  X(kUnsupportedMediaType, "unsupported_media_type", 400) \
  X(kNotFound, "not_found", 404)                          \
  X(kMethodNotAllowed, "method_not_allowed", 405)         \
  X(kTooLarge, "too_large", 413)                          \
  X(kIntakeFull, "intake_full", 503)                      \
  X(kStopping, "stopping", 503)

enum class Result : std::uint8_t {
#define PYLO_JAEGER_HTTP_RESULT_ENUM(id, name, status) id,
  PYLO_JAEGER_HTTP_RESULTS(PYLO_JAEGER_HTTP_RESULT_ENUM)
#undef PYLO_JAEGER_HTTP_RESULT_ENUM
};

inline constexpr std::array kResultNames = {
#define PYLO_JAEGER_HTTP_RESULT_NAME(id, name, status) std::string_view(name),
    PYLO_JAEGER_HTTP_RESULTS(PYLO_JAEGER_HTTP_RESULT_NAME)
#undef PYLO_JAEGER_HTTP_RESULT_NAME
};

inline constexpr std::array kResultStatuses = {
#define PYLO_JAEGER_HTTP_RESULT_STATUS(id, name, status) status,
    PYLO_JAEGER_HTTP_RESULTS(PYLO_JAEGER_HTTP_RESULT_STATUS)
#undef PYLO_JAEGER_HTTP_RESULT_STATUS
};

// Written by the listener's thread and by the capture writer's or the
// decoder's (which answer the requests they took), read by any: a relaxed
// add per request.
#define PYLO_JAEGER_HTTP_METRICS(FAMILY, SAMPLE)                                                \
  FAMILY("pylo_jaeger_http_requests_total", kCounter, "result",                                 \
         "Jaeger Thrift/HTTP requests answered by the listener, by result.",                    \
         "result: accepted (202), bad_request (400: not a Thrift binary batch, or not gzip), "  \
         "unsupported_media_type (400: a media type or content coding it does not take), "      \
         "not_found (404), method_not_allowed (405), too_large (413), intake_full (503, the "   \
         "pool's share for bodies was taken, a body waited in vain for room in the bodies' "    \
         "bound, or a gzip body gave way to the others being inflated; not a datagram drop), "  \
         "stopping (503, the daemon is stopping); every result is listed, also at 0. Requests " \
         "the HTTP code closes before a whole head is read have none")                          \
  FAMILY("pylo_jaeger_http_spans_total", kCounter, "result",                                    \
         "Spans of the Jaeger Thrift/HTTP batches taken and decoded.",                          \
         "nothing without the API, whose decoder counts spans")                                 \
  SAMPLE(spansAccepted, kCount, "accepted")
struct SpanCounts {
  PYLO_METRIC_MEMBERS(PYLO_JAEGER_HTTP_METRICS)
};
struct Counters : Metrics::ByResultCounters<Result, kResultNames, SpanCounts> {};

inline constexpr auto kMetricRows = PYLO_METRIC_ROWS(PYLO_JAEGER_HTTP_METRICS);
inline constexpr auto kMetricReader = PYLO_METRIC_READER(PYLO_JAEGER_HTTP_METRICS);

}  // namespace JaegerHttp
