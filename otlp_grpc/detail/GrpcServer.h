#pragma once

// The OTLP/gRPC trace intake: the unary call
// opentelemetry.proto.collector.trace.v1.TraceService/Export over HTTP/2
// without TLS, served by the gRPC library's callback server. The door takes
// the request message's bytes as they came (gzip already undone by the
// library) and sends them the OTLP doors' road in (otlp/BodyIntake.h), so
// that they are captured as OTLP/HTTP's protobuf bodies are and decoded by
// the same decoder, which answers: partial success as over HTTP, a full
// intake UNAVAILABLE with a retry delay (google.rpc.RetryInfo in the
// status details), so that exporters retry instead of dropping spans.
//
// Bounds, all set on the library: a request message of at most
// kMaxMessage bytes after gzip (as an OTLP/HTTP body), kMaxStreams calls at
// once per connection, every connection's memory inside one quota of
// kMemoryBudget bytes (what a peer sends is read into it; a connection that
// cannot get memory is closed), pings without data at most one per
// kMinPingInterval (two more strikes close the connection), a connection
// without calls closed after kIdleLimit and every connection after
// kAgeLimit (its calls get kAgeGrace to end), a handshake within
// kHandshakeDeadline, a whole call (its message in, the answer out: as an
// OTLP/HTTP exchange) within exchangeDeadline of its start, else it is
// cancelled: an idle stream, a slow sender or a reader that does not read
// holds a call no longer than that. A client's grpc-timeout ends its call
// sooner.
//
// The library runs its own threads: the door's own code runs on them and
// on the decoder's thread, which answers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "otlp/BodyIntake.h"
#include "otlp_grpc/GrpcCounters.h"

namespace grpc {
class Server;
}

namespace OtlpGrpc {

inline constexpr std::string_view kExportMethod =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

class GrpcServer {
 public:
  static constexpr int kMaxMessage = 4 << 20;
  static constexpr int kMaxStreams = 100;
  static constexpr std::int64_t kMemoryBudget = 64 << 20;
  static constexpr std::chrono::milliseconds kMinPingInterval{std::chrono::minutes(1)};
  static constexpr std::chrono::milliseconds kIdleLimit{std::chrono::minutes(5)};
  static constexpr std::chrono::milliseconds kAgeLimit{std::chrono::minutes(30)};
  static constexpr std::chrono::milliseconds kAgeGrace{std::chrono::seconds(30)};
  static constexpr std::chrono::milliseconds kHandshakeDeadline{std::chrono::seconds(10)};
  // A whole call, from its start (as an OTLP/HTTP exchange).
  static constexpr std::chrono::milliseconds kExchangeDeadline{std::chrono::seconds(30)};
  // The delay a full intake asks the exporter to wait before its retry.
  static constexpr std::chrono::seconds kRetryDelay{1};

  // endpoints: "127.0.0.1:4317", "[::1]:0" (0: one the kernel picks).
  // counters: where the calls are counted (null: counters of its own).
  GrpcServer(std::vector<std::string> endpoints, std::shared_ptr<Otlp::BodyIntake> intake,
             std::shared_ptr<Counters> counters = nullptr,
             std::chrono::milliseconds exchangeDeadline = kExchangeDeadline);
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // Binds every endpoint and starts serving; false when one cannot be bound
  // (then nothing is served). Main thread.
  bool Start();
  // Takes no more calls, gives those under way a moment to be answered,
  // cancels the rest, and returns once no call of it is left: within about
  // a second. Main thread.
  void Stop();
  // The ports bound, in the order of the endpoints, after Start.
  const std::vector<int>& Ports() const { return ports_; }
  const std::vector<std::string>& Endpoints() const { return endpoints_; }
  const Counters& GetCounters() const { return *counters_; }

 private:
  class Service;

  std::vector<std::string> endpoints_;
  std::shared_ptr<Otlp::BodyIntake> intake_;
  std::shared_ptr<Counters> counters_;
  std::chrono::milliseconds exchangeDeadline_;
  std::vector<int> ports_;
  std::unique_ptr<Service> service_;
  // After the service: it goes first.
  std::unique_ptr<grpc::Server> server_;
};

// The google.rpc.Status a refused call carries in its details
// ("grpc-status-details-bin"): code and message, and a RetryInfo of delay
// when there is one.
std::string StatusDetails(int code, std::string_view message, std::chrono::seconds retryDelay);

}  // namespace OtlpGrpc
