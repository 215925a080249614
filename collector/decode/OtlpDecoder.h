#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/decode/OtlpLimits.h"
#include "collector/thrift/jaeger_types.h"

// OTLP trace export requests (OTLP/HTTP, protobuf or JSON) read into the
// internal Jaeger model: the spans of each resource become one batch, as the
// OpenTelemetry-to-Jaeger translation maps them. Every bound is checked while
// the body is read, before the messages it declares are made, so that a
// small body cannot make the reader allocate far more than it holds. Pure
// functions: any thread.
namespace Otlp {

enum class Encoding { kProtobuf, kJson };

struct DecodeResult {
  // False: the request is refused whole, `error` says why.
  bool ok = false;
  std::string error;
  // One per resource that holds at least one accepted span.
  std::vector<jaegertracing::thrift::Batch> batches;
  std::uint64_t spans = 0;  // accepted
  // Spans refused one by one: their ids are invalid, or a bound of one span
  // (its attributes, events, links, strings, and theirs) is broken.
  std::uint64_t rejected = 0;
  std::string rejectMessage;  // why, when rejected > 0: the count and the first reason
  // Their places among the request's spans (from 0, in the order they lie
  // in the body): what the forwarder leaves out of what it sends.
  std::vector<std::uint32_t> refusedAt;
};

DecodeResult Decode(Encoding encoding, std::string_view body, const Limits& limits = {});

// Reads requests one after another, each into the batches the one before
// left in its result, their strings and lists refilled in the memory they
// hold: a caller that swaps the batches out for recycled objects reads the
// next request without allocating. Requests as exporters write them are
// read straight from the wire format; anything else (and every refusal)
// the long way, DecodeByLibrary, whose result it always equals. One thread
// at a time.
class Decoder {
 public:
  explicit Decoder(const Limits& limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The result is the decoder's own, valid until the next call.
  DecodeResult& Decode(Encoding encoding, std::string_view body);

 private:
  struct Scratch;
  Limits limits_;
  DecodeResult result_;
  std::unique_ptr<Scratch> scratch_;
};

// The long way: the bounds walk and the protobuf library's parse into its
// messages (a JSON body parsed whole, then written in the wire format, then
// parsed by the library), then the mapping. Any thread.
DecodeResult DecodeByLibrary(Encoding encoding, std::string_view body, const Limits& limits = {});

// Why the decoder refuses a span on its own (its ids: the trace id, span id
// and parent span id fields as they are), or null when it takes it: a
// request's other spans are kept.
const char* RefusedSpanIds(std::string_view traceId, std::string_view spanId,
                           std::string_view parentSpanId);

// What a JSON body's wire form holds, counted as it was written: the spans
// the decoder takes, those it refuses for their ids (RefusedSpanIds), and
// the messages of any kind (what Limits::maxElements bounds); pastLimits:
// a bound of one span, resource, scope, event, link or value is broken
// (the counts of spans are then the decoder's to give, by reading it).
struct JsonWireCounts {
  std::uint64_t spans = 0;
  std::uint64_t refused = 0;
  std::uint64_t elements = 0;
  bool pastLimits = false;
};

// A JSON body into the protobuf wire form the decoder reads it as (what the
// library parses for its messages, the bounds of the whole request kept,
// those of its parts noted in `counts`, every string checked), without the
// mapping; false with the reason in `error`. Each
// length in its shortest form, as the library writes it: where the members
// come in the fields' order, the bytes the library serializes for the
// message its JSON parser makes of the body. `wire`'s memory is reused.
bool JsonToWire(std::string_view body, std::string& wire, std::string& error,
                const Limits& limits = {}, JsonWireCounts* counts = nullptr);

// The bodies of the answers, in the request's encoding: the export response
// (with its partial success when spans were rejected), and the status of a
// refused request (google.rpc.Status: code 3, INVALID_ARGUMENT, and the message).
// A retry delay above 0 adds a google.rpc.RetryInfo to the status's details
// (protobuf only: the gRPC door's "grpc-status-details-bin").
std::string EncodeResponse(Encoding encoding, std::uint64_t rejected, const std::string& message);
std::string EncodeStatus(Encoding encoding, int code, const std::string& message,
                         std::chrono::seconds retryDelay = std::chrono::seconds(0));

// The tag every span of an ERROR status gets ahead of its attributes.
inline constexpr const char* kErrorTag = "error";
// The process's service when the resource names none.
inline constexpr const char* kUnknownService = "unknown_service";

// Sends the protobuf library's own log lines (one per bad string, by default
// on standard error) to the log, "Protobuf" channel, rate-limited.
// Idempotent; Decode calls it.
void RouteProtobufOutputToLog();

}  // namespace Otlp
