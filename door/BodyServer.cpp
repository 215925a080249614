#include "door/BodyServer.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <utility>

#include "api/adapters/LoggerEx.h"
#include "sorn/http/Server.h"

namespace {

using Sorn::Transport::PicoHttp::BodyRoute;
using Sorn::Transport::PicoHttp::HeaderValue;

bool IsGzip(const BodyProtocol::Request& head) {
  return MediaType(HeaderValue(head, "content-encoding")) == "gzip";
}

std::string TooLargeText() {
  return "The request body is larger than " + std::to_string(BodyServer::kMaxBody) +
         " bytes (after gzip too).";
}

}  // namespace

std::string MediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string type(value);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

BodyProtocol::Resource BodyProtocol::Plain(int status, const char* reason, std::string text) {
  Resource resource;
  resource.status = status;
  resource.reason = reason;
  resource.body = std::move(text) + "\n";
  return resource;
}

BodyProtocol::Resource BodyProtocol::OnlyPost() {
  Resource resource = Plain(405, "Method Not Allowed", "Use POST.");
  resource.headers.emplace_back("Allow", "POST");
  return resource;
}

BodyProtocol::Resource BodyProtocol::RetryLater(std::string text) {
  Resource resource = Plain(503, "Service Unavailable", std::move(text));
  resource.headers.emplace_back("Retry-After", BodyServer::kRetryAfterSeconds);
  return resource;
}

bool BodyProtocol::TakenCoding(const Request& head) {
  const std::string coding = MediaType(HeaderValue(head, "content-encoding"));
  return coding.empty() || coding == "gzip" || coding == "identity";
}

BodyServer::BodyServer(Names names, ListenSettings listen, std::shared_ptr<BodyIntake> intake,
                       std::shared_ptr<BodyProtocol> protocol, std::uint64_t bodyBudget,
                       std::shared_ptr<Sorn::DoorState> state, ConnectionLimits limits,
                       std::shared_ptr<Sorn::Asio::ConnectionTally> tally)
    : names_(std::move(names)),
      logger_(names_.channel),
      intake_(std::move(intake)),
      protocol_(std::move(protocol)),
      bodies_(std::make_shared<BodyBuffers>()) {
  Sorn::Transport::PicoHttp::ServerConfig config;
  // The read deadline is a backstop past the idle timeout: a head and a
  // body have their own deadlines (the limiter's sweep), and between
  // requests the idle timeout, so that kept-alive exporters keep their
  // connections between exports.
  config.readTimeout =
      std::max<std::chrono::nanoseconds>(kExchangeDeadline, limits.idle + std::chrono::seconds(1));
  config.writeTimeout = kExchangeDeadline;
  config.httpBodySizeLimitInBytes = kMaxBody;
  config.maxConnections = limits.cap;
  config.bounds.perPeer = limits.perPeer;
  config.bounds.idleTimeout = limits.idle;
  config.bounds.firstRequestTimeout = kExchangeDeadline;
  config.tally = std::move(tally);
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
  route.check = [protocol = protocol_](const Request& head) { return protocol->Check(head); };
  route.buffer = [bodies = bodies_] { return bodies->Take(); };
  route.take = [this](const Request& head, std::string body, Answer answer) {
    Take(head, std::move(body), std::move(answer));
  };
  // A wide gzip body counts what it may inflate to besides: what inflating
  // gives is queued until the answer. Small ones are bounded while they
  // inflate by kInflateBudget, and then by the intake's share of the pool.
  route.weigh = [](const Request& head, std::uint64_t length) {
    return length + (IsGzip(head) ? kMaxBody : 0);
  };
  route.full = [this](const Request& head) {
    return protocol_->Fault(protocol_->FormatOf(head), BodyFault::kBodiesFull,
                            FullText("being read are"));
  };
  route.fullWait = kBodyWait;
  route.tooLarge = [this] {
    return protocol_->Fault(std::nullopt, BodyFault::kTooLarge, TooLargeText());
  };
  door_ = std::make_unique<HttpDoor>(names_.thread, std::move(listen),
                                     std::make_shared<LoggerEx>(logger_), config,
                                     Sorn::Transport::PicoHttp::MakeBodyResourceHandlerFactory(
                                         std::move(route), kMaxBody, kExchangeDeadline),
                                     std::move(state));
}

// The door goes first (a member declared last): its connections still
// queued go with its loop, and what the decoder still holds of them is a
// ticket that then does nothing.
BodyServer::~BodyServer() = default;

bool BodyServer::Listen() { return door_->Listen(logger_, names_.lines); }

std::uint64_t BodyServer::BodyBytes() const { return door_->Server().Limiter().WideBodyBytes(); }

std::size_t BodyServer::BodiesWaiting() const {
  return door_->Server().Limiter().WideBodiesWaiting();
}

std::string BodyServer::ListenFailureText() const { return door_->ListenFailureText(); }

std::uint16_t BodyServer::GetPort() const { return door_->GetPort(); }

void BodyServer::Start() { door_->Start(); }

void BodyServer::Stop() { door_->Stop(); }

std::string BodyServer::FullText(std::string_view what) const {
  return "The " + std::string(names_.bodies) + " bodies " + std::string(what) +
         " at their bound; retry later.";
}

struct BodyServer::Inflation {
  Inflation(Scap::Format format, std::string body, std::string out, Answer answer)
      : format(format),
        body(std::move(body)),
        out(std::move(out)),
        answer(std::move(answer)),
        inflater(std::make_unique<Inflater>(this->body, kMaxBody, this->out)) {}
  Scap::Format format;
  std::string body;
  std::string out;
  Answer answer;
  std::unique_ptr<Inflater> inflater;  // null once ended
  std::uint64_t held = 0;              // counted in inflatingBytes_
};

void BodyServer::Take(const Request& head, std::string body, Answer answer) {
  const Scap::Format format = protocol_->FormatOf(head);
  if (!IsGzip(head)) {
    Hand(format, std::move(body), std::move(answer));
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
      std::make_shared<Inflation>(format, std::move(body), std::move(out), std::move(answer));
  inflating_.push_back(inflation);
  Inflate(inflation);
}

void BodyServer::Inflate(const std::shared_ptr<Inflation>& inflation) {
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
      Hand(it.format, std::move(out), std::move(it.answer));
      return;
    }
    KeepOut(std::move(out));
    it.answer(
        state == Inflater::State::kTooLarge
            ? protocol_->Fault(it.format, BodyFault::kTooLarge, TooLargeText())
            : protocol_->Fault(it.format, BodyFault::kNotGzip, "The body is not valid gzip."));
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

bool BodyServer::GiveWay() {
  if (inflating_.empty()) return false;
  const std::shared_ptr<Inflation> gone =
      *std::max_element(inflating_.begin(), inflating_.end(),
                        [](const auto& a, const auto& b) { return a->held < b->held; });
  EndInflating(*gone);
  KeepOut(std::move(gone->out));
  gone->answer(
      protocol_->Fault(gone->format, BodyFault::kInflatingFull, FullText("being inflated are")));
  return true;
}

void BodyServer::EndInflating(Inflation& inflation) {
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

void BodyServer::KeepOut(std::string out) {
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

void BodyServer::Hand(Scap::Format format, std::string body, Answer answer) {
  // The intake calls back only for a body it took, once it is written and
  // decoded, on the capture writer's or the decoder's thread (the answer
  // is written on the door's loop, whatever thread gives it); a refused
  // one is answered here.
  auto reply = std::make_shared<Answer>(std::move(answer));
  const BodyIntake::Refusal refusal =
      intake_->Hand(format, std::move(body),
                    [format, protocol = protocol_, bodies = bodies_,
                     reply](SpanProcessorService::BodyOutcome& outcome) {
                      bodies->Give(std::move(outcome.body));
                      (*reply)(protocol->Decoded(format, outcome));
                    });
  if (refusal == BodyIntake::Refusal::kTooLarge) {
    (*reply)(protocol_->Fault(format, BodyFault::kOverShare,
                              "The request body is larger than this intake's share of the "
                              "receive buffers (/bufferPool/size)."));
  } else if (refusal == BodyIntake::Refusal::kFull) {
    // Not a datagram lost: the client is asked to send the body again.
    (*reply)(protocol_->Fault(format, BodyFault::kIntakeFull, "The intake is full; retry later."));
  }
}
