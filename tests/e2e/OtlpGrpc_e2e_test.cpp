// The OTLP/gRPC door as today's SDKs use it: the OpenTelemetry Node.js SDK's
// gRPC exporter (tests/e2e/otel-node, installed into the build folder by the
// otel_node_clients_install set-up) sends to 127.0.0.1:4317 and to
// localhost:4317 (which Node tries at ::1 first), with and without gzip.
// What the API counts per (service, operation) is what each run reported as
// exported, and the capture holds every message as an OTLP/HTTP protobuf
// body. Then hostile peers, each refused or closed while an export on a
// connection of its own is answered.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/Http2Peer.h"
#include "tests/e2e/NodeScript.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/Shell.h"
#include "tests/support/TaggedJson.h"
#include "tests/support/WaitUntil.h"

namespace OtlpGrpcCases {
namespace {

using namespace StreamTest;
using namespace std::chrono_literals;
using PyloE2e::kApiPort;
using ::Testing::CounterValues;
using ::Testing::kErrorCounts;
using ::Testing::Shell;

constexpr std::uint16_t kGrpcPort = 4317;
const std::string kMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
const std::string kListening =
    "OTLP/gRPC listener on 127.0.0.1:4317 and [::1]:4317 "
    "(/opentelemetry.proto.collector.trace.v1.TraceService/Export).";

using Counts = std::map<std::string, double>;  // "service/operation" -> value

// The samples of the admin port's /metrics whose series start with prefix.
std::string Metrics(const std::string& prefix) {
  return Shell("curl -s http://127.0.0.1:14271/metrics | grep -v '^#' | grep -F '" + prefix + "'");
}

// One unary export of raw bytes by the gRPC library's own client, on a
// connection of its own.
grpc::Status Export(const std::string& message) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetMaxSendMessageSize(64 << 20);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(kGrpcPort),
                                           grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  grpc::Slice slice(message);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, kMethod, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

int Connect() { return Http2Peer::Connect(kGrpcPort); }

using Http2Peer::AwaitFrame;
using Http2Peer::ClosedWithin;
using Http2Peer::ExportHeaders;
using Http2Peer::Frame;
using Http2Peer::kPreface;

class OtlpGrpcE2e : public PyloE2e::TokenE2e {};

TEST_F(OtlpGrpcE2e, SdkExportsAreCountedAndCaptured) {
  const Answer created =
      Send(kApiPort,
           Request(kQueries, "create", QueryCreate({{kInvocations}, {kErrorCounts}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_TRUE(pylo_.WaitForLine(kListening));

  Counts invocations, errors;
  std::uint64_t requests = 0;
  struct Run {
    std::string label, host;
    bool gzip;
  };
  for (const Run& run :
       {Run{"grpc-ip", "127.0.0.1", false}, Run{"grpc-ip-gzip", "127.0.0.1", true},
        Run{"grpc-localhost", "localhost", false}, Run{"grpc-localhost-gzip", "localhost", true}}) {
    const auto sent = PyloE2e::RunNodeScript(
        "PYLO_E2E_LABEL=" + run.label + " OTEL_EXPORTER_OTLP_ENDPOINT=http://" + run.host +
            ":4317 OTEL_EXPORTER_OTLP_COMPRESSION=" + (run.gzip ? "gzip" : "none") + " ",
        PYLO_OTEL_NODE_DIR, "tests/e2e/otel-node/spans.js", "grpc",
        pylo_.Dir() / (run.label + ".json"), "requests");
    EXPECT_EQ(sent.invocations.size(), 8u) << run.label;
    for (const auto& [pair, count] : sent.invocations) {
      invocations[pair] = count;
      errors[pair] = sent.errors.at(pair);
    }
    requests += sent.carriers;
  }
  EXPECT_EQ(invocations.size(), 4 * 8u);  // 4 runs of 2 services of 4 operations

  Counts counted, countedErrors;
  EXPECT_TRUE(::Testing::WaitUntil(
      [&] {
        const Answer executed = Send(kApiPort, Request(kQueries, "execute", ById(query), Admin()));
        counted = CounterValues(executed.output, kInvocations);
        countedErrors = CounterValues(executed.output, kErrorCounts);
        return counted == invocations && countedErrors == errors;
      },
      60s, 100ms));
  EXPECT_EQ(counted, invocations);
  EXPECT_EQ(countedErrors, errors);
  EXPECT_EQ(pylo_.CountLines("error pylo"), 0u);
  double spans = 0;
  for (const auto& [pair, count] : invocations) spans += count;
  EXPECT_EQ(Metrics("pylo_otlp_grpc_calls_total{result=\"accepted\"} "),
            "pylo_otlp_grpc_calls_total{result=\"accepted\"} " + std::to_string(requests) + "\n");
  EXPECT_EQ(Metrics("pylo_otlp_grpc_spans_total{"),
            "pylo_otlp_grpc_spans_total{result=\"accepted\"} " +
                std::to_string(static_cast<std::uint64_t>(spans)) +
                "\npylo_otlp_grpc_spans_total{result=\"refused\"} 0\n");

  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);
  const std::string read =
      Shell("/usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) + "/tests/e2e/read_capture.py '" +
            pylo_.CaptureDir().string() + "'");
  const json capture = json::parse(read, nullptr, false);
  ASSERT_TRUE(capture.is_object()) << read;
  EXPECT_EQ(capture["problems"], json::array()) << read;
  // Every exported message, as OTLP/HTTP's protobuf bodies are captured.
  EXPECT_EQ(capture["formats"], (json{{"2", requests}})) << read;
  for (const auto& [pair, count] : invocations) {
    EXPECT_EQ(capture["spans"][pair], (json{count, errors.at(pair)})) << pair;
  }
}

// Garbage instead of HTTP/2, a flood of pings, 1,000 streams that send
// nothing, a message over 4 MiB, a sender that stops inside its message and
// a reader that opens no room for the answer: each refused or closed, while
// exports on connections of their own are answered meanwhile.
TEST_F(OtlpGrpcE2e, HostilePeersAreRefusedOrClosedAndExportsGoOn) {
  ASSERT_TRUE(pylo_.WaitForLine(kListening));
  const auto start = std::chrono::steady_clock::now();

  // Garbage: the connection is closed at once.
  const int garbage = Connect();
  ASSERT_GE(garbage, 0);
  const std::string junk(4096, '\x17');
  ASSERT_EQ(::send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(junk.size()));
  EXPECT_TRUE(ClosedWithin(garbage, 10s));
  ::close(garbage);

  // Pings without calls, one after the other: the connection is closed
  // after the strikes the door allows (GOAWAY, then the end).
  const int pinger = Connect();
  ASSERT_GE(pinger, 0);
  std::string pings = kPreface + Frame(0x4, 0, 0, "");
  for (int i = 0; i < 10; ++i) pings += Frame(0x6, 0, 0, std::string(8, static_cast<char>(i)));
  ASSERT_EQ(::send(pinger, pings.data(), pings.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(pings.size()));
  EXPECT_TRUE(AwaitFrame(pinger, 0x7, 0, 10s));  // GOAWAY
  EXPECT_TRUE(ClosedWithin(pinger, 10s));
  ::close(pinger);

  // A sender that stops inside its message: 10 bytes of a declared 1,000.
  const int slowSender = Connect();
  ASSERT_GE(slowSender, 0);
  const std::string part = std::string("\0\0\0\x03\xe8", 5) + std::string(10, '\0');
  const std::string sending =
      kPreface + Frame(0x4, 0, 0, "") + ExportHeaders(1) + Frame(0x0, 0, 1, part);
  ASSERT_EQ(::send(slowSender, sending.data(), sending.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(sending.size()));
  // A reader that leaves no room for the answer (SETTINGS_INITIAL_WINDOW_SIZE
  // 0) after a whole, empty export.
  const int slowReader = Connect();
  ASSERT_GE(slowReader, 0);
  const std::string reading = kPreface + Frame(0x4, 0, 0, std::string("\0\x04\0\0\0\0", 6)) +
                              ExportHeaders(1) +
                              Frame(0x0, 0x1, 1, std::string(5, '\0'));  // END_STREAM
  ASSERT_EQ(::send(slowReader, reading.data(), reading.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(reading.size()));

  // 1,000 streams that start and send nothing, on 10 connections.
  constexpr int kConnections = 10;
  constexpr int kStreams = 1000;
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < kConnections; ++i) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stubs.push_back(std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(kGrpcPort), grpc::InsecureChannelCredentials(), arguments)));
  }
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> idle;
  std::vector<grpc::Status> statuses(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    idle.push_back(stubs[i % kConnections]->PrepareCall(contexts.back().get(), kMethod, &queue));
    idle.back()->StartCall(reinterpret_cast<void*>(static_cast<std::intptr_t>(2 * i)));
  }
  for (int i = 0; i < kStreams; ++i) {
    idle[i]->Finish(&statuses[i], reinterpret_cast<void*>(static_cast<std::intptr_t>(2 * i + 1)));
  }

  // Meanwhile an export is answered, and one over 4 MiB refused.
  EXPECT_TRUE(Export("").ok());
  EXPECT_EQ(Export(std::string(5 << 20, ' ')).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // The slow sender and the slow reader are cancelled at the exchange
  // deadline (30 s): RST_STREAM on their stream, or their connection closed.
  EXPECT_TRUE(AwaitFrame(slowSender, 0x3, 1, 45s));
  EXPECT_TRUE(AwaitFrame(slowReader, 0x3, 1, 45s));
  ::close(slowSender);
  ::close(slowReader);
  // Every idle stream ended by then too.
  int finished = 0;
  void* tag = nullptr;
  bool ok = false;
  while (finished < kStreams &&
         queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + 30s) ==
             grpc::CompletionQueue::GOT_EVENT) {
    if (reinterpret_cast<std::intptr_t>(tag) % 2 == 1) ++finished;
  }
  EXPECT_EQ(finished, kStreams);
  int cancelled = 0;
  for (const auto& status : statuses)
    cancelled += status.error_code() == grpc::StatusCode::CANCELLED;
  EXPECT_EQ(cancelled, kStreams);
  // And the door still takes exports.
  EXPECT_TRUE(Export("").ok());
  // Counted as it is answered: the slow reader's export too, whose answer
  // it never took.
  EXPECT_EQ(Metrics("pylo_otlp_grpc_calls_total{result=\"accepted\"} "),
            "pylo_otlp_grpc_calls_total{result=\"accepted\"} 3\n");
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace OtlpGrpcCases
