#include "otlp/OtlpServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/decode/OtlpDecoder.h"
#include "collector/otlp/trace.pb.h"
#include "collector/runtime/LoopThread.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/Gzip.h"
#include "tests/support/WaitUntil.h"

namespace OtlpServerCases {
namespace {

using namespace std::chrono_literals;

using Testing::Gzip;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

Answer Post(std::uint16_t port, const std::string& type, const std::string& body,
            const std::string& extra = "") {
  Answer answer;
  const int fd = HttpTest::Connect(port);
  if (fd < 0) return answer;
  HttpTest::SendAll(
      fd, "POST /v1/traces HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: " + type +
              "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
  const auto received = HttpTest::ReadToClose(fd);
  ::close(fd);
  const auto end = received.bytes.find("\r\n\r\n");
  answer.head = received.bytes.substr(0, end);
  if (end != std::string::npos) answer.body = received.bytes.substr(end + 4);
  if (answer.head.size() > 12) answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

// One resource of n spans with a long attribute each: a body of n * ~1 KiB.
std::string Request(int spans) {
  pylo::otlp::v1::ExportTraceServiceRequest request;
  auto* resource = request.add_resource_spans();
  auto* name = resource->mutable_resource()->add_attributes();
  name->set_key("service.name");
  name->mutable_value()->set_string_value("svc");
  auto* scope = resource->add_scope_spans();
  for (int i = 0; i < spans; ++i) {
    auto* span = scope->add_spans();
    span->set_trace_id(std::string(15, '\1') + static_cast<char>(i % 250 + 1));
    span->set_span_id(std::string(7, '\0') + static_cast<char>(i % 250 + 1));
    span->set_name("op");
    auto* attribute = span->add_attributes();
    attribute->set_key("padding");
    attribute->mutable_value()->set_string_value(std::string(1000, 'p'));
  }
  return request.SerializeAsString();
}

// The server over a pool of `poolSize`, capturing into a list, decoding on
// a span processor of its own whose batches are kept.
class OtlpServerTest : public ::testing::Test {
 protected:
  void Make(std::uint16_t poolSize, bool decode = true,
            std::uint64_t bodyBudget = Otlp::OtlpServer::kBodyBudget) {
    pool_ = std::make_shared<BufferPool>(poolSize);
    if (decode) {
      decoder_ = std::make_shared<SpanProcessorService>();
      decoder_->AddHandler(this, [this](const SpanProcessorService::BatchPtr& batch) {
        std::lock_guard lock(mutex_);
        spans_ += batch->spans.size();
      });
      decoderEnd_ = StartLoopThread("test-decode", [d = decoder_] { d->Run(); });
      // Until its loop runs, the decoder refuses bodies as a stopping one does.
      ASSERT_TRUE(::Testing::WaitUntil([&] { return !decoder_->IsStopped(); }, 10s));
    }
    server_ = std::make_unique<Otlp::OtlpServer>(
        "127.0.0.1", 0,
        std::make_shared<BodyIntake>(
            pool_,
            [this](Scap::Format format, const std::vector<ReceivedDatagram>& pieces,
                   const BodyIntake::Written& written) {
              std::string body;
              for (const auto& piece : pieces) body.append(piece.buffer->data(), piece.length);
              {
                std::lock_guard lock(mutex_);
                captured_.push_back({format, body, pieces.size()});
              }
              written();
            },
            decoder_),
        nullptr, bodyBudget);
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

  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<SpanProcessorService> decoder_;
  LoopEnd decoderEnd_;
  std::unique_ptr<Otlp::OtlpServer> server_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Captured> captured_;
  std::size_t spans_ = 0;
};

// A body of several records' worth, gzipped: inflated, captured whole in
// pieces, decoded, answered 200 in protobuf; the pool gets every buffer back.
TEST_F(OtlpServerTest, BodiesAreInflatedCapturedInPiecesAndDecoded) {
  Make(64);
  const std::string body = Request(200);
  ASSERT_GT(body.size(), 3u * 65535);
  const Answer answer =
      Post(port_, "application/x-protobuf", Gzip(body), "Content-Encoding: gzip\r\n");
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_NE(answer.head.find("Content-Type: application/x-protobuf"), std::string::npos);
  EXPECT_EQ(answer.body, "");  // an empty ExportTraceServiceResponse
  const auto captures = Captures();
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].format, Scap::Format::kOtlpProtobuf);
  EXPECT_EQ(captures[0].pieces, (body.size() + 65534) / 65535);
  EXPECT_TRUE(captures[0].body == body);
  EXPECT_EQ(Spans(), 200u);
  EXPECT_TRUE(::Testing::WaitUntil([&] { return pool_->GetStats().available == 64; }, 10s));

  // JSON with a refused span: its partial success, in JSON.
  const Answer partial = Post(
      port_, "application/json; charset=utf-8",
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"01","spanId":"0000000000000001"}]}]}]})");
  EXPECT_EQ(partial.status, 200) << partial.head;
  EXPECT_NE(partial.body.find(R"("rejectedSpans":1)"), std::string::npos) << partial.body;
  EXPECT_EQ(Captures().back().format, Scap::Format::kOtlpJson);
  const auto& counters = server_->GetCounters();
  EXPECT_EQ(counters.Counted(Otlp::Result::kAccepted), 2u);
  EXPECT_EQ(counters.spansAccepted.load(), 200u);
  EXPECT_EQ(counters.spansRefused.load(), 1u);
}

TEST_F(OtlpServerTest, RefusalsSayWhy) {
  Make(8);  // OTLP may hold 4 buffers: a body of 5 records' worth never fits
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    std::string extra;
    int status;
    std::string inBody;
    Otlp::Result result;  // counted once, under its own status
  };
  using enum Otlp::Result;
  const Case cases[] = {
      {"not protobuf", "application/x-protobuf", "\x0a\x05zz", "", 400, "", kBadRequest},
      {"not JSON", "application/json", "{\"resourceSpans\":", "", 400, "not valid JSON",
       kBadRequest},
      {"not gzip", "application/json", "{}", "Content-Encoding: gzip\r\n", 400, "not valid gzip",
       kBadRequest},
      {"gzip bomb", "application/json", Gzip(std::string(5 << 20, ' ')),
       "Content-Encoding: gzip\r\n", 413, "larger than", kTooLarge},
      {"over the pool's share", "application/x-protobuf", Request(300), "", 413, "share",
       kTooLarge},
      {"text", "text/plain", "{}", "", 415, "", kUnsupportedMediaType},
      {"brotli", "application/json", "{}", "Content-Encoding: br\r\n", 415, "encoding",
       kUnsupportedMediaType},
  };
  const auto& counters = server_->GetCounters();
  for (const auto& c : cases) {
    std::array<std::uint64_t, Otlp::Counters::kResultCount> before{};
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = counters.byResult[i].load();
    const Answer answer = Post(port_, c.type, c.body, c.extra);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.head;
    EXPECT_NE(answer.body.find(c.inBody), std::string::npos) << c.name << ": " << answer.body;
    const auto at = static_cast<std::size_t>(c.result);
    EXPECT_EQ(Otlp::kResultStatuses[at], c.status) << c.name;
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(counters.byResult[i].load() - before[i], i == at ? 1u : 0u)
          << c.name << ": " << Otlp::kResultNames[i];
    }
  }
  // Only the two bodies that reached the decoder were captured.
  EXPECT_EQ(Captures().size(), 2u);
  EXPECT_EQ(Spans(), 0u);
}

// With the pool lent out, the intake is full: 503 with Retry-After, nothing
// captured; once buffers come back, the same body is taken.
TEST_F(OtlpServerTest, AFullIntakeAsksForARetry) {
  Make(8);
  std::vector<BufferPool::MutableBuffer> held;
  while (auto buffer = pool_->GetBuffer()) held.push_back(std::move(buffer));
  const Answer full = Post(port_, "application/json", "{}");
  EXPECT_EQ(full.status, 503) << full.head;
  EXPECT_NE(full.head.find("Retry-After: 1"), std::string::npos) << full.head;
  EXPECT_TRUE(Captures().empty());
  // Counted as OTLP's own refusal, not as a datagram the pool dropped.
  const auto& counters = server_->GetCounters();
  EXPECT_EQ(counters.Counted(Otlp::Result::kIntakeFull), 1u);
  EXPECT_EQ(pool_->GetDropped(), 0u);
  held.clear();
  EXPECT_EQ(Post(port_, "application/json", "{}").status, 200);
  EXPECT_EQ(Captures().size(), 1u);
  EXPECT_EQ(counters.Counted(Otlp::Result::kAccepted), 1u);
  EXPECT_EQ(counters.Counted(Otlp::Result::kIntakeFull), 1u);
}

// Bodies held one byte short of their end count against the body budget:
// as many are read as fit, the others wait unread and are answered 503 with
// Retry-After; a small request on another connection is answered at once
// meanwhile, and once the held bodies end (or go) the budget is free again.
TEST_F(OtlpServerTest, HeldBodiesStayWithinTheBudgetWhileOthersAreAnswered) {
  const std::string body = Request(250);  // ~256 KiB: wide
  ASSERT_GE(body.size(), 64u << 10);
  constexpr std::size_t kFit = 4;
  constexpr std::size_t kHeld = 16;
  Make(64, true, kFit * body.size());
  std::vector<int> held;
  for (std::size_t i = 0; i < kHeld; ++i) {
    const int fd = HttpTest::Connect(port_);
    ASSERT_GE(fd, 0);
    // Whatever the kernel takes of the body; the rest waits with the peer.
    const std::string request =
        "POST /v1/traces HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/x-protobuf\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() - 1);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::uint64_t most = 0;
  ASSERT_TRUE(::Testing::WaitUntil(
      [&] {
        most = std::max(most, server_->BodyBytes());
        return server_->BodyBytes() == kFit * body.size();
      },
      10s))
      << server_->BodyBytes();
  // A small exporter's request is never counted, so it never waits.
  const Answer small = Post(port_, "application/json", "{}");
  EXPECT_EQ(small.status, 200) << small.head;
  // A wide one waits its turn and is asked to retry.
  const Answer wide = Post(port_, "application/x-protobuf", body);
  EXPECT_EQ(wide.status, 503) << wide.head;
  EXPECT_NE(wide.head.find("Retry-After: 1"), std::string::npos) << wide.head;
  const auto& counters = server_->GetCounters();
  ASSERT_TRUE(::Testing::WaitUntil(
      [&] {
        most = std::max(most, server_->BodyBytes());
        return counters.Counted(Otlp::Result::kIntakeFull) == kHeld - kFit + 1;
      },
      10s))
      << counters.Counted(Otlp::Result::kIntakeFull);
  EXPECT_EQ(server_->BodyBytes(), kFit * body.size());
  EXPECT_EQ(server_->BodiesWaiting(), 0u);
  EXPECT_LE(most, kFit * body.size());
  // The held bodies end: answered, and the budget is free.
  for (const int fd : held) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    (void)::send(fd, body.data() + body.size() - 1, 1, MSG_NOSIGNAL);
  }
  ASSERT_TRUE(::Testing::WaitUntil(
      [&] { return counters.Counted(Otlp::Result::kAccepted) == 1 + kFit; }, 10s))
      << counters.Counted(Otlp::Result::kAccepted);
  for (const int fd : held) ::close(fd);
  ASSERT_TRUE(::Testing::WaitUntil([&] { return server_->BodyBytes() == 0; }, 10s));
  EXPECT_EQ(Post(port_, "application/x-protobuf", body).status, 200);
  EXPECT_EQ(server_->BodyBytes(), 0u);
}

// The decoder still holds a body when the listener goes (a stop while its
// spans are being handed on): the answer it gives and lets go of later
// touches nothing of the listener, whose connection closed with its loop.
TEST_F(OtlpServerTest, ABodyTheDecoderHoldsPastTheListenersEndTouchesNothingOfIt) {
  Make(8);
  // Shared with the handler, which the decoder may still run after this
  // body's end (until TearDown stops it): nothing it touches is on this stack.
  struct Gate {
    std::promise<void> reached;
    std::once_flag once;
  };
  const auto gate = std::make_shared<Gate>();
  auto reachedFuture = gate->reached.get_future();
  std::promise<void> go;
  decoder_->AddHandler(
      &go, [gate, going = go.get_future().share()](const SpanProcessorService::BatchPtr&) {
        std::call_once(gate->once, [&gate] { gate->reached.set_value(); });
        going.wait();
      });
  // The decoder goes on whatever happens below, so that the test ends.
  const std::unique_ptr<std::promise<void>, void (*)(std::promise<void>*)> release(
      &go, [](std::promise<void>* p) { p->set_value(); });
  const int fd = HttpTest::Connect(port_, false, 10);
  ASSERT_GE(fd, 0);
  const std::string body = Request(3);
  ASSERT_TRUE(HttpTest::SendAll(
      fd,
      "POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
      "Content-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_EQ(reachedFuture.wait_for(30s), std::future_status::ready);
  server_.reset();
  const auto received = HttpTest::ReadToClose(fd);
  ::close(fd);
  EXPECT_TRUE(received.closed) << "still open after the listener ended";
  EXPECT_EQ(received.bytes, "");
  // TearDown waits for the decoder's end: by then it has answered and let go.
}

// Peers that post gzip bodies one after another on every connection the
// listener allows, each body at a pace of its own (bytes per 50 ms, 0: all
// at once); a peer whose connection closes opens another and starts again.
class Posters {
 public:
  Posters(std::uint16_t port, std::size_t count, const std::string& body, std::size_t step)
      : port_(port), step_(step) {
    request_ =
        "POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
        "Content-Encoding: gzip\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    peers_.resize(count);
    answered_ = std::vector<std::atomic<std::size_t>>(count);
    thread_ = std::thread([this] { Run(); });
  }
  ~Posters() {
    stop_ = true;
    thread_.join();
    for (Peer& peer : peers_) {
      if (peer.fd >= 0) ::close(peer.fd);
    }
  }
  std::size_t Answers() const { return answers_; }
  std::size_t Opened() const { return opened_; }
  // The fewest answers any one poster has had.
  std::size_t FewestAnswers() const {
    std::size_t fewest = SIZE_MAX;
    for (const auto& one : answered_) fewest = std::min<std::size_t>(fewest, one);
    return fewest;
  }

 private:
  struct Peer {
    int fd = -1;
    std::size_t sent = 0;
  };
  void Open(Peer& peer) {
    if (peer.fd >= 0) ::close(peer.fd);
    peer.fd = HttpTest::Connect(port_);
    peer.sent = 0;
    if (peer.fd >= 0) {
      ::fcntl(peer.fd, F_SETFL, ::fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
      ++opened_;
    }
  }
  void Run() {
    for (Peer& peer : peers_) Open(peer);
    while (!stop_) {
      for (std::size_t i = 0; i < peers_.size(); ++i) {
        Peer& peer = peers_[i];
        if (peer.fd < 0) {
          Open(peer);
          continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          Open(peer);
          continue;
        }
        if (n > 0) {
          ++answers_;
          ++answered_[i];
          // The answer ends the request: the next one starts on a new connection.
          Open(peer);
          continue;
        }
        if (peer.sent < request_.size()) {
          const std::size_t want =
              std::min(step_ ? step_ : request_.size(), request_.size() - peer.sent);
          const ssize_t sent =
              ::send(peer.fd, request_.data() + peer.sent, want, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent > 0) peer.sent += static_cast<std::size_t>(sent);
        }
      }
      std::this_thread::sleep_for(step_ ? 50ms : 1ms);
    }
  }
  const std::uint16_t port_;
  const std::size_t step_;
  std::string request_;
  std::vector<Peer> peers_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answers_{0};
  std::atomic<std::size_t> opened_{0};
  std::vector<std::atomic<std::size_t>> answered_;
  std::thread thread_;
};

// 64 peers post small gzip bodies that inflate to the 4 MiB bound, each on a
// new connection after its answer, on every slot the listener has: whole and
// at once, or a few bytes at a time. A new exporter's export is answered
// (taken, or asked to come again) and its connection never closed for room;
// and every poster still gets answers. The release build answers it within
// half a second, the sanitizer build on a loaded machine within about 1.5 s;
// with the bodies inflated whole and in arrival order it waited 8 to 15 s
// (sanitizer build), or its connection was closed: kNewcomerBound lies
// between the two. ThreadSanitizer's build runs several times slower again
// (3.9 s seen at the end of a loaded run): its bound is wider.
TEST_F(OtlpServerTest, BusyPostersAtTheCapLeaveRoomForANewExport) {
#if defined(__SANITIZE_THREAD__)
  constexpr auto kNewcomerBound = 10s;
#else
  constexpr auto kNewcomerBound = 3s;
#endif
  Make(512);
  const std::string export_ = Gzip(Request(100));
  const std::string bomb = Gzip(std::string(4 << 20, 'x'));
  for (const std::size_t step : {std::size_t{0}, std::size_t{256}}) {
    SCOPED_TRACE(step == 0 ? "busy posters" : "slow posters");
    Posters posters(port_, Otlp::OtlpServer::kMaxConnections, bomb, step);
    ASSERT_TRUE(::Testing::WaitUntil(
        [&] { return posters.Opened() >= Otlp::OtlpServer::kMaxConnections; }, 10s));
    int taken = 0;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const Answer answer =
          Post(port_, "application/x-protobuf", export_, "Content-Encoding: gzip\r\n");
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(answer.status == 200 ||
                  (answer.status == 503 && answer.head.find("Retry-After: 1") != std::string::npos))
          << answer.head;
      taken += answer.status == 200;
      EXPECT_LT(took, kNewcomerBound)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    // Not only room for it: it is served while they post.
    EXPECT_GE(taken, 1);
    EXPECT_TRUE(::Testing::WaitUntil([&] { return posters.FewestAnswers() >= 1; }, 30s))
        << posters.FewestAnswers();
  }
  // What they inflated at once stayed within its bound (and a step past it).
  EXPECT_LE(server_->InflatingPeak(),
            Otlp::OtlpServer::kInflateBudget + Otlp::OtlpServer::kMaxBody / 2 + 1);
  EXPECT_TRUE(::Testing::WaitUntil([&] { return server_->InflatingBytes() == 0; }, 10s));
}

// A stop that comes before the thread runs its loop (a SIGTERM right after
// start) still ends the thread.
TEST(OtlpServerStop, AStopRightAfterTheStartEnds) {
  for (int i = 0; i < 20; ++i) {
    Otlp::OtlpServer server(
        "127.0.0.1", 0,
        std::make_shared<BodyIntake>(std::make_shared<BufferPool>(4), nullptr, nullptr));
    ASSERT_TRUE(server.Listen());
    server.Start();
    server.Stop();
  }
}

}  // namespace
}  // namespace OtlpServerCases
