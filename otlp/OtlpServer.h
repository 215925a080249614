#pragma once

// The OTLP/HTTP trace intake: POST /v1/traces with a body in protobuf
// ("application/x-protobuf") or JSON ("application/json"), gzip or not,
// served by the body doors' server (door/BodyServer.h) on a thread and loop
// of its own ("pylo-otlp"). Each body, inflated, is copied into buffers
// of the receive pool, captured from them as records of its format
// (continued records past 65,535 bytes) and handed to the span processor,
// which decodes it where it was read, with the datagrams, and hands each
// resource's spans on as one batch; the
// answer tells what became of them. A full intake is answered 503 with
// Retry-After, so that SDKs retry instead of dropping spans.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collector/road/BodyIntake.h"
#include "door/BodyServer.h"
#include "otlp/OtlpCounters.h"
#include "sorn/core/common/DoorState.h"

namespace Otlp {

inline constexpr std::string_view kTracesPath = "/v1/traces";

class OtlpServer {
 public:
  // The bounds every body door keeps (door/BodyServer.h).
  static constexpr std::uint64_t kMaxBody = BodyServer::kMaxBody;
  static constexpr std::size_t kMaxConnections = BodyServer::kMaxConnections;
  static constexpr std::uint64_t kBodyBudget = BodyServer::kBodyBudget;
  static constexpr std::uint64_t kInflateBudget = BodyServer::kInflateBudget;
  static constexpr const char* kRetryAfterSeconds = BodyServer::kRetryAfterSeconds;

  // Main thread: makes the server; nothing listens yet. intake: where the
  // bodies go (captured, decoded). counters: where the answers are counted
  // (null: counters of its own), made before the server so that /metrics
  // may read them. bodyBudget: the bound on bodies in total (kBodyBudget).
  // state: the door's on /health, set by Listen (may be null). limits and
  // tally: its connections' bounds and where they are counted (may be null).
  OtlpServer(std::string address, std::uint16_t port, std::shared_ptr<BodyIntake> intake,
             std::shared_ptr<Counters> counters = nullptr, std::uint64_t bodyBudget = kBodyBudget,
             std::shared_ptr<Sorn::DoorState> state = nullptr, ConnectionLimits limits = {},
             std::shared_ptr<Sorn::Asio::ConnectionTally> tally = nullptr);
  ~OtlpServer();
  OtlpServer(const OtlpServer&) = delete;
  OtlpServer& operator=(const OtlpServer&) = delete;

  // Main thread: binds the address and port (logged); false when it cannot.
  bool Listen() { return server_.Listen(); }
  // Main thread, after Listen: starts the thread.
  void Start() { server_.Start(); }
  // Main thread: stops the loop and waits for the thread; no body is
  // captured after it.
  void Stop() { server_.Stop(); }
  std::uint16_t GetPort() const { return server_.GetPort(); }
  // After a failed Listen: why ("IPv4 127.0.0.1:4318: Address already in use").
  std::string ListenFailureText() const { return server_.ListenFailureText(); }

  const Counters& GetCounters() const { return *counters_; }
  // Bytes counted against the body budget now, and the bodies waiting for
  // room in it; any thread.
  std::uint64_t BodyBytes() const { return server_.BodyBytes(); }
  std::size_t BodiesWaiting() const { return server_.BodiesWaiting(); }
  // Bytes the gzip bodies being inflated hold now, the most they held at
  // once since the start; any thread.
  std::uint64_t InflatingBytes() const { return server_.InflatingBytes(); }
  std::uint64_t InflatingPeak() const { return server_.InflatingPeak(); }
  // The connections open now; any thread.
  std::size_t Connections() const { return server_.Connections(); }

 private:
  std::shared_ptr<Counters> counters_;
  BodyServer server_;
};

}  // namespace Otlp
