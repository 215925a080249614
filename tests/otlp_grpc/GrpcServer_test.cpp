#include "otlp_grpc/detail/GrpcServer.h"

#include "otlp_grpc/GrpcDoor.h"
#include "otlp_grpc/GrpcWire.h"

#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "collector/decode/OtlpDecoder.h"
#include "collector/otlp/trace.pb.h"
#include "collector/runtime/LoopThread.h"
#include "tests/support/WaitUntil.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define PYLO_ALLOCATION_HOOKS 1
#endif
#endif

namespace GrpcServerCases {
namespace {

using namespace std::chrono_literals;

// One resource of n spans with a long attribute each: a message of n * ~1 KiB.
std::string Request(int spans, bool validIds = true) {
  pylo::otlp::v1::ExportTraceServiceRequest request;
  auto* resource = request.add_resource_spans();
  auto* name = resource->mutable_resource()->add_attributes();
  name->set_key("service.name");
  name->mutable_value()->set_string_value("svc");
  auto* scope = resource->add_scope_spans();
  for (int i = 0; i < spans; ++i) {
    auto* span = scope->add_spans();
    span->set_trace_id(validIds ? std::string(15, '\1') + static_cast<char>(i % 250 + 1) : "\1");
    span->set_span_id(std::string(7, '\0') + static_cast<char>(i % 250 + 1));
    span->set_name("op");
    auto* attribute = span->add_attributes();
    attribute->set_key("padding");
    attribute->mutable_value()->set_string_value(std::string(1000, 'p'));
  }
  return request.SerializeAsString();
}

struct Reply {
  grpc::Status status;
  std::string message;  // the response message's bytes
};

// One unary call of raw bytes, as an exporter makes it (gzip: the message
// compressed, as grpc-encoding says).
Reply Call(int port, const std::string& message, bool gzip = false,
           const std::string& method = std::string(OtlpGrpc::kExportMethod)) {
  grpc::ChannelArguments arguments;
  arguments.SetMaxSendMessageSize(64 << 20);
  if (gzip) arguments.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                           grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::Slice slice(message);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Reply reply;
  stub.UnaryCall(&context, method, grpc::StubOptions(), &request, &response,
                 [&](grpc::Status status) {
                   std::lock_guard lock(mutex);
                   reply.status = std::move(status);
                   finished = true;
                   done.notify_one();
                 });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  std::vector<grpc::Slice> slices;
  if (reply.status.ok() && response.Dump(&slices).ok()) {
    for (const auto& s : slices)
      reply.message.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return reply;
}

// One export on stub's connection; its status.
grpc::Status Export(grpc::GenericStub& stub, const std::string& message) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 30s);
  grpc::Slice slice(message);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, std::string(OtlpGrpc::kExportMethod), grpc::StubOptions(), &request,
                 &response, [&done](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get();
}

// The server over a pool of `poolSize`, capturing into a list, decoding on
// a span processor of its own whose spans are counted.
class GrpcServerTest : public ::testing::Test {
 protected:
  void Make(std::uint16_t poolSize, OtlpGrpc::GrpcBounds bounds = {}) {
    pool_ = std::make_shared<BufferPool>(poolSize);
    decoder_ = std::make_shared<SpanProcessorService>();
    decoder_->AddHandler(this, [this](const SpanProcessorService::BatchPtr& batch) {
      std::lock_guard lock(mutex_);
      spans_ += batch->spans.size();
    });
    decoderEnd_ = StartLoopThread("test-decode", [d = decoder_] { d->Run(); });
    ASSERT_TRUE(::Testing::WaitUntil([&] { return !decoder_->IsStopped(); }, 10s));
    auto intake = std::make_shared<BodyIntake>(
        pool_,
        [this](Scap::Format format, const std::vector<ReceivedDatagram>& pieces,
               const BodyIntake::Written& written) {
          if (keepCaptures_) {
            std::string body;
            for (const auto& piece : pieces) body.append(piece.buffer->data(), piece.length);
            std::lock_guard lock(mutex_);
            captured_.push_back({format, body, pieces.size()});
          }
          written();
        },
        decoder_);
    server_ = std::make_unique<OtlpGrpc::GrpcServer>("127.0.0.1", 0, intake, nullptr, bounds);
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    port_ = server_->GetPort();
  }
  void TearDown() override {
    server_.reset();
    if (decoder_) {
      decoder_->Stop();
      decoderEnd_.Wait();
    }
  }

  struct Captured {
    Scap::Format format;
    std::string body;
    std::size_t pieces;
  };
  std::vector<Captured> Captures() {
    std::lock_guard lock(mutex_);
    return captured_;
  }
  std::size_t Spans() {
    std::lock_guard lock(mutex_);
    return spans_;
  }

  // False: the capture keeps nothing (it runs on the door's thread).
  bool keepCaptures_ = true;
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<SpanProcessorService> decoder_;
  LoopEnd decoderEnd_;
  std::unique_ptr<OtlpGrpc::GrpcServer> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Captured> captured_;
  std::size_t spans_ = 0;
};

// A message of several records' worth, plain and gzipped: answered OK with
// an empty response, captured whole in pieces as OTLP/HTTP's protobuf
// bodies are, decoded; the pool gets every buffer back.
TEST_F(GrpcServerTest, ExportsAreCapturedInPiecesDecodedAndAnswered) {
  Make(64);
  const std::string message = Request(200);
  ASSERT_GT(message.size(), 3u * 65535);
  for (const bool gzip : {false, true}) {
    const Reply reply = Call(port_, message, gzip);
    EXPECT_TRUE(reply.status.ok()) << gzip << ": " << reply.status.error_message();
    EXPECT_EQ(reply.message, "");  // an empty ExportTraceServiceResponse
    const auto captures = Captures();
    ASSERT_FALSE(captures.empty());
    EXPECT_EQ(captures.back().format, Scap::Format::kOtlpProtobuf);
    EXPECT_EQ(captures.back().pieces, (message.size() + 65534) / 65535);
    EXPECT_TRUE(captures.back().body == message);
  }
  EXPECT_EQ(Spans(), 400u);
  EXPECT_TRUE(::Testing::WaitUntil([&] { return pool_->GetStats().available == 64; }, 10s));
  const auto& counters = server_->GetCounters();
  EXPECT_EQ(counters.Counted(OtlpGrpc::Result::kAccepted), 2u);
  EXPECT_EQ(counters.spansAccepted.load(), 400u);
}

// Spans refused one by one: the partial success the HTTP door answers for
// the same bytes (the same encoder), the rest decoded.
TEST_F(GrpcServerTest, RefusedSpansAreAPartialSuccess) {
  Make(16);
  pylo::otlp::v1::ExportTraceServiceRequest request;
  request.ParseFromString(Request(3));
  request.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(1)->set_trace_id("\1");
  const Reply reply = Call(port_, request.SerializeAsString());
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  pylo::otlp::v1::ExportTraceServiceResponse response;
  ASSERT_TRUE(response.ParseFromString(reply.message));
  EXPECT_EQ(response.partial_success().rejected_spans(), 1);
  EXPECT_NE(response.partial_success().error_message(), "");
  EXPECT_EQ(reply.message, Otlp::EncodeResponse(Otlp::Encoding::kProtobuf, 1,
                                                response.partial_success().error_message()));
  EXPECT_EQ(Spans(), 2u);
  EXPECT_EQ(server_->GetCounters().spansRefused.load(), 1u);
}

// Each refusal with its status code and message, counted once under its own
// result, the message over 4 MiB (inflated or not) too.
TEST_F(GrpcServerTest, RefusalsSayWhy) {
  Make(8);  // OTLP may hold 4 buffers: a message of 5 records' worth never fits
  struct Case {
    const char* name;
    std::string message;
    bool gzip;
    std::string method;
    grpc::StatusCode code;
    std::string inMessage;
    std::optional<OtlpGrpc::Result> result;
  };
  using enum OtlpGrpc::Result;
  const std::string method(OtlpGrpc::kExportMethod);
  const Case cases[] = {
      {"not protobuf", "\x0a\x05zz", false, method, grpc::StatusCode::INVALID_ARGUMENT, "",
       kInvalidArgument},
      {"over the pool's share", Request(300), false, method, grpc::StatusCode::RESOURCE_EXHAUSTED,
       "share", kTooLarge},
      {"other method", "", false, "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
       grpc::StatusCode::UNIMPLEMENTED, "TraceService/Export only", kUnimplemented},
      {"over 4 MiB", std::string((4 << 20) + 1, ' '), false, method,
       grpc::StatusCode::RESOURCE_EXHAUSTED, "over the bound of 4194304 bytes", kTooLarge},
      {"over 4 MiB inflated", std::string((4 << 20) + 1, ' '), true, method,
       grpc::StatusCode::RESOURCE_EXHAUSTED, "inflates past the bound", kTooLarge},
  };
  const auto& counters = server_->GetCounters();
  for (const auto& c : cases) {
    std::array<std::uint64_t, OtlpGrpc::Counters::kResultCount> before{};
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = counters.byResult[i].load();
    const Reply reply = Call(port_, c.message, c.gzip, c.method);
    EXPECT_EQ(reply.status.error_code(), c.code) << c.name << ": " << reply.status.error_message();
    EXPECT_NE(reply.status.error_message().find(c.inMessage), std::string::npos)
        << c.name << ": " << reply.status.error_message();
    for (std::size_t i = 0; i < before.size(); ++i) {
      const bool counted = c.result && static_cast<std::size_t>(*c.result) == i;
      EXPECT_EQ(counters.byResult[i].load() - before[i], counted ? 1u : 0u)
          << c.name << ": " << OtlpGrpc::kResultNames[i];
    }
    if (c.result) {
      EXPECT_EQ(OtlpGrpc::kResultCodes[static_cast<std::size_t>(*c.result)], c.code) << c.name;
    }
  }
  // Only the message that reached the decoder was captured.
  EXPECT_EQ(Captures().size(), 1u);
  EXPECT_EQ(Spans(), 0u);
}

// With the pool lent out, the intake is full: UNAVAILABLE with a RetryInfo
// of one second in the status details, nothing captured; once buffers come
// back, the same message is taken.
TEST_F(GrpcServerTest, AFullIntakeAsksForARetry) {
  Make(8);
  std::vector<BufferPool::MutableBuffer> held;
  while (auto buffer = pool_->GetBuffer()) held.push_back(std::move(buffer));
  const Reply full = Call(port_, Request(1));
  EXPECT_EQ(full.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(full.status.error_details(),
            Otlp::EncodeStatus(Otlp::Encoding::kProtobuf, 14, full.status.error_message(), 1s));
  EXPECT_NE(full.status.error_details().find("type.googleapis.com/google.rpc.RetryInfo"),
            std::string::npos);
  EXPECT_TRUE(Captures().empty());
  const auto& counters = server_->GetCounters();
  EXPECT_EQ(counters.Counted(OtlpGrpc::Result::kIntakeFull), 1u);
  EXPECT_EQ(pool_->GetDropped(), 0u);
  held.clear();
  EXPECT_TRUE(Call(port_, Request(1)).status.ok());
  EXPECT_EQ(Captures().size(), 1u);
  EXPECT_EQ(counters.Counted(OtlpGrpc::Result::kAccepted), 1u);
}

// Many calls on one connection, as an exporter makes them: the control
// frames its client sends along with them (WINDOW_UPDATE, PING) are not a
// flood.
TEST_F(GrpcServerTest, ManyCallsOnOneConnectionAreNoFlood) {
  Make(64, {.controlBurst = 20, .controlRate = 1});
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  const std::string message = Request(20);
  for (int i = 0; i < 300; ++i) {
    const grpc::Status status = Export(stub, message);
    ASSERT_TRUE(status.ok()) << i << ": " << status.error_message();
  }
  EXPECT_EQ(server_->GetCounters().Counted(OtlpGrpc::Result::kAccepted), 300u);
  EXPECT_EQ(server_->GetCounters().Counted(OtlpGrpc::Result::kFlood), 0u);
}

#ifdef PYLO_ALLOCATION_HOOKS
// Allocations of at least a kept body's size (64 KiB) made on the door's
// thread while counting is set, seen through the sanitizers' allocator hooks.
std::atomic<bool> counting{false};
std::atomic<int> doorAllocations{0};

void OnAllocation(const volatile void*, std::size_t size) {
  if (size < (64 << 10) || !counting.load(std::memory_order_relaxed)) return;
  char name[16] = {};
  if (::prctl(PR_GET_NAME, name) == 0 && std::string_view(name) == "pylo-otlp-grpc") {
    doorAllocations.fetch_add(1, std::memory_order_relaxed);
  }
}
void OnFree(const volatile void*) {}
#endif

// A connection's exports in a steady stream, plain and gzipped, read (and
// inflate) their messages into memory kept from the earlier ones: the
// door's thread makes no message-sized allocation for them, where a fresh
// one is a mapping faulted in page by page and unmapped again.
TEST_F(GrpcServerTest, SteadyExportsReuseTheirMessageMemory) {
#ifndef PYLO_ALLOCATION_HOOKS
  GTEST_SKIP() << "counts allocations through the sanitizers' hooks";
#else
  ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(&OnAllocation, &OnFree), 0);
  keepCaptures_ = false;
  Make(64);
  const std::string message = Request(180);  // about 190 KB
  for (const bool gzip : {false, true}) {
    grpc::ChannelArguments arguments;
    if (gzip) arguments.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
    grpc::GenericStub stub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), arguments));
    // The kept strings grow to the message's size first.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Export(stub, message).ok()) << gzip;
    doorAllocations = 0;
    counting = true;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(Export(stub, message).ok()) << gzip;
    counting = false;
    EXPECT_EQ(doorAllocations.load(), 0) << (gzip ? "gzip" : "plain");
  }
  EXPECT_EQ(server_->GetCounters().Counted(OtlpGrpc::Result::kAccepted), 30u);
#endif
}

// Calls that start and send nothing are cancelled at the exchange deadline,
// and an export on its own connection is answered while they wait.
TEST_F(GrpcServerTest, IdleCallsEndAtTheExchangeDeadline) {
  Make(16, {.exchangeDeadline = 300ms});
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  constexpr int kIdle = 50;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> calls;
  std::vector<grpc::Status> statuses(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    // Far past the server's deadline: a call the server leaves open fails
    // the test with DEADLINE_EXCEEDED instead of hanging it.
    contexts.back()->set_deadline(std::chrono::system_clock::now() + 20s);
    calls.push_back(
        stub.PrepareCall(contexts.back().get(), std::string(OtlpGrpc::kExportMethod), &queue));
    calls.back()->StartCall(reinterpret_cast<void*>(static_cast<std::intptr_t>(2 * i)));
  }
  EXPECT_TRUE(Call(port_, Request(1)).status.ok());
  for (int i = 0; i < kIdle; ++i) {
    calls[i]->Finish(&statuses[i], reinterpret_cast<void*>(static_cast<std::intptr_t>(2 * i + 1)));
  }
  int finished = 0;
  void* tag = nullptr;
  bool ok = false;
  while (finished < kIdle && queue.Next(&tag, &ok)) {
    if (reinterpret_cast<std::intptr_t>(tag) % 2 == 1) ++finished;
  }
  for (const auto& status : statuses) EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_EQ(server_->GetCounters().Counted(OtlpGrpc::Result::kAccepted), 1u);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

// Reads what fd brings until the server closes it: true on that end of
// file, false when the read bound (10 s) passes first.
bool ReadsToClose(int fd) {
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// At the cap, a connection that sent the preface and no call gives way to
// a newcomer before an exporter between its exports: a call, not the
// preface, makes a connection a client's.
TEST_F(GrpcServerTest, AtTheCapAPrefaceAloneGivesWayBeforeAnExporter) {
  Make(16, {.maxConnections = 2});
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  ASSERT_TRUE(Export(stub, Request(1)).ok());
  const int preface = ConnectTo(port_);
  ASSERT_GE(preface, 0);
  const std::string hello =
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
  ASSERT_EQ(::send(preface, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  // Past the door's fresh grace of 250 ms, a wall-clock bound of its own.
  std::this_thread::sleep_for(300ms);
  const int newcomer = ConnectTo(port_);
  ASSERT_GE(newcomer, 0);
  EXPECT_TRUE(ReadsToClose(preface));
  // Counted as its place is freed, just after its socket closed.
  EXPECT_TRUE(Testing::WaitUntil([&] { return server_->GetTally().room.load() == 1; }, 10s));
  EXPECT_TRUE(Export(stub, Request(1)).ok());
  EXPECT_EQ(server_->GetTally().room.load(), 1u);
  ::close(preface);
  ::close(newcomer);
}

// An exporter idle past the idle limit is sent away with a GOAWAY that
// fails nothing: its next export connects again and is answered.
TEST_F(GrpcServerTest, AnIdleExporterIsSentAwayAndItsNextExportSucceeds) {
  Make(16, {.idleLimit = 200ms});
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  ASSERT_TRUE(Export(stub, Request(1)).ok());
  ASSERT_TRUE(Testing::WaitUntil([&] { return server_->GetTally().idle.load() == 1; }, 10s));
  ASSERT_TRUE(Testing::WaitUntil([&] { return server_->Connections() == 0; }, 10s));
  EXPECT_TRUE(Export(stub, Request(1)).ok());
  EXPECT_EQ(server_->GetCounters().Counted(OtlpGrpc::Result::kAccepted), 2u);
}

// google.rpc.Status{code, message, details: [Any{RetryInfo{retry_delay}}]},
// byte for byte; without a delay, no details.
TEST(GrpcStatusDetails, EncodesRetryInfo) {
  EXPECT_EQ(Otlp::EncodeStatus(Otlp::Encoding::kProtobuf, 14, "full", 1s),
            std::string("\x08\x0e\x12\x04"
                        "full"
                        "\x1a\x30\x0a\x28"
                        "type.googleapis.com/google.rpc.RetryInfo"
                        "\x12\x04\x0a\x02\x08\x01",
                        58));
  EXPECT_EQ(Otlp::EncodeStatus(Otlp::Encoding::kProtobuf, 3, "", 0s), std::string("\x08\x03", 2));
}

// A port another listener holds is refused (no silent sharing of the port).
TEST(GrpcServerStart, APortInUseIsRefused) {
  auto intake = std::make_shared<BodyIntake>(std::make_shared<BufferPool>(4), nullptr, nullptr);
  OtlpGrpc::GrpcServer first("127.0.0.1", 0, intake);
  ASSERT_TRUE(first.Listen());
  OtlpGrpc::GrpcServer second("127.0.0.1", first.GetPort(), intake);
  EXPECT_FALSE(second.Listen());
}

// A stop after messages over 4 MiB ends within seconds. Several rounds.
TEST(GrpcServerStop, IsBoundedAfterOversizedMessages) {
  auto intake = std::make_shared<BodyIntake>(std::make_shared<BufferPool>(4), nullptr, nullptr);
  for (int round = 0; round < 4; ++round) {
    OtlpGrpc::GrpcServer server("127.0.0.1", 0, intake);
    ASSERT_TRUE(server.Listen());
    server.Start();
    EXPECT_EQ(Call(server.GetPort(), std::string(5 << 20, ' ')).status.error_code(),
              grpc::StatusCode::RESOURCE_EXHAUSTED);
    const auto start = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "round " << round;
  }
}

// The door's state on /health: disabled with port 0; down, with the fault
// of the address it cannot bind, when another listener holds the port.
TEST(GrpcDoorState, SaysWhyItDoesNotListen) {
  auto intake = std::make_shared<BodyIntake>(std::make_shared<BufferPool>(4), nullptr, nullptr);
  OtlpGrpc::GrpcDoor off(ListenSettings{"127.0.0.1", 0}, intake);
  off.Open();
  off.Start();
  EXPECT_EQ(off.GetStates().at(0)->GetStatus(), Sorn::DoorState::Status::kDisabled);
  EXPECT_EQ(off.GetCounters(), nullptr);

  OtlpGrpc::GrpcServer holder("127.0.0.1", 0, intake);
  ASSERT_TRUE(holder.Listen());
  const auto port = holder.GetPort();
  OtlpGrpc::GrpcDoor taken(ListenSettings{"127.0.0.1", port}, intake);
  taken.Open();
  taken.Start();
  const auto& state = *taken.GetStates().at(0);
  EXPECT_EQ(state.Name(), "otlp grpc");
  EXPECT_EQ(state.GetStatus(), Sorn::DoorState::Status::kDown);
  EXPECT_EQ(state.GetReason(),
            "IPv4 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  taken.Stop();
}

// grpc-timeout: digits (at most 8) and a unit; anything else is malformed.
TEST(GrpcWire, ParsesTimeouts) {
  using OtlpGrpc::ParseTimeout;
  EXPECT_EQ(ParseTimeout("1S"), 1s);
  EXPECT_EQ(ParseTimeout("250m"), 250ms);
  EXPECT_EQ(ParseTimeout("7u"), 7us);
  EXPECT_EQ(ParseTimeout("9n"), 9ns);
  EXPECT_EQ(ParseTimeout("2M"), 2min);
  EXPECT_EQ(ParseTimeout("99999999H"), std::chrono::nanoseconds::max());  // the longest
  for (const char* bad : {"", "S", "1", "1s", "-1S", "123456789S", "1.5S", " 1S"}) {
    EXPECT_FALSE(ParseTimeout(bad)) << bad;
  }
  EXPECT_EQ(OtlpGrpc::PercentEncode("a%b\n\xc3\xa9 ok"), "a%25b%0A%C3%A9 ok");
}

}  // namespace
}  // namespace GrpcServerCases
