#pragma once

// The road of a door that takes whole bodies over HTTP/1 (OTLP/HTTP, Jaeger
// Thrift/HTTP, Zipkin v2), whatever its protocol: the house's HTTP server code, bounds
// and deadlines on a thread and loop of its own; the bodies of all its
// connections bounded together; gzip bodies inflated a step at a time on
// its loop within a bound of their own; each body, inflated, handed to the
// road's body intake with its capture format (captured, then decoded with
// the datagrams), and answered once both are done. The protocol
// (BodyProtocol) checks each head, names each body's format and says every
// answer in its own words, counting each; everything else is here once, so
// that a bound mended for one body door holds for all.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/capture/ScapFormat.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/road/BodyIntake.h"
#include "collector/runtime/Logger.h"
#include "door/BodyKit.h"
#include "door/HttpDoor.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/http/ResourceHandler.h"

// Why a body door refuses a body it began to take; each answered by the
// protocol (BodyProtocol::Fault) with the text the server gives.
enum class BodyFault {
  kTooLarge,       // over the body bound, as read or as it inflates
  kNotGzip,        // announced as gzip, and not gzip (or cut short)
  kOverShare,      // larger than the intake's share of the receive buffers, ever
  kBodiesFull,     // the bodies being read are at their bound: a retry may fit
  kInflatingFull,  // the bodies being inflated are at their bound (this one gave way)
  kIntakeFull,     // the intake's share of the pool is taken
};

// A body door's protocol: what it takes and how it answers. Every method
// counts what it answers. Check and FormatOf on the door's loop; Fault on
// the loop or the thread that refused; Decoded on the capture writer's or
// the decoder's thread.
class BodyProtocol {
 public:
  using Request = Sorn::Transport::PicoHttp::ServerDetail::Request;
  using Resource = Sorn::Transport::PicoHttp::Resource;

  virtual ~BodyProtocol() = default;
  // Before the body is read: an answer refusing the request (path, method,
  // media type, content coding), or none to read it.
  virtual std::optional<Resource> Check(const Request& head) = 0;
  // The capture format of a body whose head Check let through.
  virtual Scap::Format FormatOf(const Request& head) const = 0;
  // A refusal of the server's: format none where no head is at hand (a body
  // over the bound as read). text: the server's words for it.
  virtual Resource Fault(std::optional<Scap::Format> format, BodyFault fault,
                         const std::string& text) = 0;
  // A body the intake took, written and decoded: taken (outcome.ok), refused
  // by its decoder, or not decoded as the daemon stops (outcome.stopping).
  virtual Resource Decoded(Scap::Format format,
                           const SpanProcessorService::BodyOutcome& outcome) = 0;

  // Answers every body door gives alike. Plain: text and a line end, as
  // text/plain; OnlyPost: 405 with "Allow: POST"; RetryLater: 503 in plain
  // text with "Retry-After", so that the client sends the body again.
  static Resource Plain(int status, const char* reason, std::string text);
  static Resource OnlyPost();
  static Resource RetryLater(std::string text);
  // Whether the body's content coding is one the server takes: gzip, or
  // none ("identity" or no header).
  static bool TakenCoding(const Request& head);
};

class BodyServer {
 public:
  using Request = BodyProtocol::Request;
  using Resource = BodyProtocol::Resource;
  using Answer = Sorn::Transport::PicoHttp::BodyRoute::Answer;

  // A request body, before and after gzip: 4 MiB, the message bound of
  // gRPC that OTLP exporters and collectors already keep their exports
  // under (an SDK's default batch of 512 spans takes a few hundred KiB).
  static constexpr std::uint64_t kMaxBody = 4 << 20;
  // The connection limits' defaults (ConnectionLimits): the cap, a quarter
  // of it for one peer address when full, idle connections closed after 5
  // minutes. A connection that never sent a request goes after
  // kExchangeDeadline, as a head read would.
  static constexpr std::size_t kMaxConnections = ConnectionLimits{}.cap;
  static constexpr std::chrono::seconds kHeadDeadline{10};
  // A whole exchange: body, decoding and answer.
  static constexpr std::chrono::seconds kExchangeDeadline{30};
  static constexpr const char* kRetryAfterSeconds = "1";
  // The bodies of all connections together, from the start of their reading
  // until they are answered (read, inflated, queued to the decoder): each of
  // 64 KiB or more counts its length, and a gzip one the most it may inflate
  // to besides. A body that does not fit waits unread for room at most
  // kBodyWait, then is answered 503 with Retry-After.
  static constexpr std::uint64_t kBodyBudget = 64 << 20;
  static constexpr std::chrono::milliseconds kBodyWait{500};
  // Gzip bodies are inflated on the listener's loop kInflateStep bytes at a
  // turn, each body in turn with every other connection's work, so that a
  // small body is answered after one turn of each busy body rather than
  // after all of their bodies whole. What they have inflated together is
  // bounded by kInflateBudget: past it, the body that has inflated most (the
  // one served most) gives way, answered 503 with Retry-After.
  static constexpr std::size_t kInflateStep = 64 << 10;
  static constexpr std::uint64_t kInflateBudget = 8 << 20;
  // At the cap, a connection just accepted is not closed for room for this
  // long: the time for its body to be read.
  static constexpr std::chrono::milliseconds kFreshGrace{250};

  // What the door is called in its answers' texts ("OTLP") and log lines,
  // its thread, and its lines around Listen.
  struct Names {
    std::string_view bodies;  // "OTLP": "The OTLP bodies being read are at their bound"
    std::string channel;      // the log channel, "OtlpServer"
    ThreadName thread;
    HttpDoor::ListenLines lines;
  };

  // Main thread: makes the server; nothing listens yet. protocol: shared
  // with the answers still on their way. bodyBudget: kBodyBudget but in tests.
  // state: the door's on /health, set by Listen (may be null). limits: its
  // connections'; tally: where they are counted (may be null).
  BodyServer(Names names, ListenSettings listen, std::shared_ptr<BodyIntake> intake,
             std::shared_ptr<BodyProtocol> protocol, std::uint64_t bodyBudget = kBodyBudget,
             std::shared_ptr<Sorn::DoorState> state = nullptr, ConnectionLimits limits = {},
             std::shared_ptr<Sorn::Asio::ConnectionTally> tally = nullptr);
  ~BodyServer();
  BodyServer(const BodyServer&) = delete;
  BodyServer& operator=(const BodyServer&) = delete;

  // Main thread: binds the address and port (logged); false when it cannot.
  bool Listen();
  // Main thread, after Listen: starts the thread.
  void Start();
  // Main thread: stops the loop and waits for the thread; no body is
  // captured after it.
  void Stop();
  std::uint16_t GetPort() const;
  // After a failed Listen: why ("IPv4 127.0.0.1:4318: Address already in use").
  std::string ListenFailureText() const;

  // Bytes counted against the body budget now, and the bodies waiting for
  // room in it; any thread.
  std::uint64_t BodyBytes() const;
  std::size_t BodiesWaiting() const;
  // Bytes the gzip bodies being inflated hold now, the most they held at
  // once since the start; any thread.
  std::uint64_t InflatingBytes() const { return inflatingBytes_.load(std::memory_order_relaxed); }
  std::uint64_t InflatingPeak() const { return inflatingPeak_.load(std::memory_order_relaxed); }
  // The connections open now; any thread.
  std::size_t Connections() const { return door_->Server().Limiter().Count(); }

 private:
  void Take(const Request& head, std::string body, Answer answer);
  // A body read (and inflated) whole goes to the intake, or is answered
  // with the intake's refusal.
  void Hand(Scap::Format format, std::string body, Answer answer);

  // A gzip body being inflated; on the listener's loop only.
  struct Inflation;
  void Inflate(const std::shared_ptr<Inflation>& inflation);
  // The body that has inflated most is answered 503 (Retry-After) and its
  // memory kept for the next; false when none is inflating.
  bool GiveWay();
  // Takes it off the inflating ones, its inflater ended.
  void EndInflating(Inflation& inflation);
  // Keeps an inflated body's string for the next ones, within kInflateBudget.
  void KeepOut(std::string out);
  std::string FullText(std::string_view what) const;

  Names names_;
  Logger logger_;
  std::shared_ptr<BodyIntake> intake_;
  std::shared_ptr<BodyProtocol> protocol_;
  // Shared with the decoder's answers, which give the bodies back.
  std::shared_ptr<BodyBuffers> bodies_;
  // The gzip bodies being inflated, in no order, and what they hold; written
  // on the listener's loop only (the door's members below go first, and its
  // loop with them).
  std::vector<std::shared_ptr<Inflation>> inflating_;
  std::atomic<std::uint64_t> inflatingBytes_{0};
  std::atomic<std::uint64_t> inflatingPeak_{0};
  // Strings inflated into, kept for the next bodies, with the bytes written
  // of each; at most kInflateBudget of those together.
  std::vector<std::pair<std::string, std::uint64_t>> spareOut_;
  std::uint64_t spareBytes_ = 0;
  // Last: it goes first.
  std::unique_ptr<HttpDoor> door_;
};

// The media type of a header's value without parameters, in lower case
// ("application/json; charset=utf-8" -> "application/json").
std::string MediaType(std::string_view value);
