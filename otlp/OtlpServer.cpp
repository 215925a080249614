/*
 * Answers OTLP/HTTP trace requests: OtlpServer sets up the body server, and a protocol object
 * supplies the answers. Check judges the head, FormatOf turns its media type into a record format,
 * and Fault or Decoded answers once the body has failed or been decoded. The record format carries
 * the encoding from the head to the answer, so that a JSON client is answered in JSON. Each answer
 * adds one result to the counters, which the server and its protocol share.
 */
#include "otlp/OtlpServer.h"

#include <utility>

#include "collector/decode/OtlpDecoder.h"

namespace Otlp {

namespace {

using Sorn::Transport::PicoHttp::HeaderValue;
using Sorn::Transport::PicoHttp::Resource;
using Sorn::Transport::PicoHttp::ServerDetail::Request;

constexpr const char* kProtobufType = "application/x-protobuf";
constexpr const char* kJsonType = "application/json";

// Unset for any other media type, which Check answers with a 415.
std::optional<Encoding> EncodingOf(const Request& head) {
  const std::string type = MediaType(HeaderValue(head, "content-type"));
  if (type == kProtobufType) return Encoding::kProtobuf;
  if (type == kJsonType) return Encoding::kJson;
  return std::nullopt;
}

// The way back from the record format, for answers made without the head. Any format other than
// kOtlpJson counts as protobuf.
Encoding EncodingOf(Scap::Format format) {
  return format == Scap::Format::kOtlpJson ? Encoding::kJson : Encoding::kProtobuf;
}

// An answer with a google.rpc.Status body in the request's encoding.
Resource StatusAnswer(Encoding encoding, int status, const char* reason, int code,
                      const std::string& message) {
  Resource resource;
  resource.status = status;
  resource.reason = reason;
  resource.contentType = encoding == Encoding::kJson ? kJsonType : kProtobufType;
  resource.body = EncodeStatus(encoding, code, message);
  return resource;
}

Resource Unavailable(Encoding encoding, const std::string& why) {
  // A 503 for a passing condition, a full intake or a stopping daemon; Retry-After tells the
  // client when to send the same request again.
  Resource resource = StatusAnswer(encoding, 503, "Service Unavailable", 14, why);
  resource.headers.emplace_back("Retry-After", OtlpServer::kRetryAfterSeconds);
  return resource;
}

// OTLP/HTTP's words: a google.rpc.Status in the request's encoding, an
// export response with its partial success.
class OtlpProtocol final : public BodyProtocol {
 public:
  explicit OtlpProtocol(std::shared_ptr<Counters> counters) : counters_(std::move(counters)) {}

  std::optional<Resource> Check(const Request& head) override {
    // The query is cut before any comparison, so "/v1/metrics?x=1" also gets the hint about the
    // exporters below.
    const std::string_view path = head.path.substr(0, head.path.find('?'));
    if (path != kTracesPath) {
      counters_->Count(Result::kNotFound);
      // The SDKs export metrics and logs by default too, and log each
      // refusal: the answer says how to switch those exporters off rather
      // than taking data that nothing here keeps.
      if (path == "/v1/metrics" || path == "/v1/logs") {
        return Plain(404, "Not Found",
                     "Not found: this service takes OTLP traces only. Switch the SDK's metrics "
                     "and logs exporters off: OTEL_METRICS_EXPORTER=none OTEL_LOGS_EXPORTER=none.");
      }
      return Plain(404, "Not Found", "Not found. OTLP/HTTP traces go to POST /v1/traces.");
    }
    if (head.method != "post") {
      counters_->Count(Result::kMethodNotAllowed);
      return OnlyPost();
    }
    // Tested before the content coding, so a request wrong in both is told about its media type
    // first. These early refusals are plain text, as no encoding for a status body is settled yet.
    if (!EncodingOf(head)) {
      counters_->Count(Result::kUnsupportedMediaType);
      return Plain(415, "Unsupported Media Type",
                   std::string("The body must be ") + kProtobufType + " or " + kJsonType + ".");
    }
    if (!TakenCoding(head)) {
      counters_->Count(Result::kUnsupportedMediaType);
      return Plain(415, "Unsupported Media Type", "The content encoding must be gzip or none.");
    }
    return std::nullopt;
  }

  Scap::Format FormatOf(const Request& head) const override {
    // An unset encoding compares unequal to kJson, so an unknown media type would come out as
    // protobuf here. Check refuses such heads, and the two must go on using the same EncodingOf.
    return EncodingOf(head) == Encoding::kJson ? Scap::Format::kOtlpJson
                                               : Scap::Format::kOtlpProtobuf;
  }

  Resource Fault(std::optional<Scap::Format> format, BodyFault fault,
                 const std::string& text) override {
    // Only faults of the body itself are answered inside the switch; the three "full" faults break
    // out to the shared 503 below.
    switch (fault) {
      case BodyFault::kTooLarge:
      case BodyFault::kOverShare:
        counters_->Count(Result::kTooLarge);
        // Over the bound as read, the head is no longer at hand.
        if (!format) return Plain(413, "Payload Too Large", text);
        return StatusAnswer(EncodingOf(*format), 413, "Payload Too Large", 3, text);
      case BodyFault::kNotGzip:
        counters_->Count(Result::kBadRequest);
        // Without a format the status body falls back to protobuf, where the 413 above falls back
        // to plain text.
        return StatusAnswer(EncodingOf(format.value_or(Scap::Format::kOtlpProtobuf)), 400,
                            "Bad Request", 3, text);
      case BodyFault::kBodiesFull:
      case BodyFault::kInflatingFull:
      case BodyFault::kIntakeFull:
        break;
    }
    counters_->Count(Result::kIntakeFull);
    return Unavailable(EncodingOf(format.value_or(Scap::Format::kOtlpProtobuf)), text);
  }

  Resource Decoded(Scap::Format format, const SpanProcessorService::BodyOutcome& outcome) override {
    const Encoding encoding = EncodingOf(format);
    if (!outcome.ok) {
      // ok is false in both cases, and stopping tells them apart: a shutdown is a 503 worth
      // retrying, anything else a 400 for a body that could not be taken.
      counters_->Count(outcome.stopping ? Result::kStopping : Result::kBadRequest);
      return outcome.stopping ? Unavailable(encoding, outcome.error)
                              : StatusAnswer(encoding, 400, "Bad Request", 3, outcome.error);
    }
    counters_->Count(Result::kAccepted);
    // Refused spans do not make the request a failure: an outcome with 7 spans and 2 rejected
    // counts one accepted request, adds 7 and 2 here, and reports the 2 in the response body.
    counters_->spansAccepted.fetch_add(outcome.spans, std::memory_order_relaxed);
    counters_->spansRefused.fetch_add(outcome.rejected, std::memory_order_relaxed);
    Resource resource;
    resource.contentType = encoding == Encoding::kJson ? kJsonType : kProtobufType;
    resource.body = EncodeResponse(encoding, outcome.rejected, outcome.rejectMessage);
    return resource;
  }

 private:
  std::shared_ptr<Counters> counters_;
};

}  // namespace

// Without counters from the caller the server makes its own, so the protocol can count without
// testing for null. The protocol is built from the member counters_, as the parameter may have
// been moved from by then; counters_ must therefore stay declared before server_ in the class.
OtlpServer::OtlpServer(std::string address, std::uint16_t port, std::shared_ptr<BodyIntake> intake,
                       std::shared_ptr<Counters> counters, std::uint64_t bodyBudget,
                       std::shared_ptr<Sorn::DoorState> state, ConnectionLimits limits,
                       std::shared_ptr<Sorn::Asio::ConnectionTally> tally)
    : counters_(counters ? std::move(counters) : std::make_shared<Counters>()),
      server_({.bodies = "OTLP",
               .channel = "OtlpServer",
               .thread = ThreadName("pylo-otlp"),
               .lines = {.failing = "The OTLP listener",
                         .listening = "OTLP/HTTP listener",
                         .lost = "OTLP/HTTP spans are not received",
                         .serves = kTracesPath}},
              ListenSettings{std::move(address), port}, std::move(intake),
              std::make_shared<OtlpProtocol>(counters_), bodyBudget, std::move(state), limits,
              std::move(tally)) {}

OtlpServer::~OtlpServer() = default;

}  // namespace Otlp
