#include "otlp/OtlpServer.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "api/adapters/LoggerEx.h"
#include "collector/decode/OtlpDecoder.h"
#include "sorn/http/Server.h"

namespace Otlp {

namespace {

using Sorn::Transport::PicoHttp::BodyRoute;
using Sorn::Transport::PicoHttp::HeaderValue;
using Sorn::Transport::PicoHttp::Resource;
using Sorn::Transport::PicoHttp::ServerDetail::Request;

constexpr const char* kProtobufType = "application/x-protobuf";
constexpr const char* kJsonType = "application/json";

// The media type without parameters, in lower case.
std::string MediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string type(value);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

std::optional<Encoding> EncodingOf(const Request& head) {
  const std::string type = MediaType(HeaderValue(head, "content-type"));
  if (type == kProtobufType) return Encoding::kProtobuf;
  if (type == kJsonType) return Encoding::kJson;
  return std::nullopt;
}

Resource Plain(int status, const char* reason, std::string text) {
  Resource resource;
  resource.status = status;
  resource.reason = reason;
  resource.body = std::move(text) + "\n";
  return resource;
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
  Resource resource = StatusAnswer(encoding, 503, "Service Unavailable", 14, why);
  resource.headers.emplace_back("Retry-After", OtlpServer::kRetryAfterSeconds);
  return resource;
}

std::string TooLargeText() {
  return "The request body is larger than " + std::to_string(OtlpServer::kMaxBody) +
         " bytes (after gzip too).";
}

}  // namespace

OtlpServer::OtlpServer(std::string address, std::uint16_t port, std::shared_ptr<BodyIntake> intake,
                       std::shared_ptr<Counters> counters, std::uint64_t bodyBudget,
                       std::shared_ptr<Sorn::DoorState> state)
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
  // Exporters post one export per connection as often as on a kept one: at
  // the cap, a connection just accepted is given the time to send it before
  // the next may push it out.
  config.bounds.freshGrace = kFreshGrace;
  // With every connection busy, the body that has inflated most gives way
  // rather than a new exporter waiting unaccepted until one ends.
  config.roomWanted = [this] { GiveWay(); };
  BodyRoute route;
  route.check = [this](const Request& head) { return Check(head); };
  route.buffer = [bodies = bodies_] { return bodies->Take(); };
  route.take = [this](const Request& head, std::string body, BodyRoute::Answer answer) {
    Take(head, std::move(body), std::move(answer));
  };
  // A wide gzip body counts what it may inflate to besides: what inflating
  // gives is queued until the answer. Small ones are bounded while they
  // inflate by kInflateBudget, and then by the intake's share of the pool.
  route.weigh = [](const Request& head, std::uint64_t length) {
    const bool gzip = MediaType(HeaderValue(head, "content-encoding")) == "gzip";
    return length + (gzip ? kMaxBody : 0);
  };
  route.full = [this](const Request& head) {
    counters_->Count(Result::kIntakeFull);
    return Unavailable(EncodingOf(head).value_or(Encoding::kProtobuf),
                       "The OTLP bodies being read are at their bound; retry later.");
  };
  route.fullWait = kBodyWait;
  route.tooLarge = [this] {
    counters_->Count(Result::kTooLarge);
    return Plain(413, "Payload Too Large", TooLargeText());
  };
  door_ =
      std::make_unique<HttpDoor>(ThreadName("pylo-otlp"), ListenSettings{std::move(address), port},
                                 std::make_shared<LoggerEx>(logger_), config,
                                 Sorn::Transport::PicoHttp::MakeBodyResourceHandlerFactory(
                                     std::move(route), kMaxBody, kExchangeDeadline),
                                 std::move(state));
}

// The door goes first (a member declared last): its connections still
// queued go with its loop, and what the decoder still holds of them is a
// ticket that then does nothing.
OtlpServer::~OtlpServer() = default;

bool OtlpServer::Listen() {
  return door_->Listen(logger_, {.failing = "The OTLP listener",
                                 .listening = "OTLP/HTTP listener",
                                 .lost = "OTLP/HTTP spans are not received",
                                 .serves = kTracesPath});
}

std::uint64_t OtlpServer::BodyBytes() const { return door_->Server().Limiter().WideBodyBytes(); }

std::size_t OtlpServer::BodiesWaiting() const {
  return door_->Server().Limiter().WideBodiesWaiting();
}

std::string OtlpServer::ListenFailureText() const { return door_->ListenFailureText(); }

std::uint16_t OtlpServer::GetPort() const { return door_->GetPort(); }

void OtlpServer::Start() { door_->Start(); }

void OtlpServer::Stop() { door_->Stop(); }

std::optional<Resource> OtlpServer::Check(const Request& head) {
  const std::string_view path = head.path.substr(0, head.path.find('?'));
  if (path != kTracesPath) {
    counters_->Count(Result::kNotFound);
    // The SDKs export metrics and logs by default too, and log each refusal:
    // the answer says how to switch those exporters off rather than taking
    // data that nothing here keeps.
    if (path == "/v1/metrics" || path == "/v1/logs") {
      return Plain(404, "Not Found",
                   "Not found: this service takes OTLP traces only. Switch the SDK's metrics and "
                   "logs exporters off: OTEL_METRICS_EXPORTER=none OTEL_LOGS_EXPORTER=none.");
    }
    return Plain(404, "Not Found", "Not found. OTLP/HTTP traces go to POST /v1/traces.");
  }
  if (head.method != "post") {
    counters_->Count(Result::kMethodNotAllowed);
    Resource resource = Plain(405, "Method Not Allowed", "Use POST.");
    resource.headers.emplace_back("Allow", "POST");
    return resource;
  }
  if (!EncodingOf(head)) {
    counters_->Count(Result::kUnsupportedMediaType);
    return Plain(415, "Unsupported Media Type",
                 std::string("The body must be ") + kProtobufType + " or " + kJsonType + ".");
  }
  const std::string coding = MediaType(HeaderValue(head, "content-encoding"));
  if (!coding.empty() && coding != "gzip" && coding != "identity") {
    counters_->Count(Result::kUnsupportedMediaType);
    return Plain(415, "Unsupported Media Type", "The content encoding must be gzip or none.");
  }
  return std::nullopt;
}

struct OtlpServer::Inflation {
  Inflation(Encoding encoding, std::string body, std::string out, BodyRoute::Answer answer)
      : encoding(encoding),
        body(std::move(body)),
        out(std::move(out)),
        answer(std::move(answer)),
        inflater(std::make_unique<Inflater>(this->body, kMaxBody, this->out)) {}
  Encoding encoding;
  std::string body;
  std::string out;
  BodyRoute::Answer answer;
  std::unique_ptr<Inflater> inflater;  // null once ended
  std::uint64_t held = 0;              // counted in inflatingBytes_
};

void OtlpServer::Take(const Request& head, std::string body, BodyRoute::Answer answer) {
  const Encoding encoding = *EncodingOf(head);
  if (MediaType(HeaderValue(head, "content-encoding")) != "gzip") {
    Hand(encoding, std::move(body), std::move(answer));
    return;
  }
  std::string out;
  if (!spareOut_.empty()) {
    out = std::move(spareOut_.back().first);
    spareBytes_ -= spareOut_.back().second;
    spareOut_.pop_back();
  } else {
    out = bodies_->Take();
  }
  auto inflation =
      std::make_shared<Inflation>(encoding, std::move(body), std::move(out), std::move(answer));
  inflating_.push_back(inflation);
  Inflate(inflation);
}

void OtlpServer::Inflate(const std::shared_ptr<Inflation>& inflation) {
  Inflation& it = *inflation;
  if (!it.inflater) return;  // gave way meanwhile
  const Inflater::State state = it.inflater->Step(kInflateStep);
  const std::uint64_t held = it.out.size();
  const std::uint64_t total = inflatingBytes_.load(std::memory_order_relaxed) - it.held + held;
  it.held = held;
  inflatingBytes_.store(total, std::memory_order_relaxed);
  if (total > inflatingPeak_.load(std::memory_order_relaxed)) {
    inflatingPeak_.store(total, std::memory_order_relaxed);
  }
  if (state != Inflater::State::kMore) {
    std::string out = std::move(it.out);
    EndInflating(it);
    if (state == Inflater::State::kDone) {
      bodies_->Give(std::move(it.body));
      Hand(it.encoding, std::move(out), std::move(it.answer));
      return;
    }
    KeepOut(std::move(out));
    const bool tooLarge = state == Inflater::State::kTooLarge;
    counters_->Count(tooLarge ? Result::kTooLarge : Result::kBadRequest);
    it.answer(
        tooLarge ? StatusAnswer(it.encoding, 413, "Payload Too Large", 3, TooLargeText())
                 : StatusAnswer(it.encoding, 400, "Bad Request", 3, "The body is not valid gzip."));
    return;
  }
  // Past the bound, the bodies that have inflated most give way: they were
  // served most, and their clients are asked to come again.
  while (inflatingBytes_.load(std::memory_order_relaxed) > kInflateBudget && GiveWay()) {
  }
  if (!it.inflater) return;
  // The next step after every other connection's work now ready.
  boost::asio::post(door_->Loop().GetIoContext(), [this, inflation] { Inflate(inflation); });
}

bool OtlpServer::GiveWay() {
  if (inflating_.empty()) return false;
  const std::shared_ptr<Inflation> gone =
      *std::max_element(inflating_.begin(), inflating_.end(),
                        [](const auto& a, const auto& b) { return a->held < b->held; });
  EndInflating(*gone);
  KeepOut(std::move(gone->out));
  counters_->Count(Result::kIntakeFull);
  gone->answer(Unavailable(gone->encoding,
                           "The OTLP bodies being inflated are at their bound; retry later."));
  return true;
}

void OtlpServer::EndInflating(Inflation& inflation) {
  // The inflater refers to the strings: it goes first.
  inflation.inflater.reset();
  inflatingBytes_.fetch_sub(inflation.held, std::memory_order_relaxed);
  inflation.held = 0;
  const auto at = std::find_if(inflating_.begin(), inflating_.end(),
                               [&](const auto& one) { return one.get() == &inflation; });
  if (at != inflating_.end()) {
    std::swap(*at, inflating_.back());
    inflating_.pop_back();
  }
}

void OtlpServer::KeepOut(std::string out) {
  // Memory already mapped: under a stream of gzip bodies that give way, a
  // new string for each paid the first touch of its pages again, which cost
  // more than inflating into them. What a kept string holds is what was
  // written of it (its size).
  const std::uint64_t touched = out.size();
  if (out.capacity() > kMaxBody + 1 || spareBytes_ + touched > kInflateBudget) return;
  out.clear();
  spareBytes_ += touched;
  spareOut_.emplace_back(std::move(out), touched);
}

void OtlpServer::Hand(Encoding encoding, std::string body, BodyRoute::Answer answer) {
  const Scap::Format format =
      encoding == Encoding::kJson ? Scap::Format::kOtlpJson : Scap::Format::kOtlpProtobuf;
  // The intake calls back only for a body it took, once it is written and
  // decoded, on the capture writer's or the decoder's thread (the answer
  // is written on the door's loop, whatever thread gives it); a refused
  // one is answered here.
  auto reply = std::make_shared<BodyRoute::Answer>(std::move(answer));
  const BodyIntake::Refusal refusal = intake_->Hand(
      format, std::move(body),
      [encoding, counters = counters_, bodies = bodies_,
       reply](SpanProcessorService::BodyOutcome& outcome) {
        bodies->Give(std::move(outcome.body));
        const BodyRoute::Answer& answer = *reply;
        if (!outcome.ok) {
          counters->Count(outcome.stopping ? Result::kStopping : Result::kBadRequest);
          answer(outcome.stopping ? Unavailable(encoding, outcome.error)
                                  : StatusAnswer(encoding, 400, "Bad Request", 3, outcome.error));
          return;
        }
        counters->Count(Result::kAccepted);
        counters->spansAccepted.fetch_add(outcome.spans, std::memory_order_relaxed);
        counters->spansRefused.fetch_add(outcome.rejected, std::memory_order_relaxed);
        Resource resource;
        resource.contentType = encoding == Encoding::kJson ? kJsonType : kProtobufType;
        resource.body = EncodeResponse(encoding, outcome.rejected, outcome.rejectMessage);
        answer(std::move(resource));
      });
  if (refusal == BodyIntake::Refusal::kTooLarge) {
    counters_->Count(Result::kTooLarge);
    (*reply)(StatusAnswer(encoding, 413, "Payload Too Large", 3,
                          "The request body is larger than this intake's share of the receive "
                          "buffers (/bufferPool/size)."));
  } else if (refusal == BodyIntake::Refusal::kFull) {
    // Not a datagram lost: the client is asked to send the body again.
    counters_->Count(Result::kIntakeFull);
    (*reply)(Unavailable(encoding, "The intake is full; retry later."));
  }
}

}  // namespace Otlp
