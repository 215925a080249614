/*
 * Takes Zipkin span posts over HTTP and answers each once its body is captured and decoded, or as
 * soon as it is refused. The door checks the head with Check, reads the body into a recycled
 * buffer and passes it to Take, which inflates gzip; Hand then gives it to the intake, whose
 * callback sends the answer. Counters and buffers are shared pointers, because that callback runs
 * on other threads and holds them itself instead of reaching through the server.
 */
#include "zipkin/detail/ZipkinServer.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "api/adapters/LoggerEx.h"
#include "collector/capture/ScapFormat.h"
#include "collector/decode/SpanProcessorService.h"
#include "sorn/http/Server.h"

namespace Zipkin {

namespace {

using Sorn::Transport::PicoHttp::BodyRoute;
using Sorn::Transport::PicoHttp::HeaderValue;
using Sorn::Transport::PicoHttp::Resource;
using Sorn::Transport::PicoHttp::ServerDetail::Request;

// The media type without parameters, in lower case.
std::string MediaType(std::string_view value) {
  // Without a ';' the whole value is kept. "Application/JSON ; charset=utf-8" becomes
  // "application/json".
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string type(value);
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

// As Zipkin servers read it: JSON unless it says protobuf.
std::optional<Scap::Format> FormatOf(const Request& head) {
  const std::string type = MediaType(HeaderValue(head, "content-type"));
  if (type.empty() || type == "application/json") return Scap::Format::kZipkinJson;
  if (type == "application/x-protobuf") return Scap::Format::kZipkinProtobuf;
  return std::nullopt;
}

// Both the weighing of a body and Take ask this, so a body that gets inflated is also one that was
// charged for it. MediaType makes "GZIP" count too.
bool Gzipped(const Request& head) {
  return MediaType(HeaderValue(head, "content-encoding")) == "gzip";
}

Resource Plain(int status, const char* reason, std::string text) {
  Resource resource;
  resource.status = status;
  resource.reason = reason;
  resource.body = std::move(text) + "\n";
  return resource;
}

// For refusals that may pass with time: the Retry-After header tells the client when to try again.
Resource Unavailable(std::string why) {
  Resource resource = Plain(503, "Service Unavailable", std::move(why));
  resource.headers.emplace_back("Retry-After", ZipkinServer::kRetryAfterSeconds);
  return resource;
}

// One text for both cases: a body too large as sent and one that grows too large when inflated.
std::string TooLargeText() {
  return "The request body is larger than " + std::to_string(ZipkinServer::kMaxBody) +
         " bytes (after gzip too).";
}

}  // namespace

// Without counters from the caller the server makes its own, so counters_ can be used unchecked
// from here on. The door is built last, because its route uses the members set before it.
ZipkinServer::ZipkinServer(std::string address, std::uint16_t port,
                           std::shared_ptr<BodyIntake> intake, std::shared_ptr<Counters> counters,
                           std::uint64_t bodyBudget, std::shared_ptr<Sorn::DoorState> state)
    : intake_(std::move(intake)),
      bodies_(std::make_shared<BodyBuffers>()),
      counters_(counters ? std::move(counters) : std::make_shared<Counters>()) {
  Sorn::Transport::PicoHttp::ServerConfig config;
  config.readTimeout = kExchangeDeadline;
  config.writeTimeout = kExchangeDeadline;
  config.httpBodySizeLimitInBytes = kMaxBody;
  config.maxConnections = kMaxConnections;
  config.bounds.headTimeout = kHeadDeadline;
  config.bounds.bodyGrace = kHeadDeadline;
  config.bounds.queuedAnswerLimit = 8 << 20;
  config.bounds.wideBodyLimit = bodyBudget;
  config.bounds.freshGrace = kFreshGrace;
  BodyRoute route;
  // Runs on the head alone, so a wrong path, method or type is refused without its body being
  // handed to Take.
  route.check = [this](const Request& head) { return Check(head); };
  route.buffer = [bodies = bodies_] { return bodies->Take(); };
  route.take = [this](const Request& head, std::string body, BodyRoute::Answer answer) {
    Take(head, std::move(body), std::move(answer));
  };
  // A gzip body counts what it may inflate to besides, held until answered.
  route.weigh = [](const Request& head, std::uint64_t length) {
    // A plain body of 1,000 bytes weighs 1,000; a gzip one weighs 1,000 + kMaxBody, the worst
    // case, as its inflated size is not known yet.
    return length + (Gzipped(head) ? kMaxBody : 0);
  };
  route.full = [this](const Request&) {
    counters_->Count(Result::kIntakeFull);
    return Unavailable("The Zipkin bodies being read are at their bound; retry later.");
  };
  route.fullWait = kBodyWait;
  route.tooLarge = [this] {
    counters_->Count(Result::kTooLarge);
    return Plain(413, "Payload Too Large", TooLargeText());
  };
  // kMaxBody and kExchangeDeadline go both to the config and to the handler factory; change them
  // together, or the two would enforce different bounds.
  door_ = std::make_unique<HttpDoor>(ThreadName("pylo-zipkin"),
                                     ListenSettings{std::move(address), port},
                                     std::make_shared<LoggerEx>(logger_), config,
                                     Sorn::Transport::PicoHttp::MakeBodyResourceHandlerFactory(
                                         std::move(route), kMaxBody, kExchangeDeadline),
                                     std::move(state));
}

ZipkinServer::~ZipkinServer() = default;

bool ZipkinServer::Listen() {
  return door_->Listen(logger_, {.failing = "The Zipkin listener",
                                 .listening = "Zipkin v2 listener",
                                 .lost = "Zipkin spans are not received",
                                 .serves = kSpansPath});
}

std::uint16_t ZipkinServer::GetPort() const { return door_->GetPort(); }

std::string ZipkinServer::ListenFailureText() const { return door_->ListenFailureText(); }

void ZipkinServer::Start() { door_->Start(); }

void ZipkinServer::Stop() { door_->Stop(); }

// Gives the refusal, or nothing when the body may be read. The path must match exactly once the
// query is gone: "/api/v2/spans?a=1" passes, "/api/v2/spans/" gets 404.
std::optional<Resource> ZipkinServer::Check(const Request& head) {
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
    Resource resource = Plain(405, "Method Not Allowed", "Use POST.");
    // HTTP requires a 405 answer to name the allowed methods in this header.
    resource.headers.emplace_back("Allow", "POST");
    return resource;
  }
  if (!FormatOf(head)) {
    counters_->Count(Result::kUnsupportedMediaType);
    return Plain(415, "Unsupported Media Type",
                 "The body must be application/json or application/x-protobuf.");
  }
  // No header and "identity" both mean an uncompressed body. A list such as "gzip, gzip" matches
  // none of the names and is refused, since Take inflates only once.
  const std::string coding = MediaType(HeaderValue(head, "content-encoding"));
  if (!coding.empty() && coding != "gzip" && coding != "identity") {
    counters_->Count(Result::kUnsupportedMediaType);
    return Plain(415, "Unsupported Media Type", "The content encoding must be gzip or none.");
  }
  return std::nullopt;
}

void ZipkinServer::Take(const Request& head, std::string body, BodyRoute::Answer answer) {
  // Relies on Check having passed this head: it refuses heads without a format, so the optional
  // holds a value here.
  const Scap::Format format = *FormatOf(head);
  if (!Gzipped(head)) {
    Hand(format, std::move(body), std::move(answer));
    return;
  }
  // At once, on the loop: the inflating stops at kMaxBody, and Zipkin
  // clients post small batches.
  std::string out = bodies_->Take();
  bool tooLarge = false;
  const bool ok = Gunzip(body, kMaxBody, out, tooLarge);
  // The compressed input has been read in full use by now, so its buffer goes back before the
  // inflated body travels on.
  bodies_->Give(std::move(body));
  if (!ok || tooLarge) {
    // Size is looked at first: a body that hit the limit gets 413 even if the inflating also
    // reported failure.
    counters_->Count(tooLarge ? Result::kTooLarge : Result::kBadRequest);
    answer(tooLarge ? Plain(413, "Payload Too Large", TooLargeText())
                    : Plain(400, "Bad Request", "The body is not valid gzip."));
    return;
  }
  Hand(format, std::move(out), std::move(answer));
}

void ZipkinServer::Hand(Scap::Format format, std::string body, BodyRoute::Answer answer) {
  // The intake calls back only for a body it took, once it is written and
  // decoded, on the capture writer's or the decoder's thread (the answer is
  // written on the door's loop); a refused one is answered here.
  auto reply = std::make_shared<BodyRoute::Answer>(std::move(answer));
  // The answer is shared because either side may need it: the callback when the body is taken, the
  // code below when it is refused. Only one of the two happens, so a request is answered once. The
  // body is moved away here and must not be used afterwards.
  const BodyIntake::Refusal refusal = intake_->Hand(
      format, std::move(body),
      [counters = counters_, bodies = bodies_, reply](SpanProcessorService::BodyOutcome& outcome) {
        // Given back before any branch, so the buffer is recycled on success, refusal and shutdown
        // alike.
        bodies->Give(std::move(outcome.body));
        const BodyRoute::Answer& answer = *reply;
        if (!outcome.ok) {
          counters->Count(outcome.stopping ? Result::kStopping : Result::kBadRequest);
          answer(outcome.stopping ? Unavailable(outcome.error)
                                  : Plain(400, "Bad Request", outcome.error));
          return;
        }
        counters->Count(Result::kAccepted);
        counters->spansAccepted.fetch_add(outcome.spans, std::memory_order_relaxed);
        counters->spansRefused.fetch_add(outcome.rejected, std::memory_order_relaxed);
        Resource resource;
        resource.status = 202;
        resource.reason = "Accepted";
        answer(std::move(resource));
      });
  // Such a body was within kMaxBody but exceeds the intake's share, so it gets a 413 without
  // Retry-After; a full intake, below, gets a 503 with it.
  if (refusal == BodyIntake::Refusal::kTooLarge) {
    counters_->Count(Result::kTooLarge);
    (*reply)(Plain(413, "Payload Too Large",
                   "The request body is larger than this intake's share of the receive buffers "
                   "(/bufferPool/size)."));
  } else if (refusal == BodyIntake::Refusal::kFull) {
    counters_->Count(Result::kIntakeFull);
    (*reply)(Unavailable("The intake is full; retry later."));
  }
}

}  // namespace Zipkin
