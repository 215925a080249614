#pragma once

// Zipkin v2 span lists (POST /api/v2/spans, the JSON of zipkin2's API) read
// into the internal Jaeger model, so that they are counted as every other
// span: the spans of each local service become one batch. The bounds of an
// OTLP request hold for them too (Otlp::Limits: spans, tags per span,
// annotations per span, bytes of one string), checked as the body is read.
// Pure functions: any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/decode/OtlpDecoder.h"
#include "collector/decode/OtlpLimits.h"

namespace Zipkin {

// zipkin2's span model, as read: what the statistics' mapping below and the
// forwarder's translation into OTLP both start from.
enum class Kind : std::uint8_t { kUnspecified, kClient, kServer, kProducer, kConsumer };
struct Endpoint {
  std::string serviceName;
  std::string ipv4;
  std::string ipv6;
  std::uint16_t port = 0;  // 0: none
};
struct Annotation {
  std::int64_t timestamp = 0;  // microseconds since the epoch
  std::string value;
};
struct Span {
  std::uint64_t traceIdHigh = 0;  // 0 for a 64-bit trace id
  std::uint64_t traceIdLow = 0;
  std::uint64_t id = 0;
  std::uint64_t parentId = 0;  // 0: a root span
  std::string name;
  Kind kind = Kind::kUnspecified;
  std::int64_t timestamp = 0;  // microseconds since the epoch; 0: absent
  std::int64_t duration = 0;   // microseconds
  bool debug = false;
  bool shared = false;
  Endpoint localEndpoint;
  Endpoint remoteEndpoint;
  std::vector<Annotation> annotations;
  std::vector<std::pair<std::string, std::string>> tags;  // in the body's order
};
struct ReadResult {
  bool ok = false;
  std::string error;  // why the body is refused whole
  std::vector<Span> spans;
  std::uint64_t rejected = 0;  // spans refused alone
  std::string rejectMessage;
};

// The two encodings of POST /api/v2/spans: zipkin2's JSON, and
// zipkin.proto3's ListOfSpans ("application/x-protobuf").
enum class Encoding : std::uint8_t { kJson, kProtobuf };

// The spans of a body, each within the bounds; refusals as below (in
// protobuf, ids of other lengths than 8 or 16 bytes, and any bytes the
// wire format does not allow, a string that is not UTF-8 among them).
ReadResult Read(Encoding encoding, std::string_view body, const Otlp::Limits& limits = {});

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
Otlp::DecodeResult Decode(Encoding encoding, std::string_view body,
                          const Otlp::Limits& limits = {});

}  // namespace Zipkin
