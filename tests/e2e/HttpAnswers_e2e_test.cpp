// Clients that never read their answers, on the real service: 4,000
// (service, operation) pairs with 200-byte names, a query over three counters
// whose every answer is megabytes long, and connections with a small receive
// window that pipeline executes and never read. What an answer holds while
// it waits for its client is its bytes alone, so the service's resident
// memory stays near the answers' size while they hang on and falls back once
// they go.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/TaggedJson.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace StreamTest;
using PyloE2e::Harness;
using PyloE2e::kApiPort;

constexpr int kServices = 20;
constexpr int kOperations = 200;  // per service: 4,000 pairs

std::string Name(char kind, int i) {
  std::string name = std::string(1, kind) + std::to_string(i) + "-";
  return name + std::string(200 - name.size(), kind);
}

// The service's resident set in bytes (0 when it cannot be read).
uint64_t Rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class HttpAnswersE2e : public PyloE2e::TokenE2e {
 protected:
  void SetUp() override { Start(Config(), PyloE2e::kResidentMemoryEnv); }
};

TEST_F(HttpAnswersE2e, ClientsThatNeverReadKeepTheServiceMemoryBoundedDuringAndAfter) {
  for (int s = 0; s < kServices; ++s) {
    std::vector<std::string> operations;
    for (int o = 0; o < kOperations; ++o) operations.push_back(Name('o', o));
    ASSERT_TRUE(Harness::SendUdp(
        AgentDatagram::EmitBatch(AgentDatagram::BatchOf(Name('s', s), operations))));
  }
  const Answer created = Send(kApiPort, Request(kQueries, "create",
                                                QueryCreate({{kInvocations},
                                                             {"operation.errors.SERVICE.OPERATION"},
                                                             {"operation.time.SERVICE.OPERATION"}}),
                                                Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  const std::string execute =
      HttpTest::Post(Request(kQueries, "execute", ById(query), Admin()).dump());
  // Every pair counted, read by a client that reads; its size is one answer.
  std::size_t answerSize = 0;
  std::size_t pairs = 0;
  ASSERT_TRUE(Testing::WaitUntil(
      [&] {
        const int fd = Connect(kApiPort);
        HttpTest::SendAll(fd, execute);
        ResponseReader reader(fd);
        pairs = 0;
        if (reader.ReadHead()) {
          if (const auto body = reader.WholeBody()) {
            answerSize = body->size();
            pairs = ::Testing::Invocations(ParseAnswer(*body).output).size();
          }
        }
        ::close(fd);
        return pairs == kServices * kOperations;
      },
      60s))
      << "pairs in the last answer: " << pairs << ", its size: " << answerSize;
  ASSERT_GT(answerSize, 2'000'000u);
  const uint64_t before = Rss(pylo_.Pid());

  // Six clients that never read, each with five executes pipelined: each
  // holds one answer at a time (the next request is read only once the
  // answer is written), and only its bytes: the result it was made from is
  // gone. (The bound of all queued answers together, 64 MiB, takes a dozen
  // such answers; the transport's own tests show it at a smaller bound.)
  const std::string pipelined = execute + execute + execute + execute + execute;
  constexpr int kStalled = 6;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = Connect(kApiPort, true);
    ASSERT_GE(fd, 0);
    ::send(fd, pipelined.data(), pipelined.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    stalled.push_back(fd);
  }
  // A reading client that comes after them is answered in full, so their
  // answers have been made by the time it has its own.
  uint64_t most = before;
  for (int round = 0; round < 2; ++round) {
    // Its answer comes after the stalled clients' six answers of some 2 MB
    // each, all made on the one API thread: allow a slow (sanitized, shared)
    // machine its time; the deadline only ends a failing run.
    const int reading = Connect(kApiPort, false, 180);
    HttpTest::SendAll(reading, execute);
    ResponseReader reader(reading);
    ASSERT_TRUE(reader.ReadHead());
    const auto body = reader.WholeBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->size(), answerSize);
    ::close(reading);
    most = std::max(most, Rss(pylo_.Pid()));
  }
  // Held whole with its result, an answer took some eight times its size.
  EXPECT_LT(most - before, (kStalled + 6) * answerSize)
      << "before " << before << " most " << most << " answer " << answerSize;
  for (int fd : stalled) ::close(fd);
  // After they go the memory goes back to the system.
  const uint64_t settled = before + 3 * answerSize;
  EXPECT_TRUE(Testing::WaitUntil([&] { return Rss(pylo_.Pid()) < settled; }, 20s))
      << "before " << before << " most " << most << " now " << Rss(pylo_.Pid());
}

}  // namespace
