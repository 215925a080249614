/*
 * Drives the Zipkin listener over real sockets and checks what a request leaves behind: the
 * answer, the captured body, the decoded spans and the counters. Send writes a request by hand and
 * reads until the server closes. The fixture joins buffer pool, decoder thread, intake and server,
 * and its callbacks fill two lists. A 202 comes only after capture and decoding, so the test reads
 * the lists straight after the last answer, without polling.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/runtime/LoopThread.h"
#include "door/BodyServer.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/support/Gzip.h"
#include "tests/support/WaitUntil.h"
#include "zipkin/detail/ZipkinProtocol.h"

namespace ZipkinCases {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// A failed connection leaves status at 0, which no test expects, so it shows as a failed status
// check. Lines in headers must each end with CRLF, because Content-Length is appended right behind
// them.
Answer Send(std::uint16_t port, const std::string& start, const std::string& headers,
            const std::string& body) {
  Answer answer;
  const int fd = HttpTest::Connect(port);
  if (fd < 0) return answer;
  HttpTest::SendAll(fd, start + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The end of the answer is found without parsing its length: the Connection: close sent above
  // makes the server end the connection.
  const auto received = HttpTest::ReadToClose(fd);
  ::close(fd);
  const auto end = received.bytes.find("\r\n\r\n");
  answer.head = received.bytes.substr(0, end);
  if (end != std::string::npos) answer.body = received.bytes.substr(end + 4);
  // In "HTTP/1.1 202 Accepted" the version and the space fill indexes 0 to 8, so the code is the
  // three characters from 9. A shorter head keeps status 0.
  if (answer.head.size() > 12) answer.status = std::stoi(answer.head.substr(9, 3));
  return answer;
}

// The door's server over a pool of its own, capturing into a list, decoding on a
// span processor of its own whose spans are kept as "service/operation".
class ZipkinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = std::make_shared<BufferPool>(8);
    decoder_ = std::make_shared<SpanProcessorService>();
    decoder_->AddHandler(this, [this](const SpanProcessorService::BatchPtr& batch) {
      std::lock_guard lock(mutex_);
      for (const auto& span : batch->spans) {
        spans_.push_back(batch->process.serviceName + "/" + span.operationName);
      }
    });
    decoderEnd_ = StartLoopThread("test-decode", [d = decoder_] { d->Run(); });
    ASSERT_TRUE(::Testing::WaitUntil([&] { return !decoder_->IsStopped(); }, 10s));
    auto intake = std::make_shared<BodyIntake>(
        pool_,
        [this](Scap::Format format, const std::vector<ReceivedDatagram>& pieces,
               const BodyIntake::Written& written) {
          std::string body;
          for (const auto& piece : pieces) body.append(piece.buffer->data(), piece.length);
          {
            std::lock_guard lock(mutex_);
            captured_.emplace_back(format, body);
          }
          // Called outside the lock's block, so that whatever written() sets off can take mutex_
          // without a deadlock.
          written();
        },
        decoder_);
    // Port 0 lets the system choose a free port, which is known only after Listen; hence GetPort
    // below.
    server_ = std::make_unique<BodyServer>(Zipkin::ServerNames(), ListenSettings{"127.0.0.1", 0},
                                           std::move(intake),
                                           std::make_shared<Zipkin::ZipkinProtocol>(counters_));
    ASSERT_TRUE(server_->Listen());
    server_->Start();
    port_ = server_->GetPort();
  }
  void TearDown() override {
    // The server goes first, so no new bodies come in; then the decoder's thread is stopped and
    // waited for, since its handler writes to members of this fixture.
    server_.reset();
    decoder_->Stop();
    decoderEnd_.Wait();
  }

  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<SpanProcessorService> decoder_;
  LoopEnd decoderEnd_;
  std::shared_ptr<Zipkin::Counters> counters_ = std::make_shared<Zipkin::Counters>();
  std::unique_ptr<BodyServer> server_;
  std::uint16_t port_ = 0;
  // Guards captured_ and spans_, which the callbacks fill while the test's thread waits for
  // answers.
  std::mutex mutex_;
  std::vector<std::pair<Scap::Format, std::string>> captured_;
  std::vector<std::string> spans_;
};

constexpr const char* kTwoServices =
    R"([{"traceId":"86154a4ba6e91385","id":"4d1e00c0db9010db","name":"get /",)"
    R"("localEndpoint":{"serviceName":"frontend"},"timestamp":1,"duration":2},)"
    R"({"traceId":"86154a4ba6e91385","parentId":"4d1e00c0db9010db","id":"5e1e00c0db9010db",)"
    R"("name":"query","localEndpoint":{"serviceName":"db"}},)"
    R"({"traceId":"zz","id":"1"}])";

// Gzip or not, with the type clients send or none: captured as sent (after
// gzip) in the Zipkin format, decoded per local service, answered 202; the
// span with a bad trace id is refused alone.
TEST_F(ZipkinTest, SpanListsAreCapturedDecodedAndAccepted) {
  const Answer plain =
      Send(port_, "POST /api/v2/spans", "Content-Type: application/json\r\n", kTwoServices);
  EXPECT_EQ(plain.status, 202) << plain.head;
  const Answer gzip =
      Send(port_, "POST /api/v2/spans", "Content-Encoding: gzip\r\n", Testing::Gzip(kTwoServices));
  EXPECT_EQ(gzip.status, 202) << gzip.head;
  // protobuf: a ListOfSpans of one span (trace id 1, id 2, local service
  // "p", name "q").
  const std::string proto = std::string("\x0a\x1c", 2) + "\x0a\x08" + std::string(7, '\0') +
                            "\x01\x1a\x08" + std::string(7, '\0') +
                            "\x02\x2a\x01q\x42\x03\x0a\x01p";
  const Answer binary =
      Send(port_, "POST /api/v2/spans", "Content-Type: application/x-protobuf\r\n", proto);
  EXPECT_EQ(binary.status, 202) << binary.head << binary.body;
  std::lock_guard lock(mutex_);
  ASSERT_EQ(captured_.size(), 3u);
  EXPECT_EQ(captured_.back().first, Scap::Format::kZipkinProtobuf);
  EXPECT_EQ(spans_.back(), "p/q");
  // The protobuf request came last, so its entries are taken off the ends, leaving the two JSON
  // posts to be compared alike.
  captured_.pop_back();
  spans_.pop_back();
  for (const auto& [format, body] : captured_) {
    EXPECT_EQ(format, Scap::Format::kZipkinJson);
    EXPECT_EQ(body, kTwoServices);
  }
  EXPECT_EQ(spans_,
            (std::vector<std::string>{"frontend/get /", "db/query", "frontend/get /", "db/query"}));
  const auto& counters = *counters_;
  EXPECT_EQ(counters.Counted(Zipkin::Result::kAccepted), 3u);
  // Each JSON post holds two good spans and one with the trace id "zz": 2 + 2, and 1 from
  // protobuf, make 5 accepted, and 1 + 1 make 2 refused.
  EXPECT_EQ(counters.spansAccepted.load(), 5u);
  EXPECT_EQ(counters.spansRefused.load(), 2u);
}

TEST_F(ZipkinTest, RefusalsSayWhy) {
  struct Case {
    const char* name;
    std::string start;
    std::string headers;
    std::string body;
    int status;
    std::string inBody;
    Zipkin::Result result;
  };
  using enum Zipkin::Result;
  // The wrong-typed duration refuses the whole request, unlike the bad trace id above, which costs
  // one span. The bomb is 5 << 20 = 5,242,880 spaces, small once compressed, so its 413 has to
  // come from the inflated size.
  const Case cases[] = {
      {"not JSON", "POST /api/v2/spans", "", "[{", 400, "not JSON", kBadRequest},
      {"not a list", "POST /api/v2/spans", "", "{}", 400, "not a list", kBadRequest},
      {"a field of the wrong type", "POST /api/v2/spans", "",
       R"([{"traceId":"1","id":"1","duration":"5"}])", 400, "Span 0 has a duration", kBadRequest},
      {"not gzip", "POST /api/v2/spans", "Content-Encoding: gzip\r\n", "[]", 400, "not valid gzip",
       kBadRequest},
      {"gzip bomb", "POST /api/v2/spans", "Content-Encoding: gzip\r\n",
       Testing::Gzip(std::string(5 << 20, ' ')), 413, "larger than", kTooLarge},
      {"v1", "POST /api/v1/spans", "", "[]", 404, "Zipkin v2 only", kNotFound},
      {"GET", "GET /api/v2/spans", "", "", 405, "POST", kMethodNotAllowed},
      {"thrift", "POST /api/v2/spans", "Content-Type: application/x-thrift\r\n", "x", 415,
       "application/json", kUnsupportedMediaType},
  };
  for (const Case& c : cases) {
    // Several cases share a result, so the increase is checked, not the total. The protocol counts
    // before it returns the answer, so the new value is there once Send is back.
    const auto before = counters_->Counted(c.result);
    const Answer answer = Send(port_, c.start, c.headers, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.head;
    EXPECT_NE(answer.body.find(c.inBody), std::string::npos) << c.name << ": " << answer.body;
    EXPECT_EQ(counters_->Counted(c.result), before + 1) << c.name;
  }
}

}  // namespace
}  // namespace ZipkinCases
