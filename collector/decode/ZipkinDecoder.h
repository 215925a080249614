#pragma once

// Zipkin v2 span lists (POST /api/v2/spans, the JSON of zipkin2's API) read
// into the internal Jaeger model, so that they are counted as every other
// span: the spans of each local service become one batch. The bounds of an
// OTLP request hold for them too (Otlp::Limits: spans, tags per span,
// annotations per span, bytes of one string), checked as the body is read.
// Pure functions: any thread.

#include <string_view>

#include "collector/decode/OtlpDecoder.h"
#include "collector/decode/OtlpLimits.h"

namespace Zipkin {

// A body refused whole (not JSON, not a list of span objects, a field of
// the wrong type, over a bound): ok false and why. A span whose ids are not
// hex of their lengths (or all zero) is refused alone and counted in
// `rejected`, as Zipkin servers drop such a span and keep the others.
//
// The mapping, for the statistics: the batch's process is
// localEndpoint.serviceName ("unknown_service" without one); operationName
// the span's name; startTime and duration in microseconds as sent; the tags
// as string tags, led by a boolean "error" tag when the span has an "error"
// tag (Zipkin's error is a message, and any message marks the span failed);
// kind as "span.kind" in lower case; remoteEndpoint as "peer.service",
// "peer.ipv4", "peer.ipv6" and "peer.port"; annotations as logs with an
// "event" field; debug as the Jaeger debug flag (every span is sampled).
Otlp::DecodeResult DecodeJson(std::string_view body, const Otlp::Limits& limits = {});

}  // namespace Zipkin
