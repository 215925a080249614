#pragma once

// The Zipkin v2 intake: POST /api/v2/spans with a span list in JSON
// ("application/json", or no type, as Zipkin servers take it) or protobuf
// ("application/x-protobuf", zipkin.proto3's ListOfSpans), gzip or not,
// served by the house's HTTP server code with the OTLP doors' bounds and
// deadlines, on a thread and loop of its own ("pylo-zipkin"). Each body,
// inflated, goes to the road's body intake: captured as a record of its
// format, then decoded with the datagrams; it is answered 202 once it is
// captured and decoded, 400 with the reason when it is refused, as Zipkin
// servers answer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collector/capture/ScapFormat.h"
#include "collector/road/BodyIntake.h"
#include "collector/runtime/Logger.h"
#include "door/BodyKit.h"
#include "door/HttpDoor.h"
#include "sorn/http/ResourceHandler.h"
#include "zipkin/ZipkinCounters.h"

namespace Zipkin {

inline constexpr std::string_view kSpansPath = "/api/v2/spans";

class ZipkinServer {
 public:
  // The OTLP doors' bounds (otlp/OtlpServer.h says why each): a body of at
  // most 4 MiB before and after gzip, 64 connections, 64 MiB of bodies in
  // total, the head within 10 s and the whole exchange within 30 s.
  static constexpr std::uint64_t kMaxBody = 4 << 20;
  static constexpr std::size_t kMaxConnections = 64;
  static constexpr std::chrono::seconds kHeadDeadline{10};
  static constexpr std::chrono::seconds kExchangeDeadline{30};
  static constexpr std::uint64_t kBodyBudget = 64 << 20;
  static constexpr std::chrono::milliseconds kBodyWait{500};
  static constexpr std::chrono::milliseconds kFreshGrace{250};
  static constexpr const char* kRetryAfterSeconds = "1";

  // Main thread: makes the server; nothing listens yet. intake: where the
  // bodies go. counters: where the answers are counted (null: its own).
  // state: the door's on /health, set by Listen (may be null).
  ZipkinServer(std::string address, std::uint16_t port, std::shared_ptr<BodyIntake> intake,
               std::shared_ptr<Counters> counters = nullptr, std::uint64_t bodyBudget = kBodyBudget,
               std::shared_ptr<Sorn::DoorState> state = nullptr);
  ~ZipkinServer();
  ZipkinServer(const ZipkinServer&) = delete;
  ZipkinServer& operator=(const ZipkinServer&) = delete;

  // Main thread: binds the address and port (logged); false when it cannot.
  bool Listen();
  // Main thread, after Listen: starts the thread.
  void Start();
  // Main thread: stops the loop and waits for the thread; no body is
  // captured after it.
  void Stop();
  std::uint16_t GetPort() const;
  std::string ListenFailureText() const;
  const Counters& GetCounters() const { return *counters_; }

 private:
  std::optional<Sorn::Transport::PicoHttp::Resource> Check(
      const Sorn::Transport::PicoHttp::ServerDetail::Request& head);
  void Take(const Sorn::Transport::PicoHttp::ServerDetail::Request& head, std::string body,
            Sorn::Transport::PicoHttp::BodyRoute::Answer answer);
  void Hand(Scap::Format format, std::string body,
            Sorn::Transport::PicoHttp::BodyRoute::Answer answer);

  Logger logger_{"ZipkinServer"};
  std::shared_ptr<BodyIntake> intake_;
  // Shared with the decoder's answers, which give the bodies back.
  std::shared_ptr<BodyBuffers> bodies_;
  std::shared_ptr<Counters> counters_;
  // Last: it goes first.
  std::unique_ptr<HttpDoor> door_;
};

}  // namespace Zipkin
