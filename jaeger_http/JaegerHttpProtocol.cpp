/*
 * Turns a request head, a body fault or a decoding outcome into an HTTP answer, and counts one
 * result in the shared counters for each answer. Check refuses by the head alone; a head it passes
 * is not counted there, because its result is known only once Fault or Decoded answers. Refusals
 * carry plain text, and a batch that was taken gets a bare 202.
 */
#include "jaeger_http/JaegerHttpProtocol.h"

#include <utility>

namespace JaegerHttp {

namespace {

using Sorn::Transport::PicoHttp::HeaderValue;
using Resource = BodyProtocol::Resource;

constexpr std::string_view kThriftType = "application/x-thrift";
constexpr std::string_view kThriftBinaryType = "application/vnd.apache.thrift.binary";

}  // namespace

BodyServer::Names ServerNames() {
  return {.bodies = "Jaeger",
          .channel = "JaegerHttpServer",
          .thread = ThreadName("pylo-jaegerhttp"),
          .lines = {.failing = "The Jaeger Thrift/HTTP listener",
                    .listening = "Jaeger Thrift/HTTP listener",
                    .lost = "Jaeger spans sent over HTTP are not received",
                    .serves = kTracesPath}};
}

JaegerHttpProtocol::JaegerHttpProtocol(std::shared_ptr<Counters> counters)
    : counters_(std::move(counters)) {}

std::optional<Resource> JaegerHttpProtocol::Check(const Request& head) {
  // Without a query, find gives npos and substr keeps the whole path; "/api/traces?x=1" is cut to
  // "/api/traces".
  const std::string_view path = head.path.substr(0, head.path.find('?'));
  if (path != kTracesPath) {
    counters_->Count(Result::kNotFound);
    return Plain(404, "Not Found", "Not found. Jaeger Thrift/HTTP spans go to POST /api/traces.");
  }
  // The comparison is with lower case, so the method must already be lowered in the head for a
  // POST to pass.
  if (head.method != "post") {
    counters_->Count(Result::kMethodNotAllowed);
    return OnlyPost();
  }
  const std::string type = MediaType(HeaderValue(head, "content-type"));
  // Both types lead to the same record format. In the refusal, a type of 100 characters is still
  // echoed, while one of 101, or one holding markup characters or quotes, gets the fixed text.
  if (type != kThriftType && type != kThriftBinaryType) {
    counters_->Count(Result::kUnsupportedMediaType);
    // Jaeger's own words, the type named only as far as it is a media type.
    return Plain(400, "Bad Request",
                 type.empty() || type.size() > 100 || type.find_first_of("<>&\"'") != type.npos
                     ? std::string("Unsupported content type; the body must be ") +
                           std::string(kThriftType) + " or " + std::string(kThriftBinaryType) + "."
                     : "Unsupported content type: " + type);
  }
  if (!TakenCoding(head)) {
    counters_->Count(Result::kUnsupportedMediaType);
    return Plain(400, "Bad Request", "The content encoding must be gzip or none.");
  }
  return std::nullopt;
}

Scap::Format JaegerHttpProtocol::FormatOf(const Request&) const {
  return Scap::Format::kJaegerBatchBinary;
}

Resource JaegerHttpProtocol::Fault(std::optional<Scap::Format>, BodyFault fault,
                                   const std::string& text) {
  // The three "full" faults leave the switch for the shared 503 below, since they concern room in
  // the daemon and not the request itself.
  switch (fault) {
    case BodyFault::kTooLarge:
    case BodyFault::kOverShare:
      counters_->Count(Result::kTooLarge);
      return Plain(413, "Payload Too Large", text);
    case BodyFault::kNotGzip:
      counters_->Count(Result::kBadRequest);
      return Plain(400, "Bad Request", "Unable to process request body: " + text);
    case BodyFault::kBodiesFull:
    case BodyFault::kInflatingFull:
    case BodyFault::kIntakeFull:
      break;
  }
  counters_->Count(Result::kIntakeFull);
  return RetryLater(text);
}

Resource JaegerHttpProtocol::Decoded(Scap::Format,
                                     const SpanProcessorService::BodyOutcome& outcome) {
  // Tested before ok, so that a batch cut off by the shutdown is counted as stopping and may be
  // retried, not blamed on the client with a 400.
  if (outcome.stopping) {
    counters_->Count(Result::kStopping);
    return RetryLater(outcome.error);
  }
  if (!outcome.ok) {
    counters_->Count(Result::kBadRequest);
    return Plain(400, "Bad Request", "Unable to process request body: " + outcome.error);
  }
  counters_->Count(Result::kAccepted);
  counters_->spansAccepted.fetch_add(outcome.spans, std::memory_order_relaxed);
  Resource resource;
  resource.status = 202;
  resource.reason = "Accepted";
  return resource;
}

}  // namespace JaegerHttp
