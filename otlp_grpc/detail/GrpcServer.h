#pragma once

// The OTLP/gRPC trace intake: the unary call
// opentelemetry.proto.collector.trace.v1.TraceService/Export over HTTP/2
// with prior knowledge (no TLS), spoken by the door itself with nghttp2 on
// the house's TCP server (door/HttpDoor.h: its accept loop, connection cap
// with the oldest idle connection giving way, a loop and a thread of its
// own, "pylo-otlp-grpc", and its state on /health per address). Each
// request message (gzip undone here, into at most kMaxMessage bytes) goes
// the OTLP doors' road in (collector/road/BodyIntake.h), so that it is captured as
// OTLP/HTTP's protobuf bodies are and decoded by the same decoder, which
// answers: partial success as over HTTP, a full intake UNAVAILABLE with a
// retry delay (google.rpc.RetryInfo in "grpc-status-details-bin"), so that
// exporters retry instead of dropping spans.
//
// What a peer can make the door hold is bounded by the door (Bounds):
// - connections: maxConnections, one that never sent a call, then the one
//   idle longest, giving way to a new one (never one in a call, nor a client
//   between its calls while newcomers are within their first 250 ms); at the
//   cap one peer address holds at most perPeer;
// - calls: kMaxStreams at once per connection (SETTINGS, and refused past
//   it), each header list at most kMaxHeaderList bytes (SETTINGS; CONTINUATION
//   frames at most nghttp2's 8 per header block);
// - message bytes: nghttp2 buffers no DATA (each piece is taken as it is
//   read), the windows (kStreamWindow per call, kConnectionWindow per
//   connection) bound what is in flight, and the messages being received, of
//   all connections together, hold at most messageBudget bytes: past it the
//   call holding the most gives way (UNAVAILABLE with a retry delay), or the
//   newcomer when it would hold the most;
// - inflating: into at most kMaxMessage bytes, counted in messageBudget
//   from its start, a step a turn of the loop;
// - control frames (PING, SETTINGS, WINDOW_UPDATE, PRIORITY, RST_STREAM, empty
//   DATA, refused calls, messages inflating past the bound): controlBurst at
//   once and controlRate a second after, and more with each export call,
//   past which the connection gets GOAWAY ENHANCE_YOUR_CALM and is closed;
//   nghttp2's own limits stand besides (streams reset, queued
//   acknowledgements, CONTINUATION frames);
// - time: the connection's preface within handshakeDeadline, a whole call
//   within exchangeDeadline of its start (or its grpc-timeout, if sooner), a
//   connection without calls closed after idleLimit.
// Everything but the decoder's answer runs on the door's loop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "collector/road/BodyIntake.h"
#include "collector/runtime/Logger.h"
#include "door/HttpDoor.h"
#include "otlp_grpc/GrpcCounters.h"
#include "otlp_grpc/detail/GrpcSettings.h"
#include "sorn/core/common/DoorState.h"

namespace OtlpGrpc {

inline constexpr std::string_view kExportMethod =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// The door's bounds (see above); the defaults are the daemon's.
struct GrpcBounds {
  std::size_t maxConnections = kMaxConnections;
  std::size_t perPeer = ConnectionLimits{}.perPeer;
  std::uint64_t messageBudget = 64 << 20;
  std::chrono::milliseconds exchangeDeadline{std::chrono::seconds(30)};
  std::chrono::milliseconds handshakeDeadline{std::chrono::seconds(10)};
  std::chrono::milliseconds idleLimit{std::chrono::minutes(5)};
  std::uint32_t controlBurst = 200;
  std::uint32_t controlRate = 100;  // a second
};

class GrpcServer {
 public:
  // A request message, before and after gzip: as an OTLP/HTTP body.
  static constexpr std::uint32_t kMaxMessage = 4 << 20;
  static constexpr std::uint32_t kMaxStreams = 100;
  static constexpr std::uint32_t kMaxHeaderList = 16 << 10;
  static constexpr std::int32_t kStreamWindow = 1 << 20;
  static constexpr std::int32_t kConnectionWindow = 4 << 20;
  // The delay a refused call asks the exporter to wait before its retry.
  static constexpr std::chrono::seconds kRetryDelay{1};

  using Bounds = GrpcBounds;

  // Main thread: makes the server; nothing listens yet. counters: where the
  // calls are counted (null: counters of its own). state: the door's on
  // /health, set by Listen (may be null). tally: where its connections are
  // counted (null: a tally of its own).
  GrpcServer(std::string address, std::uint16_t port, std::shared_ptr<BodyIntake> intake,
             std::shared_ptr<Counters> counters = nullptr, Bounds bounds = {},
             std::shared_ptr<Sorn::DoorState> state = nullptr,
             std::shared_ptr<Sorn::Asio::ConnectionTally> tally = nullptr);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Main thread: binds the address and port (logged); false when no
  // address could be bound. Serves on each address that bound.
  bool Listen();
  // Main thread, after Listen: starts the thread.
  void Start();
  // Main thread: stops the loop and waits for the thread; no message is
  // captured after it, and the decoder's answers still to come do nothing.
  void Stop();
  std::uint16_t GetPort() const;
  std::string ListenFailureText() const;
  const Counters& GetCounters() const { return *counters_; }
  // Message bytes held now by calls being received (the door's thread
  // writes it; any thread may read it).
  std::uint64_t MessageBytes() const;
  // Its connections' count, and the connections open now; any thread.
  const Sorn::Asio::ConnectionTally& GetTally() const { return *tally_; }
  std::size_t Connections() const;

  struct Shared;

 private:
  Logger logger_{"OtlpGrpc"};
  std::shared_ptr<Counters> counters_;
  std::shared_ptr<Sorn::Asio::ConnectionTally> tally_;
  std::shared_ptr<Shared> shared_;
  // Last: it goes first.
  std::unique_ptr<HttpDoor> door_;
};

}  // namespace OtlpGrpc
