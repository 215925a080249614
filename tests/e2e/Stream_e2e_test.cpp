// Sampling streams on the real service, with tokens and the stand-in proxy
// of tests/e2e/TokenE2e.h: spans arrive over UDP and the stream is read over
// one chunked HTTP response (tests/stats_api/StreamClient.h); the finished
// responses are read again by tests/sorn/http/HttpResponses.py.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace StreamTest;
using namespace std::chrono_literals;
using PyloE2e::Harness;
using PyloE2e::kApiPort;
using PyloE2e::kUnauthenticated;

class StreamE2e : public PyloE2e::TokenE2e {};

// At debug: a stream's creation and teardown are told there.
class StreamDebugE2e : public PyloE2e::TokenE2e {
 protected:
  void SetUp() override {
    nlohmann::json config = Config();
    config["fileLog"]["level"] = "debug";
    Start(config);
  }
};

// Without a token every stream operation is refused by the administrator
// authorisation; a streamed attach gets the error as its one result, with
// the "sorn-error" header, and its body ends.
TEST_F(StreamE2e, UnauthenticatedCallsAreRefused) {
  const std::vector<std::pair<std::string, json>> calls = {
      {"create", StreamCreate("q", 1)},
      {"get", ById("q")},
      {"delete", ById("q")},
  };
  for (const auto& [operation, input] : calls) {
    std::string header;
    const Answer a = Send(kApiPort, Request(kStream, operation, input), &header);
    EXPECT_EQ(a.error, kUnauthenticated) << operation << ": " << a.raw.dump();
    EXPECT_EQ(header, kUnauthenticated) << operation;
  }

  const int fd = Connect(kApiPort);
  ASSERT_GE(fd, 0);
  HttpTest::SendAll(fd, HttpTest::Post(Request(kStream, "attach", Attach("q", "me")).dump(),
                                       kStreamAccept + "Connection: close\r\n"));
  const HttpTest::Received r = HttpTest::ReadToClose(fd);
  ::close(fd);
  const json responses = HttpTest::Responses(r.bytes);
  ASSERT_EQ(responses.size(), 1u) << r.bytes;
  const json& response = responses[0];
  EXPECT_EQ(response["status"], 200);
  EXPECT_EQ(HttpTest::HeaderOf(response, "sorn-error"), kUnauthenticated);
  EXPECT_EQ(response["chunks"].back(), 0);
  const std::string body = response["body"];
  EXPECT_NE(body.find(kUnauthenticated), std::string::npos) << body;
}

// An administrator's stream over a query of every pair's invocations: the
// samples delivered on one chunked response count the spans sent over UDP;
// deleting the stream ends the response with Canceled and the last chunk.
TEST_F(StreamDebugE2e, AdministratorsStreamCountsUdpSpans) {
  const Answer created =
      Send(kApiPort, Request(kQueries, "create", QueryCreate({{kInvocations}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_FALSE(query.empty());
  const Answer stream = Send(kApiPort, Request(kStream, "create", StreamCreate(query, 1), Admin()));
  ASSERT_EQ(stream.error, "") << stream.raw.dump();

  const int fd = Connect(kApiPort);
  ASSERT_GE(fd, 0);
  HttpTest::SendAll(fd,
                    HttpTest::Post(Request(kStream, "attach", Attach(query, "e2e"), Admin()).dump(),
                                   kStreamAccept));
  ResponseReader reader(fd);
  ASSERT_TRUE(reader.ReadHead()) << reader.Raw();
  EXPECT_EQ(reader.Header("Content-Type"), "application/vnd.morvex.sorn.stream.json");
  EXPECT_EQ(reader.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(reader.Header("sorn-error"), "");

  ASSERT_TRUE(Harness::SendUdp(
      AgentDatagram::EmitBatch(AgentDatagram::BatchOf("web", {"get", "get", "put"}))));
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(AgentDatagram::BatchOf("db", {"get"}))));
  const std::map<std::string, double> expected{{"web/get", 2}, {"web/put", 1}, {"db/get", 1}};
  std::map<std::string, double> counted;
  while (counted != expected) {
    const auto frame = reader.NextFrame();
    ASSERT_TRUE(frame) << reader.Raw().substr(0, 2000);
    const Answer sample = ParseAnswer(*frame);
    ASSERT_EQ(sample.error, "") << *frame;
    EXPECT_EQ(sample.output["query"], query);
    counted = ::Testing::Invocations(sample.output);
  }

  const Answer deleted = Send(kApiPort, Request(kStream, "delete", ById(query), Admin()));
  ASSERT_EQ(deleted.error, "") << deleted.raw.dump();
  std::optional<Answer> last;
  while (const auto frame = reader.NextFrame()) last = ParseAnswer(*frame);
  ASSERT_TRUE(reader.Ended()) << reader.Raw().substr(0, 2000);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->error, kErrors + "canceled") << last->raw.dump();
  ::close(fd);
  const json responses = HttpTest::Responses(reader.Raw());
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["chunks"].back(), 0);
  for (const auto& ok : responses[0]["framesJson"]) EXPECT_TRUE(ok);
  EXPECT_TRUE(pylo_.WaitForLine("Delete the stream: SornStream(queryId=" + query));
}

// A delete's answer means the stream is gone: a create right after it
// always succeeds, and each delete finds the stream the create before made.
TEST_F(StreamE2e, CreateRightAfterDeleteAlwaysSucceeds) {
  const Answer created =
      Send(kApiPort, Request(kQueries, "create", QueryCreate({{kInvocations}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  const json create = Request(kStream, "create", StreamCreate(query, 1), Admin());
  const json remove = Request(kStream, "delete", ById(query), Admin());
  ASSERT_EQ(Send(kApiPort, create).error, "");
  constexpr int kCycles = 300;
  int failures = 0;
  for (int cycle = 0; cycle < kCycles && failures < 5; ++cycle) {
    const Answer deleted = Send(kApiPort, remove);
    const Answer again = Send(kApiPort, create);
    if (deleted.error != "" || again.error != "") {
      ++failures;
      ADD_FAILURE() << "cycle " << cycle << ": delete " << deleted.raw.dump() << ", create "
                    << again.raw.dump();
    }
  }
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(Send(kApiPort, remove).error, "");
  EXPECT_EQ(Send(kApiPort, remove).error, kErrors + "not_found");
}

// Stream create/delete cycles on one connection, as a script that polls
// would make them: the descriptors at the end are those before the first
// (the stream thread's timer machinery is made with the service, not with
// its first stream), and what a cycle writes to the log is at debug but for
// the rate-limited "is deleted." lines: a few lines in all, not two a cycle.
TEST_F(StreamE2e, CreateDeleteCyclesKeepDescriptorsAndLogBounded) {
  const Answer created =
      Send(kApiPort, Request(kQueries, "create", QueryCreate({{kInvocations}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  const std::string create =
      HttpTest::Post(Request(kStream, "create", StreamCreate(query, 1), Admin()).dump());
  const std::string remove =
      HttpTest::Post(Request(kStream, "delete", ById(query), Admin()).dump());
  const int fd = Connect(kApiPort);
  ASSERT_GE(fd, 0);
  const auto call = [fd](const std::string& request) {
    HttpTest::SendAll(fd, request);
    ResponseReader reader(fd);
    if (!reader.ReadHead()) return std::string("no head");
    const auto body = reader.WholeBody();
    return body ? ParseAnswer(*body).error : std::string("no body");
  };
  const auto descriptors = [pid = pylo_.Pid()] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
      ++count;
    }
    return count;
  };
  // Before the stream service's first call; the service's end of this
  // connection may come after (one of the two allowed).
  const std::size_t before = descriptors();
  const std::size_t linesBefore = pylo_.LineCount();
  constexpr int kCycles = 150;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    ASSERT_EQ(call(create), "") << cycle;
    ASSERT_EQ(call(remove), "") << cycle;
  }
  // The last teardown runs on the stream thread after its answer; the
  // connection stays open, as it was counted or not before.
  EXPECT_TRUE(::Testing::WaitUntil([&] { return descriptors() <= before + 2; }))
      << before << " -> " << descriptors();
  ::close(fd);
  std::size_t logged = 0;
  const auto lines = pylo_.Lines();
  for (std::size_t i = linesBefore; i < lines.size(); ++i) {
    logged += lines[i].find("sub=StreamService]") != std::string::npos ||
              lines[i].find("sub=SornStream") != std::string::npos;
  }
  // The rate-limited "is deleted." lines: 20 a minute.
  EXPECT_LE(logged, 21u);
}

}  // namespace
