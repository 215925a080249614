#include "otlp_grpc/detail/GrpcServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/adapters/LoggerEx.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/grpc/GrpcMessage.h"
#include "door/BodyKit.h"
#include "otlp_grpc/GrpcWire.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/http/Server.h"

namespace OtlpGrpc {

namespace {

using Clock = std::chrono::steady_clock;
using Grpc::MessageReader;
using Sorn::Asio::ConnectionPtr;

constexpr std::chrono::minutes kIdlePingInterval{1};
constexpr int kPingStrikes = 2;
constexpr std::chrono::seconds kDrainTime{1};
// Control frames each export call brings along (a client's WINDOW_UPDATE
// and PING frames follow its calls: the gRPC library's client sends a few
// per call), and what a reset of a call by the client costs: more than a
// call brings, so that HEADERS and RST_STREAM in a loop run dry.
constexpr double kCallAllowance = 8;
constexpr double kResetCost = 10;
// What a message inflating past the bound costs of a connection's control
// frames' rate (see Spend).
constexpr double kInflatedPastBoundCost = 25;
// Bytes a message inflates to in one turn of the loop.
constexpr std::size_t kInflateStep = 64 << 10;

// Bytes taken from the socket at once, and written at once.
constexpr std::size_t kReadChunk = 16 << 10;
constexpr std::size_t kWriteChunk = 64 << 10;

// "127.0.0.1:40000", "[::1]:40000".
std::string PeerText(const ConnectionPtr& stream) {
  boost::system::error_code ec;
  const auto endpoint = stream->Next().GetSocket().remote_endpoint(ec);
  if (ec) return "an unknown peer";
  char text[INET6_ADDRSTRLEN] = {};
  const auto* address = endpoint.data();
  if (address->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return "a local peer";
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// The media type without parameters, in lower case.
std::string MediaType(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  std::string type(value);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

std::string MiB(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes (" + std::to_string(bytes >> 20) + " MiB)";
}

class Connection;

}  // namespace

// What the door's connections share, on the door's loop (but for the
// answers' mailbox and the counters).
struct GrpcServer::Shared {
  Shared(std::shared_ptr<BodyIntake> intake, std::shared_ptr<Counters> counters,
         std::shared_ptr<Sorn::Asio::ConnectionTally> tally, Bounds bounds)
      : intake(std::move(intake)),
        counters(std::move(counters)),
        tally(std::move(tally)),
        bounds(bounds) {}

  std::shared_ptr<BodyIntake> intake;
  std::shared_ptr<Counters> counters;
  // The limiter counts what it closes; the door what it closes itself.
  std::shared_ptr<Sorn::Asio::ConnectionTally> tally;
  const Bounds bounds;
  std::shared_ptr<BodyBuffers> bodies = std::make_shared<BodyBuffers>();
  Logger logger{"OtlpGrpc"};
  Sorn::Log::LineLimiter lines{20, std::chrono::seconds(10)};
  // Message bytes held by calls being received, all connections together.
  std::atomic<std::uint64_t> held{0};
  std::unordered_set<Connection*> connections;
  std::unique_ptr<boost::asio::steady_timer> sweep;

  // Where the decoder's answers go: the loop until the server stops, then
  // nowhere.
  struct Mailbox {
    Sorn::Mutex mutex;
    boost::asio::io_context* io GUARDED_BY(mutex) = nullptr;
  };
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();

  // A refusal's line, rate-limited: the peer and the reason.
  void Log(Result result, const std::string& peer, const std::string& why) {
    std::uint64_t suppressed = 0;
    if (!lines.Admit(suppressed)) return;
    PYLO_LOG(logger, kWarning) << "OTLP/gRPC: " << peer << " refused ("
                               << kResultNames[static_cast<std::size_t>(result)] << "): " << why
                               << (suppressed ? " (" + std::to_string(suppressed) +
                                                    " similar lines left out)"
                                              : std::string());
  }
};

namespace {

using Shared = GrpcServer::Shared;

struct Call {
  explicit Call(std::int32_t id) : id(id), reader(GrpcServer::kMaxMessage) {}

  enum class Phase {
    kHeaders,    // the header list is coming
    kReceiving,  // the message is coming
    kRefused,    // answered already; what still comes is dropped
    kInflating,  // the message is inflated a step at a time
    kDecoding,   // handed to the intake: the decoder answers
    kAnswered,
  };

  std::int32_t id;
  Phase phase = Phase::kHeaders;
  bool counted = false;
  bool requestEnded = false;  // the peer's END_STREAM
  std::size_t headerBytes = 0;
  std::string method, path, contentType, encoding, timeout;
  bool hasTimeout = false;
  Clock::time_point deadline = Clock::time_point::max();
  bool clientDeadline = false;
  MessageReader reader;
  std::string message;
  std::string inflated;
  // Reads message and writes inflated: it goes before them.
  std::unique_ptr<Inflater> inflater;
  std::uint64_t charged = 0;  // against the message budget
  std::string response;       // the length-prefixed answer
  std::size_t responseSent = 0;
};

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Shared> shared, ConnectionPtr stream)
      : shared_(std::move(shared)),
        stream_(std::move(stream)),
        peer_(PeerText(stream_)),
        since_(Clock::now()),
        tokens_(shared_->bounds.controlBurst) {
    shared_->connections.insert(this);
  }

  ~Connection() {
    for (auto& [id, call] : calls_) Release(*call);
    shared_->connections.erase(this);
    if (session_) nghttp2_session_del(session_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Nothing is made for a connection until its first bytes: a flood of
  // connections that send nothing costs the door an accept and a close
  // each, not an HTTP/2 session and a write.
  void Start() { Read(); }

  // The decoder's answer, on the loop.
  void Answered(std::int32_t id, bool ok, bool stopping, const std::string& error,
                std::uint64_t rejected, const std::string& rejectMessage) {
    const auto it = calls_.find(id);
    if (it == calls_.end() || it->second->phase != Call::Phase::kDecoding) return;
    Call& call = *it->second;
    if (!ok) {
      if (stopping) {
        Refuse(call, Result::kStopping, error, GrpcServer::kRetryDelay);
      } else {
        Refuse(call, Result::kInvalidArgument, error);
      }
    } else {
      Count(call, Result::kAccepted);
      call.phase = Call::Phase::kAnswered;
      const std::string body =
          Otlp::EncodeResponse(Otlp::Encoding::kProtobuf, rejected, rejectMessage);
      call.response.resize(5);
      call.response[0] = 0;
      const auto length = static_cast<std::uint32_t>(body.size());
      for (int i = 0; i < 4; ++i) call.response[1 + i] = static_cast<char>(length >> (24 - 8 * i));
      call.response += body;
      const std::array headers{Header(":status", "200"), Header("content-type", "application/grpc"),
                               Header("grpc-accept-encoding", "identity,gzip")};
      nghttp2_data_provider provider{};
      provider.source.ptr = &call;
      provider.read_callback = &ReadResponse;
      nghttp2_submit_response(session_, call.id, headers.data(), headers.size(), &provider);
    }
    Flush();
  }

  // Ends calls past their deadline, and the connection past its handshake
  // or idle bound.
  void Sweep(Clock::time_point now) {
    if (closed_) return;
    const auto& bounds = shared_->bounds;
    if (draining_) {
      if (now - drainSince_ > kDrainTime) Close();
      return;
    }
    if (!handshakeDone_ && now - since_ > bounds.handshakeDeadline) {
      shared_->tally->deadline.fetch_add(1, std::memory_order_relaxed);
      Close();
      return;
    }
    if (calls_.empty() && handshakeDone_ && !closing_ && now - since_ > bounds.idleLimit) {
      // GOAWAY without an error: a gRPC client connects again at its next
      // call, without failing it.
      shared_->tally->idle.fetch_add(1, std::memory_order_relaxed);
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      closing_ = true;
      Flush();
    }
    // An idle connection costs the sweep these comparisons, no more.
    bool ended = false;
    for (auto& [id, held] : calls_) {
      Call& call = *held;
      if (call.phase == Call::Phase::kRefused || now < call.deadline) continue;
      ended = true;
      if (call.phase == Call::Phase::kAnswered) {
        // Counted as answered; a peer that does not take its answer (a
        // window of 0) holds the call no longer.
        call.phase = Call::Phase::kRefused;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_CANCEL);
        continue;
      }
      const std::string why = call.clientDeadline
                                  ? "the call's grpc-timeout passed before its answer"
                                  : "the call was not over within " +
                                        std::to_string(bounds.exchangeDeadline.count()) + " ms";
      if (call.clientDeadline) {
        Refuse(call, Result::kDeadlineExceeded, why);
      } else {
        Count(call, Result::kDeadlineExceeded, why);
        Release(call);
        call.phase = Call::Phase::kRefused;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_CANCEL);
      }
    }
    if (ended) Flush();
  }

  // Held message bytes, and the call holding the most.
  std::uint64_t Held() const { return held_; }
  // Calls being inflated are near their end and never give way: else each
  // newcomer would undo another's work.
  Call* Greediest() {
    Call* most = nullptr;
    for (auto& [id, call] : calls_) {
      if (call->phase != Call::Phase::kReceiving) continue;
      if (!most || call->charged > most->charged) most = call.get();
    }
    return most;
  }
  // Refused to make room for another call's message.
  void GiveWay(Call& call) {
    Refuse(call, Result::kOverBudget,
           "the messages being received are at the door's bound of " +
               MiB(shared_->bounds.messageBudget) + "; this call held the most; retry later",
           GrpcServer::kRetryDelay);
    boost::asio::post(stream_->get_executor(), [self = shared_from_this()] { self->Flush(); });
  }

 private:
  // The session, its settings queued, at the connection's first bytes.
  void OpenSession() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &OnFrameSend);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, &OnInvalidFrame);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // nghttp2's own floods limits, at their defaults but written down:
    // streams reset (a burst, then a rate a second), queued acknowledgements
    // of PING and SETTINGS, CONTINUATION frames per header block.
    nghttp2_option_set_stream_reset_rate_limit(option, 1000, 33);
    nghttp2_option_set_max_outbound_ack(option, 1000);
    nghttp2_option_set_max_continuations(option, 8);
    nghttp2_option_set_max_settings(option, 32);
    nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, GrpcServer::kMaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, GrpcServer::kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, GrpcServer::kMaxHeaderList},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          GrpcServer::kConnectionWindow);
  }

  static Connection& Of(void* user) { return *static_cast<Connection*>(user); }

  Call* Find(std::int32_t id) {
    const auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second.get();
  }

  void Read() {
    if (closed_) return;
    stream_->async_read_some(boost::asio::buffer(in_),
                             [self = shared_from_this()](boost::system::error_code ec,
                                                         std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(boost::system::error_code ec, std::size_t n) {
    if (closed_) return;
    if (ec || n == 0) {
      Close();
      return;
    }
    if (closing_) {  // GOAWAY is on its way: what still comes is dropped
      Read();
      return;
    }
    if (!sawBytes_) {
      sawBytes_ = true;
      // A TLS record of a handshake: 22, then version 3.x.
      if (in_[0] == 0x16 && (n < 2 || in_[1] == 0x03)) {
        CountConnection(Result::kTls,
                        "a TLS handshake on the OTLP/gRPC port, which takes HTTP/2 without TLS "
                        "(an exporter's endpoint http://, or insecure)");
        Close();
        return;
      }
      OpenSession();
    }
    const auto taken =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(in_.data()), n);
    if (taken < 0) {
      if (taken == NGHTTP2_ERR_FLOODED) {
        CountConnection(Result::kFlood, "too many PING or SETTINGS frames left unacknowledged");
      } else if (taken == NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
        CountConnection(Result::kBadFrames,
                        "not HTTP/2 with prior knowledge (an HTTP/1 request, say)");
      } else {
        CountConnection(Result::kBadFrames,
                        std::string("HTTP/2 error: ") + nghttp2_strerror(static_cast<int>(taken)));
      }
      Close();
      return;
    }
    Flush();
    Read();
  }

  void Flush() {
    while (session_ && !closed_ && !writing_) {
      out_.clear();
      while (out_.size() < kWriteChunk) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          Close();
          return;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (out_.empty()) {
        if (closing_ ||
            (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) {
          Drain();
        }
        return;
      }
      boost::system::error_code ec;
      const std::size_t n = stream_->Next().TryWriteSome(boost::asio::buffer(out_), ec);
      if (ec && ec != boost::asio::error::would_block) {
        Close();
        return;
      }
      if (n < out_.size()) {
        writing_ = true;
        WriteRest(n);
        return;
      }
    }
  }

  void WriteRest(std::size_t from) {
    stream_->async_write_some(
        boost::asio::buffer(out_.data() + from, out_.size() - from),
        [self = shared_from_this(), from](boost::system::error_code ec, std::size_t n) {
          if (self->closed_) return;
          if (ec) {
            self->Close();
            return;
          }
          if (from + n < self->out_.size()) {
            self->WriteRest(from + n);
            return;
          }
          self->writing_ = false;
          self->Flush();
        });
  }

  // Everything is written (a GOAWAY last): the sending side is shut, and
  // what the peer still sends is read and dropped until it closes too or
  // kDrainTime passes, so that the kernel does not answer those bytes with
  // a reset that could overtake the GOAWAY.
  void Drain() {
    closing_ = true;
    if (draining_) return;
    draining_ = true;
    drainSince_ = Clock::now();
    stream_->Shutdown(boost::asio::socket_base::shutdown_send);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [id, call] : calls_) {
      if (call->phase != Call::Phase::kHeaders) Count(*call, Result::kCancelled);
      Release(*call);
    }
    stream_->CloseIgnoringError();
  }

  void UpdateIdle() {
    const bool idle = handshakeDone_ && calls_.empty();
    if (idle) since_ = Clock::now();
    stream_->Next().SetIdle(idle);
  }

  // A control frame, a refused call: past the burst and the rate, the
  // connection is closed with ENHANCE_YOUR_CALM.
  void Spend(const char* what, double cost = 1) {
    const auto now = Clock::now();
    const auto& bounds = shared_->bounds;
    tokens_ = std::min<double>(
        bounds.controlBurst,
        tokens_ + std::chrono::duration<double>(now - refilled_).count() * bounds.controlRate);
    refilled_ = now;
    if (tokens_ >= cost) {
      tokens_ -= cost;
      return;
    }
    if (closing_) return;
    CountConnection(Result::kFlood, std::string(what) + " past the connection's rate (" +
                                        std::to_string(bounds.controlBurst) +
                                        " control frames at once, " +
                                        std::to_string(bounds.controlRate) +
                                        " a second): GOAWAY ENHANCE_YOUR_CALM");
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    closing_ = true;
  }

  // A PING while calls run is a control frame like others; without calls,
  // as gRPC servers keep keepalive pings: one a kIdlePingInterval, and past
  // kPingStrikes sooner ones the connection is closed (GOAWAY
  // ENHANCE_YOUR_CALM).
  void Pinged() {
    if (!calls_.empty()) {
      Spend("PING frames");
      return;
    }
    const auto now = Clock::now();
    if (pinged_ && now - lastIdlePing_ < kIdlePingInterval && ++pingStrikes_ > kPingStrikes &&
        !closing_) {
      CountConnection(Result::kFlood,
                      "PING frames without calls more often than one a minute: GOAWAY "
                      "ENHANCE_YOUR_CALM");
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
      closing_ = true;
    }
    pinged_ = true;
    lastIdlePing_ = now;
  }

  void Count(Call& call, Result result, const std::string& why = {}) {
    if (call.counted) return;
    call.counted = true;
    shared_->counters->Count(result);
    if (result != Result::kAccepted && !why.empty()) shared_->Log(result, peer_, why);
  }

  void CountConnection(Result result, const std::string& why) {
    if (connectionCounted_) return;
    connectionCounted_ = true;
    shared_->counters->Count(result);
    shared_->Log(result, peer_, why);
  }

  void Release(Call& call) {
    if (call.charged > 0) {
      shared_->held.fetch_sub(call.charged, std::memory_order_relaxed);
      held_ -= call.charged;
      call.charged = 0;
    }
    call.inflater.reset();
    if (call.message.capacity() > 0) shared_->bodies->Give(std::exchange(call.message, {}));
    if (call.inflated.capacity() > 0) shared_->bodies->Give(std::exchange(call.inflated, {}));
  }

  // A refusal in one HEADERS frame (Trailers-Only), with the status in its
  // details; the rest of a request still coming is dropped.
  void Refuse(Call& call, Result result, const std::string& why,
              std::chrono::seconds retryDelay = std::chrono::seconds(0), int httpStatus = 200) {
    Count(call, result, why);
    Release(call);
    call.phase = Call::Phase::kRefused;
    // A result without a status of its own (an HTTP refusal) says INTERNAL.
    const int listed = kResultCodes[static_cast<std::size_t>(result)];
    const int code = listed < 0 ? 13 : listed;
    std::string message = why;
    if (!message.empty()) message[0] = static_cast<char>(std::toupper(message[0]));
    message += ".";
    const std::string status = std::to_string(code);
    const std::string text = PercentEncode(message);
    std::string details = Sorn::Base64Encode(
        Otlp::EncodeStatus(Otlp::Encoding::kProtobuf, code, message, retryDelay));
    while (!details.empty() && details.back() == '=') details.pop_back();
    const std::string http = std::to_string(httpStatus);
    const std::array headers{Header(":status", http),
                             Header("content-type", "application/grpc"),
                             Header("grpc-status", status),
                             Header("grpc-message", text),
                             Header("grpc-status-details-bin", details),
                             Header("grpc-accept-encoding", "identity,gzip")};
    nghttp2_submit_response(session_, call.id, headers.data(), headers.size(), nullptr);
  }

  // The message's bytes land in memory counted against the door's budget:
  // past it the call holding the most gives way, or this one does.
  //
  // A message of some size is read into a string kept from an earlier one:
  // in new memory, each export's message was mapped, faulted in page by
  // page and unmapped again, which cost more than the rest of the call on a
  // host where page faults are dear. (An empty string's capacity is its
  // inline buffer, never 0.) A message larger than a kept string can hold
  // takes none: growing it would only free the one it took.
  bool Reserve(Call& call, std::uint64_t length) {
    if (call.message.capacity() < length && length >= BodyBuffers::kMinBytes &&
        length <= BodyBuffers::kMaxBytes) {
      call.message = shared_->bodies->Take();
    }
    if (!Charge(call, std::max<std::uint64_t>(call.message.capacity(), length))) return false;
    call.message.reserve(length);
    SetCharge(call, std::max<std::uint64_t>(call.message.capacity(), length));
    return true;
  }

  // Makes room in the door's budget for the call to hold total bytes: past
  // it the call holding the most gives way, or this one does (false).
  bool Charge(Call& call, std::uint64_t total) {
    const std::uint64_t budget = shared_->bounds.messageBudget;
    while (total > call.charged &&
           shared_->held.load(std::memory_order_relaxed) + (total - call.charged) > budget) {
      Connection* greediest = nullptr;
      for (Connection* c : shared_->connections) {
        if (!c->closed_ && (!greediest || c->Held() > greediest->Held())) greediest = c;
      }
      Call* victim = greediest ? greediest->Greediest() : nullptr;
      if (!victim || victim == &call || victim->charged <= total) {
        Refuse(call, Result::kOverBudget,
               "the messages being received are at the door's bound of " + MiB(budget) +
                   "; retry later",
               GrpcServer::kRetryDelay);
        return false;
      }
      if (greediest == this) {
        Refuse(*victim, Result::kOverBudget,
               "the messages being received are at the door's bound of " + MiB(budget) +
                   "; this call held the most; retry later",
               GrpcServer::kRetryDelay);
      } else {
        greediest->GiveWay(*victim);
      }
    }
    SetCharge(call, total);
    return true;
  }

  void SetCharge(Call& call, std::uint64_t total) {
    shared_->held.fetch_add(total - call.charged, std::memory_order_relaxed);
    held_ += total - call.charged;
    call.charged = total;
  }

  // The header list is in: the call is checked before its message comes.
  void Begin(Call& call) {
    call.phase = Call::Phase::kReceiving;
    const auto& bounds = shared_->bounds;
    call.deadline = Clock::now() + bounds.exchangeDeadline;
    if (call.method != "POST") {
      Spend("refused calls");
      Refuse(call, Result::kUnimplemented, "the method " + call.method + " is not POST");
      return;
    }
    const std::string type = MediaType(call.contentType);
    if (type.rfind("application/grpc", 0) != 0) {
      Spend("refused calls");
      // Not gRPC at all: HTTP's own answer, as gRPC asks for.
      Refuse(call, Result::kBadFrames, "the content-type " + call.contentType + " is not gRPC",
             std::chrono::seconds(0), 415);
      return;
    }
    if (type != "application/grpc" && type != "application/grpc+proto") {
      Spend("refused calls");
      Refuse(call, Result::kUnimplemented,
             "the content-type " + call.contentType +
                 " is not protobuf; this door takes "
                 "application/grpc and application/grpc+proto");
      return;
    }
    if (call.path != kExportMethod) {
      Spend("refused calls");
      Refuse(call, Result::kUnimplemented,
             "this door serves " + std::string(kExportMethod) + " only, not " +
                 call.path.substr(0, 200));
      return;
    }
    if (!call.encoding.empty() && call.encoding != "identity" && call.encoding != "gzip") {
      Spend("refused calls");
      Refuse(call, Result::kUnimplemented,
             "the grpc-encoding " + call.encoding.substr(0, 100) + " is not gzip or identity");
      return;
    }
    if (call.hasTimeout) {
      const auto timeout = ParseTimeout(call.timeout);
      if (!timeout) {
        Spend("refused calls");
        Refuse(call, Result::kInvalidArgument,
               "the grpc-timeout " + call.timeout.substr(0, 20) + " is not a timeout");
        return;
      }
      if (*timeout < bounds.exchangeDeadline) {
        call.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
        call.clientDeadline = true;
      }
    }
    // A client's flow control, pings and settings grow with its calls.
    tokens_ = std::min<double>(bounds.controlBurst, tokens_ + kCallAllowance);
  }

  void TakeData(Call& call, std::string_view data) {
    while (call.phase == Call::Phase::kReceiving && !data.empty()) {
      std::string_view body;
      const bool hadPrefix = call.reader.GetState() != MessageReader::State::kPrefix;
      const auto state = call.reader.Feed(data, body);
      if (state == MessageReader::State::kTooLarge) {
        Refuse(call, Result::kTooLarge,
               "its message of " + MiB(call.reader.Length()) + " is over the bound of " +
                   MiB(GrpcServer::kMaxMessage));
        return;
      }
      if (state == MessageReader::State::kExtra) {
        Refuse(call, Result::kInvalidArgument, "a unary call carries one request message");
        return;
      }
      if (!hadPrefix && state != MessageReader::State::kPrefix) {
        if (call.reader.Compressed() && (call.encoding.empty() || call.encoding == "identity")) {
          Refuse(call, Result::kInvalidArgument,
                 "the message is flagged compressed without a grpc-encoding");
          return;
        }
        if (!Reserve(call, call.reader.Length())) return;
      }
      call.message.append(body);
    }
  }

  // The request is over (END_STREAM): its message goes in, inflated first
  // when it is compressed.
  void EndRequest(Call& call) {
    call.requestEnded = true;
    if (call.phase != Call::Phase::kReceiving) return;
    if (call.reader.GetState() != MessageReader::State::kComplete) {
      Refuse(call, Result::kInvalidArgument,
             call.reader.GetState() == MessageReader::State::kPrefix && call.message.empty()
                 ? "the call carried no request message"
                 : "the request message was cut short");
      return;
    }
    if (!call.reader.Compressed()) {
      Take(call, std::exchange(call.message, {}));
      return;
    }
    // What it inflates to is held too, until it is taken.
    if (!Charge(call, call.charged + GrpcServer::kMaxMessage + 1)) return;
    call.phase = Call::Phase::kInflating;
    // Into a kept string, grown as it fills: one reserved at the whole bound
    // was mapped afresh for each call (too large to be kept), and every page
    // it was written into faulted. Growing past the kept string's capacity
    // holds the old copy for the length of one step's copy only.
    call.inflated = shared_->bodies->Take();
    call.inflater =
        std::make_unique<Inflater>(call.message, GrpcServer::kMaxMessage, call.inflated);
    Inflate(call);
  }

  // A step of the call's inflating, then the loop's other work: a message
  // that inflates to 4 MiB (or a bomb, stopped there) holds the loop no
  // longer than a step at a time.
  void Inflate(Call& call) {
    using State = Inflater::State;
    const State state = call.inflater->Step(kInflateStep);
    if (state == State::kMore) {
      boost::asio::post(stream_->get_executor(), [self = shared_from_this(), id = call.id] {
        Call* again = self->Find(id);
        if (again && again->phase == Call::Phase::kInflating && !self->closed_) {
          self->Inflate(*again);
          self->Flush();
        }
      });
      return;
    }
    call.inflater.reset();
    if (state == State::kDone) {
      shared_->bodies->Give(std::exchange(call.message, std::move(call.inflated)));
      Take(call, std::exchange(call.message, {}));
    } else if (state == State::kTooLarge) {
      Refuse(call, Result::kTooLarge,
             "its message inflates past the bound of " + MiB(GrpcServer::kMaxMessage));
      // A whole bound inflated for nothing: the work of many control frames.
      Spend("messages inflating past the bound", kInflatedPastBoundCost);
    } else {
      Refuse(call, Result::kInvalidArgument, "the message is not valid gzip");
    }
  }

  // The message leaves the door's budget for the intake's share of the pool.
  // Its outcome comes once it is written and decoded, on the capture
  // writer's or the decoder's thread: it is posted to the door's loop.
  void Take(Call& call, std::string message) {
    Release(call);
    call.phase = Call::Phase::kDecoding;
    const std::int32_t id = call.id;
    const auto refusal = shared_->intake->Hand(
        Scap::Format::kOtlpProtobuf, std::move(message),
        [mailbox = shared_->mailbox, counters = shared_->counters, bodies = shared_->bodies,
         weak = weak_from_this(), id](SpanProcessorService::BodyOutcome& outcome) {
          bodies->Give(std::move(outcome.body));
          if (outcome.ok) {
            counters->spansAccepted.fetch_add(outcome.spans, std::memory_order_relaxed);
            counters->spansRefused.fetch_add(outcome.rejected, std::memory_order_relaxed);
          }
          Sorn::MutexLock lock(mailbox->mutex);
          if (!mailbox->io) return;
          boost::asio::post(*mailbox->io, [weak, id, ok = outcome.ok, stopping = outcome.stopping,
                                           error = outcome.error, rejected = outcome.rejected,
                                           rejectMessage = outcome.rejectMessage] {
            if (const auto self = weak.lock()) {
              self->Answered(id, ok, stopping, error, rejected, rejectMessage);
            }
          });
        });
    if (refusal == BodyIntake::Refusal::kTooLarge) {
      Refuse(call, Result::kTooLarge,
             "the request message is larger than this intake's share of the receive buffers "
             "(/bufferPool/size)");
    } else if (refusal == BodyIntake::Refusal::kFull) {
      // Not a datagram lost: the exporter is asked to send it again.
      Refuse(call, Result::kIntakeFull, "the intake is full; retry later", GrpcServer::kRetryDelay);
    }
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Connection& self = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (self.closing_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (self.calls_.size() >= GrpcServer::kMaxStreams) {
      self.Spend("calls past the streams' bound");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    self.calls_.emplace(frame->hd.stream_id, std::make_unique<Call>(frame->hd.stream_id));
    self.pinged_ = false;
    self.pingStrikes_ = 0;
    if (self.calls_.size() == 1) {
      // A call: at the cap it ranks as a client, not as a connection that
      // only holds its place.
      if (auto* slot = self.stream_->Next().GetSlot()) slot->Served();
      self.UpdateIdle();
    }
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* user) {
    Connection& self = Of(user);
    Call* call = self.Find(frame->hd.stream_id);
    if (!call) return 0;
    // As SETTINGS_MAX_HEADER_LIST_SIZE counts it.
    call->headerBytes += nameLength + valueLength + 32;
    if (call->headerBytes > GrpcServer::kMaxHeaderList) {
      if (!call->counted) {
        self.Count(
            *call, Result::kBadFrames,
            "its header list is over " + std::to_string(GrpcServer::kMaxHeaderList) + " bytes");
      }
      self.Spend("header lists over the bound");
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: not used
    const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
    const std::string_view text(reinterpret_cast<const char*>(value), valueLength);
    if (key == ":method") {
      call->method = text;
    } else if (key == ":path") {
      call->path = text;
    } else if (key == "content-type") {
      call->contentType = text;
    } else if (key == "grpc-encoding") {
      call->encoding = text;
    } else if (key == "grpc-timeout") {
      call->timeout = text;
      call->hasTimeout = true;
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Connection& self = Of(user);
    const bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        Call* call = self.Find(frame->hd.stream_id);
        if (!call) return 0;
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) self.Begin(*call);
        if (endStream) self.EndRequest(*call);
        return 0;
      }
      case NGHTTP2_DATA: {
        if (frame->hd.length == 0 && !endStream) self.Spend("empty DATA frames");
        Call* call = self.Find(frame->hd.stream_id);
        if (call && endStream) self.EndRequest(*call);
        return 0;
      }
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
          if (!self.handshakeDone_) {
            self.handshakeDone_ = true;
            // A whole preface: idle until a call comes, and at the cap it
            // ranks as one that never sent a request until one does.
            self.UpdateIdle();
          } else {
            self.Spend("SETTINGS frames");
          }
        }
        return 0;
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self.Pinged();
        return 0;
      case NGHTTP2_WINDOW_UPDATE:
        self.Spend("WINDOW_UPDATE frames");
        return 0;
      case NGHTTP2_PRIORITY:
        self.Spend("PRIORITY frames");
        return 0;
      case NGHTTP2_RST_STREAM:
        self.Spend("RST_STREAM frames", kResetCost);
        return 0;
      default:
        return 0;
    }
  }

  static int OnDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t length, void* user) {
    Connection& self = Of(user);
    if (Call* call = self.Find(id)) {
      self.TakeData(*call, std::string_view(reinterpret_cast<const char*>(data), length));
    }
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t error, void* user) {
    Connection& self = Of(user);
    const auto it = self.calls_.find(id);
    if (it == self.calls_.end()) return 0;
    Call& call = *it->second;
    // The door counts every call it ends itself: what is left, the client
    // ended.
    if (!call.counted)
      self.Count(call, Result::kCancelled, "the client reset the call before its answer");
    self.Release(call);
    self.calls_.erase(it);
    if (self.calls_.empty()) self.UpdateIdle();
    return 0;
  }

  // After a refusal's HEADERS went out while the request is still coming:
  // the peer is told to stop sending it (RST_STREAM NO_ERROR).
  static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    Connection& self = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    Call* call = self.Find(frame->hd.stream_id);
    if (call && !call->requestEnded) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, call->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int error, void* user) {
    Connection& self = Of(user);
    const std::string why = std::string("HTTP/2 frame refused: ") + nghttp2_strerror(error);
    if (Call* call = self.Find(frame->hd.stream_id)) {
      self.Count(*call, Result::kBadFrames, why);
    } else {
      self.CountConnection(Result::kBadFrames, why);
    }
    self.Spend("refused frames");
    return 0;
  }

  static ssize_t ReadResponse(nghttp2_session* session, std::int32_t id, std::uint8_t* buffer,
                              std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                              void*) {
    Call& call = *static_cast<Call*>(source->ptr);
    const std::size_t n = std::min(length, call.response.size() - call.responseSent);
    std::memcpy(buffer, call.response.data() + call.responseSent, n);
    call.responseSent += n;
    if (call.responseSent == call.response.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const std::array trailers{Header("grpc-status", "0")};
      nghttp2_submit_trailer(session, id, trailers.data(), trailers.size());
    }
    return static_cast<ssize_t>(n);
  }

  std::shared_ptr<Shared> shared_;
  ConnectionPtr stream_;
  std::string peer_;
  nghttp2_session* session_ = nullptr;
  std::array<char, kReadChunk> in_{};
  std::string out_;
  bool writing_ = false;
  bool closing_ = false;  // GOAWAY sent or to be: no more reading
  bool closed_ = false;
  bool sawBytes_ = false;
  bool draining_ = false;
  Clock::time_point drainSince_{};
  bool pinged_ = false;
  Clock::time_point lastIdlePing_{};
  int pingStrikes_ = 0;
  bool handshakeDone_ = false;
  bool connectionCounted_ = false;
  // When it was accepted, then when it last had no call.
  Clock::time_point since_;
  double tokens_;
  Clock::time_point refilled_ = Clock::now();
  std::uint64_t held_ = 0;
  std::unordered_map<std::int32_t, std::unique_ptr<Call>> calls_;
};

void ArmSweep(const std::weak_ptr<Shared>& weak, Clock::duration interval) {
  const auto shared = weak.lock();
  if (!shared || !shared->sweep) return;
  shared->sweep->expires_after(interval);
  shared->sweep->async_wait([weak, interval](boost::system::error_code ec) {
    if (ec) return;
    const auto shared = weak.lock();
    if (!shared) return;
    const auto now = Clock::now();
    // A connection may close itself in its sweep: the set is walked on a copy.
    const std::vector<Connection*> connections(shared->connections.begin(),
                                               shared->connections.end());
    for (Connection* connection : connections) {
      if (shared->connections.contains(connection)) connection->Sweep(now);
    }
    ArmSweep(weak, interval);
  });
}

}  // namespace

GrpcServer::GrpcServer(std::string address, std::uint16_t port, std::shared_ptr<BodyIntake> intake,
                       std::shared_ptr<Counters> counters, Bounds bounds,
                       std::shared_ptr<Sorn::DoorState> state,
                       std::shared_ptr<Sorn::Asio::ConnectionTally> tally)
    : counters_(counters ? std::move(counters) : std::make_shared<Counters>()),
      tally_(tally ? std::move(tally) : std::make_shared<Sorn::Asio::ConnectionTally>()),
      shared_(std::make_shared<Shared>(std::move(intake), counters_, tally_, bounds)) {
  Sorn::Transport::PicoHttp::ServerConfig config;
  // A connection whose peer sends nothing, not even a PING, is closed after
  // the idle bound; a write within a call's deadline.
  config.readTimeout = bounds.idleLimit + std::chrono::seconds(1);
  config.writeTimeout = bounds.exchangeDeadline;
  config.maxConnections = bounds.maxConnections;
  config.bounds.perPeer = bounds.perPeer;
  config.tally = tally_;
  // At the cap, a connection just accepted is not closed for room until it
  // has had the time to send its call: a flood of new connections closed
  // each exporter's before its HEADERS arrived ("Socket closed").
  config.bounds.freshGrace = std::chrono::milliseconds(250);
  config.takeConnection = [weak = std::weak_ptr<Shared>(shared_)](const ConnectionPtr& stream) {
    const auto shared = weak.lock();
    if (!shared) {
      stream->CloseIgnoringError();
      return;
    }
    std::make_shared<Connection>(shared, stream)->Start();
  };
  door_ = std::make_unique<HttpDoor>(
      ThreadName("pylo-otlp-grpc"), ListenSettings{std::move(address), port},
      std::make_shared<LoggerEx>(logger_), config,
      [](const Sorn::Transport::PicoHttp::RequestHandlerSettings&) {
        return Sorn::Transport::PicoHttp::HeadHandler{};
      },
      std::move(state));
  shared_->sweep = std::make_unique<boost::asio::steady_timer>(door_->Loop().GetIoContext());
  {
    Sorn::MutexLock lock(shared_->mailbox->mutex);
    shared_->mailbox->io = &door_->Loop().GetIoContext();
  }
  const auto interval = std::clamp<Clock::duration>(
      bounds.exchangeDeadline / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(100));
  ArmSweep(shared_, interval);
}

GrpcServer::~GrpcServer() {
  Stop();
  // The timer before the loop it waits on.
  shared_->sweep.reset();
  door_.reset();
}

bool GrpcServer::Listen() {
  const ListenSettings& settings = door_->Settings();
  if (!door_->Listen()) {
    PYLO_LOG(logger_, kError) << "The OTLP/gRPC listener cannot listen on " << settings.address
                              << " port " << settings.port << " (" << door_->ListenFailureText()
                              << "): OTLP/gRPC spans are not received.";
    return false;
  }
  // Each address that bound serves; one that did not is named.
  const auto& server = door_->Server();
  std::string where;
  if (!server.ListenResult4()) where = Sorn::Asio::EndpointToString(server.Endpoint4());
  if (!server.ListenResult6()) {
    where += (where.empty() ? "" : " and ") + Sorn::Asio::EndpointToString(server.Endpoint6());
  }
  PYLO_LOG(logger_, kInfo) << "OTLP/gRPC listener on " << where << " (" << kExportMethod << ").";
  if (const std::string failed = door_->ListenFailureText(); !failed.empty()) {
    PYLO_LOG(logger_, kWarning) << "The OTLP/gRPC listener listens on " << settings.address
                                << " only in part (" << failed << ").";
  }
  return true;
}

void GrpcServer::Start() { door_->Start(); }

void GrpcServer::Stop() {
  {
    Sorn::MutexLock lock(shared_->mailbox->mutex);
    shared_->mailbox->io = nullptr;
  }
  door_->Stop();
}

std::uint16_t GrpcServer::GetPort() const { return door_->GetPort(); }

std::string GrpcServer::ListenFailureText() const { return door_->ListenFailureText(); }

std::size_t GrpcServer::Connections() const { return door_->Server().Limiter().Count(); }

std::uint64_t GrpcServer::MessageBytes() const {
  return shared_->held.load(std::memory_order_relaxed);
}

}  // namespace OtlpGrpc
