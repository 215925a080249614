/*
 * Runs an HTTP server on a loopback port and posts batches of spans to it over raw sockets, then
 * checks what comes out at each stage. A request goes from the helper through the server into the
 * intake, which passes the body to a capture callback and to a span processor on its own thread.
 * The callback and the processor's handler append to lists in the fixture under one mutex, and the
 * tests read copies of them. The processor must be running before the first request, and must
 * outlast the server on the way down. One test follows accepted bodies in several encodings, the
 * other walks a table of refusals.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/runtime/LoopThread.h"
#include "door/BodyServer.h"
#include "jaeger_http/JaegerHttpProtocol.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/Gzip.h"
#include "tests/support/WaitUntil.h"

namespace JaegerHttpCases {
namespace {

using namespace std::chrono_literals;
using JaegerHttp::Result;
using Testing::Gzip;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Opens a connection for each request and returns status 0 with empty strings if it can't connect.
// Every header in the headers argument must end in CRLF, because Content-Length is appended
// straight after it.
Answer Send(std::uint16_t port, const std::string& line, const std::string& headers,
            const std::string& body) {
  Answer answer;
  const int fd = HttpTest::Connect(port);
  if (fd < 0) return answer;
  // Connection: close matters here: the reply is read until the peer closes, with no parsing of
  // its length.
  HttpTest::SendAll(fd, line + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto received = HttpTest::ReadToClose(fd);
  ::close(fd);
  const auto end = received.bytes.find("\r\n\r\n");
  // Without a blank line in the reply, find gives npos, so the whole reply becomes the head and
  // the body stays empty.
  answer.head = received.bytes.substr(0, end);
  if (end != std::string::npos) answer.body = received.bytes.substr(end + 4);
  // In "HTTP/1.1 202 ..." the version and its space fill offsets 0 to 8, so the three digits start
  // at 9. The size check keeps a truncated reply at status 0 instead of letting substr or stoi
  // throw.
  if (answer.head.size() > 12) answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

// The door's server over a pool of `poolSize`, capturing into a list,
// decoding on a span processor of its own that counts the spans it hands on.
class JaegerHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_shared<BufferPool>(64);
    decoder_ = std::make_shared<SpanProcessorService>();
    // The handler runs while the test thread may be reading, hence the lock; the batch is copied
    // so the list doesn't depend on the processor's own object.
    decoder_->AddHandler(this, [this](const SpanProcessorService::BatchPtr& batch) {
      std::lock_guard lock(mutex_);
      batches_.push_back(*batch);
    });
    // The lambda holds its own shared_ptr, so the processor lives as long as the loop that runs
    // it.
    decoderEnd_ = StartLoopThread("test-decode", [d = decoder_] { d->Run(); });
    // A processor whose loop hasn't started still counts as stopped and would refuse bodies, so no
    // request may be sent before this.
    ASSERT_TRUE(::Testing::WaitUntil([&] { return !decoder_->IsStopped(); }, 10s));
    auto intake = std::make_shared<BodyIntake>(
        pool_,
        [this](Scap::Format format, const std::vector<ReceivedDatagram>& pieces,
               const BodyIntake::Written& written) {
          // A body can span several pool buffers; joining them in order, each by its own length,
          // gives back the bytes as posted.
          std::string body;
          for (const auto& piece : pieces) body.append(piece.buffer->data(), piece.length);
          {
            // The inner scope releases the mutex before written() runs, so nothing that call sets
            // off meets it locked.
            std::lock_guard lock(mutex_);
            captured_.emplace_back(format, body);
          }
          written();
        },
        decoder_);
    // Port 0 lets the system pick a free port, which the tests then read with GetPort, so parallel
    // runs don't collide.
    server_ = std::make_unique<BodyServer>(
        JaegerHttp::ServerNames(), ListenSettings{"127.0.0.1", 0}, std::move(intake),
        std::make_shared<JaegerHttp::JaegerHttpProtocol>(counters_));
    ASSERT_TRUE(server_->Listen());
    server_->Start();
  }
  void TearDown() override {
    // The order matters: the server goes first so no new body reaches the processor, then the
    // processor is stopped and its thread awaited. Its handler uses this fixture's mutex and list,
    // which must not be destroyed while it can still run.
    server_.reset();
    decoder_->Stop();
    decoderEnd_.Wait();
  }

  Answer Post(const std::string& type, const std::string& body, const std::string& extra = "") {
    return Send(server_->GetPort(), "POST /api/traces", "Content-Type: " + type + "\r\n" + extra,
                body);
  }

  std::vector<std::pair<Scap::Format, std::string>> Captures() {
    std::lock_guard lock(mutex_);
    return captured_;
  }
  std::vector<jaegertracing::thrift::Batch> Batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  // Shared with the protocol object, so the tests read the very counters the server updates.
  std::shared_ptr<JaegerHttp::Counters> counters_ = std::make_shared<JaegerHttp::Counters>();
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<SpanProcessorService> decoder_;
  LoopEnd decoderEnd_;
  std::unique_ptr<BodyServer> server_;
  std::mutex mutex_;
  std::vector<std::pair<Scap::Format, std::string>> captured_;
  std::vector<jaegertracing::thrift::Batch> batches_;
};

// A batch in each media type a client sends, plain and gzip: 202 with no
// body once captured as it came (inflated) and decoded, the spans handed on
// field by field and counted.
TEST_F(JaegerHttpTest, BatchesAreCapturedDecodedAndAnswered202) {
  const auto batch = AgentDatagram::FullBatch(3);
  const std::string body = AgentDatagram::BatchBody(batch);
  const Answer plain = Post("application/x-thrift", body);
  EXPECT_EQ(plain.status, 202) << plain.head;
  EXPECT_EQ(plain.body, "");
  const Answer typed = Post("application/vnd.apache.thrift.binary; charset=binary", body);
  EXPECT_EQ(typed.status, 202) << typed.head;
  const Answer gzip = Post("application/x-thrift", Gzip(body), "Content-Encoding: gzip\r\n");
  EXPECT_EQ(gzip.status, 202) << gzip.head;

  const auto captures = Captures();
  ASSERT_EQ(captures.size(), 3u);
  for (const auto& [format, bytes] : captures) {
    EXPECT_EQ(format, Scap::Format::kJaegerBatchBinary);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print the binary bodies.
    EXPECT_TRUE(bytes == body);
  }
  const auto batches = Batches();
  ASSERT_EQ(batches.size(), 3u);
  for (const auto& decoded : batches) EXPECT_EQ(decoded, batch);
  EXPECT_EQ(counters_->Counted(Result::kAccepted), 3u);
  // Three requests of three spans each make 9.
  EXPECT_EQ(counters_->spansAccepted.load(), 9u);
  // Buffers may come back after the answer has been sent, so this polls until all 64 are available
  // again.
  EXPECT_TRUE(::Testing::WaitUntil([&] { return pool_->GetStats().available == 64; }, 10s));
}

// Every refusal as Jaeger's collector words it, counted once under its own
// result and status; only a body that reached the decoder is captured, and
// none of a refused one's spans is handed on.
TEST_F(JaegerHttpTest, RefusalsSayWhy) {
  const std::string body = AgentDatagram::BatchBody(AgentDatagram::FullBatch(1));
  // One request with its expected outcome; inBody needs to be only a part of the answer's text.
  struct Case {
    const char* name;
    std::string line;
    std::string headers;
    std::string body;
    int status;
    std::string inBody;
    Result result;
  };
  using enum Result;
  const std::string thrift = "Content-Type: application/x-thrift\r\n";
  // Over the bounds of one batch: a span of 1,025 tags.
  auto crowded = AgentDatagram::FullBatch(1);
  // The generated setter also marks the optional tags field as present; assigning the member alone
  // could leave it out of the serialized batch.
  crowded.spans.front().__set_tags(std::vector(1025, AgentDatagram::StringTag("k", "v")));
  // Unsupported media types and encodings are expected as 400 here, not 415. The last case
  // compresses 5 MiB of spaces, so it is small on the wire and passes the limit only once
  // inflated.
  const Case cases[] = {
      {"an agent datagram", "POST /api/traces", thrift,
       AgentDatagram::EmitBatchBinary(AgentDatagram::FullBatch(1)), 400,
       "Unable to process request body: Thrift binary protocol: ", kBadRequest},
      {"bytes after the batch", "POST /api/traces", thrift, body + "!", 400,
       "1 bytes follow the batch", kBadRequest},
      {"over a bound", "POST /api/traces", thrift, AgentDatagram::BatchBody(crowded), 400,
       "Unable to process request body: more than 1024 tags in one span", kBadRequest},
      {"not gzip", "POST /api/traces", thrift + "Content-Encoding: gzip\r\n", body, 400,
       "not valid gzip", kBadRequest},
      {"JSON", "POST /api/traces", "Content-Type: application/json\r\n", "{}", 400,
       "Unsupported content type: application/json", kUnsupportedMediaType},
      {"no media type", "POST /api/traces", "", body, 400, "application/x-thrift",
       kUnsupportedMediaType},
      {"brotli", "POST /api/traces", thrift + "Content-Encoding: br\r\n", body, 400, "encoding",
       kUnsupportedMediaType},
      {"another path", "POST /api/spans", thrift, body, 404, "/api/traces", kNotFound},
      {"GET", "GET /api/traces", thrift, "", 405, "POST", kMethodNotAllowed},
      {"a gzip bomb", "POST /api/traces", thrift + "Content-Encoding: gzip\r\n",
       Gzip(std::string(5 << 20, ' ')), 413, "larger than", kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters keep adding up across cases, so each case compares against a snapshot taken
    // just before its request.
    std::array<std::uint64_t, JaegerHttp::Counters::kResultCount> before{};
    for (std::size_t i = 0; i < before.size(); ++i) before[i] = counters_->byResult[i].load();
    const Answer answer = Send(server_->GetPort(), c.line, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.head;
    EXPECT_NE(answer.body.find(c.inBody), std::string::npos) << answer.body;
    // The result's numeric value indexes the counters, the statuses and the names alike, so those
    // three must keep the enum's order.
    const auto at = static_cast<std::size_t>(c.result);
    EXPECT_EQ(JaegerHttp::kResultStatuses[at], c.status);
    for (std::size_t i = 0; i < before.size(); ++i) {
      // Checking every slot, not just the expected one, also catches a request counted twice or
      // under a second result.
      EXPECT_EQ(counters_->byResult[i].load() - before[i], i == at ? 1u : 0u)
          << JaegerHttp::kResultNames[i];
    }
  }
  // The three are the agent datagram, the batch with a trailing byte and the crowded span; the
  // other seven cases are refused before capture.
  EXPECT_EQ(Captures().size(), 3u);
  EXPECT_TRUE(Batches().empty());
  EXPECT_EQ(counters_->spansAccepted.load(), 0u);
}

}  // namespace
}  // namespace JaegerHttpCases
