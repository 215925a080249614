/*
 * Supplies the Zipkin side of the shared body server: which requests are taken, and how their
 * outcomes become HTTP answers. A head goes through Check first; a body that passed ends in Fault
 * when it could not be read or taken in, or in Decoded when the decoder is done with it. Each path
 * that answers counts one result just before returning.
 */
#include "zipkin/detail/ZipkinProtocol.h"

#include <utility>

namespace Zipkin {

namespace {

using Sorn::Transport::PicoHttp::HeaderValue;
using Resource = BodyProtocol::Resource;

// As Zipkin servers read it: JSON unless it says protobuf.
std::optional<Scap::Format> MediaFormat(const BodyProtocol::Request& head) {
  const std::string type = MediaType(HeaderValue(head, "content-type"));
  if (type.empty() || type == "application/json") return Scap::Format::kZipkinJson;
  if (type == "application/x-protobuf") return Scap::Format::kZipkinProtobuf;
  return std::nullopt;
}

}  // namespace

BodyServer::Names ServerNames() {
  return {.bodies = "Zipkin",
          .channel = "ZipkinServer",
          .thread = ThreadName("pylo-zipkin"),
          .lines = {.failing = "The Zipkin listener",
                    .listening = "Zipkin v2 listener",
                    .lost = "Zipkin spans are not received",
                    .serves = kSpansPath}};
}

ZipkinProtocol::ZipkinProtocol(std::shared_ptr<Counters> counters)
    : counters_(std::move(counters)) {}

// An empty return lets the request go on. The first failing test decides the answer: path, method,
// media type, then coding, so a GET to an unknown path gets 404 and not 405. The query is cut off
// before the path is compared.
std::optional<Resource> ZipkinProtocol::Check(const Request& head) {
  const std::string_view path = head.path.substr(0, head.path.find('?'));
  if (path != kSpansPath) {
    counters_->Count(Result::kNotFound);
    if (path == "/api/v1/spans") {
      return Plain(404, "Not Found",
                   "Not found: this service takes Zipkin v2 only. Set the client's encoding to "
                   "JSON v2 and its endpoint to POST /api/v2/spans.");
    }
    return Plain(404, "Not Found", "Not found. Zipkin v2 spans go to POST /api/v2/spans.");
  }
  if (head.method != "post") {
    counters_->Count(Result::kMethodNotAllowed);
    return OnlyPost();
  }
  if (!MediaFormat(head)) {
    counters_->Count(Result::kUnsupportedMediaType);
    return Plain(415, "Unsupported Media Type",
                 "The body must be application/json or application/x-protobuf.");
  }
  if (!TakenCoding(head)) {
    counters_->Count(Result::kUnsupportedMediaType);
    return Plain(415, "Unsupported Media Type", "The content encoding must be gzip or none.");
  }
  return std::nullopt;
}

Scap::Format ZipkinProtocol::FormatOf(const Request& head) const {
  // Check has already refused a head without a known format; the fallback only avoids reading an
  // empty optional.
  return MediaFormat(head).value_or(Scap::Format::kZipkinJson);
}

Resource ZipkinProtocol::Fault(std::optional<Scap::Format>, BodyFault fault,
                               const std::string& text) {
  // The three "full" faults leave the switch for the shared 503 below, since the same body may be
  // taken later; the others concern the body itself and get a 4xx.
  switch (fault) {
    case BodyFault::kTooLarge:
    case BodyFault::kOverShare:
      counters_->Count(Result::kTooLarge);
      return Plain(413, "Payload Too Large", text);
    case BodyFault::kNotGzip:
      counters_->Count(Result::kBadRequest);
      return Plain(400, "Bad Request", text);
    case BodyFault::kBodiesFull:
    case BodyFault::kInflatingFull:
    case BodyFault::kIntakeFull:
      break;
  }
  counters_->Count(Result::kIntakeFull);
  return RetryLater(text);
}

Resource ZipkinProtocol::Decoded(Scap::Format, const SpanProcessorService::BodyOutcome& outcome) {
  // Tested before ok, so that a shutdown asks the client to retry instead of blaming its body.
  if (outcome.stopping) {
    counters_->Count(Result::kStopping);
    return RetryLater(outcome.error);
  }
  if (!outcome.ok) {
    counters_->Count(Result::kBadRequest);
    return Plain(400, "Bad Request", outcome.error);
  }
  counters_->Count(Result::kAccepted);
  // Refused spans do not change the status: two good spans and one bad give 202, with 2 and 1
  // added here.
  counters_->spansAccepted.fetch_add(outcome.spans, std::memory_order_relaxed);
  counters_->spansRefused.fetch_add(outcome.rejected, std::memory_order_relaxed);
  Resource resource;
  resource.status = 202;
  resource.reason = "Accepted";
  return resource;
}

}  // namespace Zipkin
