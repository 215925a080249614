#pragma once

// The OTLP/HTTP trace intake: POST /v1/traces with a body in protobuf
// ("application/x-protobuf") or JSON ("application/json"), gzip or not,
// served by the API's HTTP server code, bounds and deadlines on a thread and
// loop of its own ("pylo-otlp"). Each body, inflated, is copied into buffers
// of the receive pool, captured from them as records of its format
// (continued records past 65,535 bytes) and handed to the span processor,
// which decodes it where it was read, with the datagrams, and hands each
// resource's spans on as one batch; the
// answer tells what became of them. A full intake is answered 503 with
// Retry-After, so that SDKs retry instead of dropping spans.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/capture/ScapFormat.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/road/BodyIntake.h"
#include "collector/runtime/Logger.h"
#include "door/BodyKit.h"
#include "door/HttpDoor.h"
#include "otlp/OtlpCounters.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/http/ResourceHandler.h"

namespace Otlp {

inline constexpr std::string_view kTracesPath = "/v1/traces";

class OtlpServer {
 public:
  // A request body, before and after gzip: 4 MiB, the message bound of
  // gRPC that OTLP exporters and collectors already keep their exports
  // under (an SDK's default batch of 512 spans takes a few hundred KiB).
  static constexpr std::uint64_t kMaxBody = 4 << 20;
  static constexpr std::size_t kMaxConnections = 64;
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
  // small export is answered after one turn of each busy body rather than
  // after all of their bodies whole. What they have inflated together is
  // bounded by kInflateBudget: past it, the body that has inflated most (the
  // one served most) gives way, answered 503 with Retry-After.
  static constexpr std::size_t kInflateStep = 64 << 10;
  static constexpr std::uint64_t kInflateBudget = 8 << 20;
  // At the cap, a connection just accepted is not closed for room for this
  // long: the time for its export to be read.
  static constexpr std::chrono::milliseconds kFreshGrace{250};

  // Main thread: makes the server; nothing listens yet. intake: where the
  // bodies go (captured, decoded). counters: where the answers are counted
  // (null: counters of its own), made before the server so that /metrics
  // may read them. bodyBudget: the bound on bodies in total (kBodyBudget).
  // state: the door's on /health, set by Listen (may be null).
  OtlpServer(std::string address, std::uint16_t port, std::shared_ptr<BodyIntake> intake,
             std::shared_ptr<Counters> counters = nullptr, std::uint64_t bodyBudget = kBodyBudget,
             std::shared_ptr<Sorn::DoorState> state = nullptr);
  ~OtlpServer();
  OtlpServer(const OtlpServer&) = delete;
  OtlpServer& operator=(const OtlpServer&) = delete;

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

  const Counters& GetCounters() const { return *counters_; }
  // Bytes counted against the body budget now, and the bodies waiting for
  // room in it; any thread.
  std::uint64_t BodyBytes() const;
  std::size_t BodiesWaiting() const;
  // Bytes the gzip bodies being inflated hold now, the most they held at
  // once since the start; any thread.
  std::uint64_t InflatingBytes() const { return inflatingBytes_.load(std::memory_order_relaxed); }
  std::uint64_t InflatingPeak() const { return inflatingPeak_.load(std::memory_order_relaxed); }

 private:
  std::optional<Sorn::Transport::PicoHttp::Resource> Check(
      const Sorn::Transport::PicoHttp::ServerDetail::Request& head);
  void Take(const Sorn::Transport::PicoHttp::ServerDetail::Request& head, std::string body,
            Sorn::Transport::PicoHttp::BodyRoute::Answer answer);
  // A body read (and inflated) whole goes to the intake, or is answered
  // with the intake's refusal.
  void Hand(Encoding encoding, std::string body,
            Sorn::Transport::PicoHttp::BodyRoute::Answer answer);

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

  Logger logger_{"OtlpServer"};
  std::shared_ptr<BodyIntake> intake_;
  // Shared with the decoder's answers, which give the bodies back.
  std::shared_ptr<BodyBuffers> bodies_;
  std::shared_ptr<Counters> counters_;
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

}  // namespace Otlp
