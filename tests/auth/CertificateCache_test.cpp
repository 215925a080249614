#include "auth/CertificateCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/runtime/Service.h"
#include "tests/auth/JwksServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace {

using Der = std::vector<unsigned char>;

std::vector<Der> Bytes(const CertificateCache::Certificates& list) {
  std::vector<Der> out;
  for (const auto& c : list) {
    out.push_back(*c);
  }
  return out;
}

bool HasLine(const LogCapture& log, const std::string& prefix, int severity) {
  for (const auto& line : log.Lines("Default")) {
    if (line.message.rfind(prefix, 0) == 0 && line.severity == severity) {
      return true;
    }
  }
  return false;
}

class CertificateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { InitProcessObjects(); }

  std::shared_ptr<CertificateCache> Make(CertificateCache::Settings settings = {}) {
    return CertificateCache::Create(server_.Port(), mainLoop_, settings);
  }
  Der A() const { return server_.Certificates().at(0); }
  Der B() const { return server_.Certificates().at(1); }
  int Discoveries() { return server_.Stats()["discovery"]; }

  JwksServer server_;
  Service mainLoop_;
};

TEST_F(CertificateCacheTest, FirstCertificateOfEveryKeyByLengthOrChunked) {
  for (const char* mode : {"good", "chunked"}) {
    server_.SetMode(mode);
    LogCapture log;
    auto cache = Make();
    // Key A's chain holds C after A: the issuer is not a signer.
    EXPECT_EQ(Bytes(cache->GetCertificates()), (std::vector<Der>{A(), B()})) << mode;
    EXPECT_TRUE(HasLine(log, "Refreshing certificates", kInfo)) << mode;
  }
  // Only the URI's path was asked for, from the local proxy.
  EXPECT_EQ(server_.Stats()["jwks"], 2);
}

TEST_F(CertificateCacheTest, BadEntriesAreSkippedWithAWarning) {
  server_.SetMode("badcert");
  LogCapture log;
  auto cache = Make();
  EXPECT_EQ(Bytes(cache->GetCertificates()), std::vector<Der>{B()});
  EXPECT_TRUE(
      HasLine(log, "Cannot decode X.509 Certificate. Non-Valid Character in Base 64!", kWarning));
  EXPECT_TRUE(
      HasLine(log, "Cannot decode X.509 Certificate. Not a DER X.509 certificate", kWarning));
  EXPECT_TRUE(HasLine(log, "Skipping key 2 of the key set: ", kWarning));
}

// The proxy decides how many keys come: a few lines per fetch, and a count.
TEST_F(CertificateCacheTest, AKeySetOfManyUnusableKeysIsBoundedInReadingAndLines) {
  server_.SetMode("manybad");
  LogCapture log;
  auto cache = Make();
  EXPECT_EQ(Bytes(cache->GetCertificates()), std::vector<Der>{B()});
  const auto lines = log.Lines("Default");
  EXPECT_LT(lines.size(), 20U);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const auto& line) { return line.message.rfind("Skipping key ", 0) == 0; }),
      static_cast<long>(CertificateCache::kMaxSkippedKeyLines));
  EXPECT_TRUE(HasLine(log, "The key set has 20001 keys; only the first 256 are read", kWarning));
  EXPECT_TRUE(HasLine(log, "247 more unusable keys of the key set were skipped", kWarning));
}

// The start's fetch is quiet about a provider that does not answer (one
// warning instead of the transport's error lines); a fetch asked for later
// writes them. Answers that are there but wrong are errors either way.
TEST_F(CertificateCacheTest, FailedFetchesAndTheirLines) {
  struct Case {
    const char* mode;
    std::string line;  // first characters of the line that says why
    bool answered;     // the provider answered, wrongly
  } cases[] = {
      {"404", "Response != 200 OK: 404", false},
      {"closemid", "Cannot read from socket: End of file", false},
      {"silent", "Exchange timed out after 1 seconds", false},
      {"badjson", "Could not get the JWKS uri: [json.exception.parse_error", true},
      {"baduri", "Error: uri http://h/keys??X-Evil: 1 is not valid", true},
      {"nokeys",
       "Could not get the x5c certificates: no key of the key set has a usable certificate", true},
  };
  CertificateCache::Settings settings;
  settings.fetchDeadline = std::chrono::seconds(1);
  settings.retryFirst = std::chrono::hours(1);
  const std::string warning =
      "No identity provider answers on localhost:" + std::to_string(server_.Port()) +
      " (\"/edgerelay/httpPort\")";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    server_.SetMode(c.mode);
    LogCapture log;
    auto cache = Make(settings);
    EXPECT_TRUE(cache->GetCertificates().empty());
    EXPECT_EQ(HasLine(log, c.line, kError), c.answered);
    EXPECT_EQ(HasLine(log, c.line, kDebug), !c.answered);
    EXPECT_TRUE(HasLine(log, warning, kWarning));
    EXPECT_FALSE(HasLine(log, "Certificate refresh failed", kWarning));
    LogCapture asked;
    cache->Refresh();
    EXPECT_TRUE(HasLine(asked, c.line, kError));
    EXPECT_TRUE(
        HasLine(asked, "Certificate refresh failed; keeping the 0 cached certificates", kWarning));
    EXPECT_FALSE(HasLine(asked, warning, kWarning));
  }
}

// Without a provider the cache asks again by itself, quietly, each time
// after twice as long up to a bound, and stops once it answers; the state
// tells whether it answered and how many fetches failed.
TEST_F(CertificateCacheTest, RetriesQuietlyWithBackoffUntilTheProviderAnswers) {
  server_.SetMode("404");
  CertificateCache::Settings settings;
  settings.retryFirst = std::chrono::milliseconds(40);
  settings.retryLongest = std::chrono::milliseconds(160);
  settings.state = std::make_shared<Sorn::DoorState>("identity provider", false);
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  auto cache = Make(settings);
  EXPECT_EQ(settings.state->GetStatus(), Sorn::DoorState::Status::kDown);
  EXPECT_FALSE(settings.state->Vital());
  // Retries at 40, 120, 280, 440, 600, ... ms: at most 8 fetches in the first second.
  ASSERT_TRUE(Testing::WaitUntil([&] { return cache->FetchesEnded() >= 5; }));
  std::this_thread::sleep_until(start + std::chrono::seconds(1));
  const uint64_t inASecond = cache->FetchesEnded();
  EXPECT_LE(inASecond, 8u);
  // The start's one warning, and not a line more at warning or above.
  const auto lines = log.Lines("Default");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& line) { return line.severity <= kWarning; }),
            1);
  server_.SetMode("good");
  ASSERT_TRUE(Testing::WaitUntil([&] { return cache->GetCertificates().size() == 2u; }));
  EXPECT_TRUE(Testing::WaitUntil(
      [&] { return settings.state->GetStatus() == Sorn::DoorState::Status::kUp; }));
  EXPECT_TRUE(HasLine(log, "The identity provider answers on localhost:", kInfo));
  // Answered: no more retries. The answering fetch is counted as ended just
  // after it set the certificates and the state: wait for that first.
  ASSERT_TRUE(Testing::WaitUntil(
      [&] { return cache->FetchesEnded() == settings.state->failures.load() + 1; }));
  const uint64_t answered = cache->FetchesEnded();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(cache->FetchesEnded(), answered);
  // Read once the fetches stopped: while they go on, one may end between
  // the two reads. Every fetch but the answered one failed.
  EXPECT_EQ(settings.state->failures.load() + 1, answered);
}

TEST_F(CertificateCacheTest, FailedRefreshKeepsTheLastGoodList) {
  CertificateCache::Settings settings;
  settings.fetchDeadline = std::chrono::seconds(1);
  auto cache = Make(settings);
  const auto before = cache->GetCertificates();
  ASSERT_EQ(before.size(), 2u);
  for (const char* mode : {"404", "silent", "nokeys"}) {
    server_.SetMode(mode);
    LogCapture log;
    cache->Refresh();
    EXPECT_EQ(cache->GetCertificates(), before) << mode;
    EXPECT_TRUE(
        HasLine(log, "Certificate refresh failed; keeping the 2 cached certificates", kWarning))
        << mode;
  }
  // A good fetch replaces the list as a whole.
  server_.SetMode("badcert");
  cache->Refresh();
  EXPECT_EQ(Bytes(cache->GetCertificates()), std::vector<Der>{B()});
}

TEST_F(CertificateCacheTest, BurstOfRequestsFetchesOnceOnTheCacheThread) {
  CertificateCache::Settings settings;
  settings.requestSpacing = std::chrono::hours(1);
  auto cache = Make(settings);
  ASSERT_EQ(Discoveries(), 1);
  std::atomic<int> asked{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        asked += cache->RequestRefresh() ? 1 : 0;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(Testing::WaitUntil([&] { return cache->FetchesEnded() == 2; }));
  auto stats = server_.Stats();
  EXPECT_EQ(stats["discovery"], 2);
  EXPECT_EQ(stats["maxConcurrent"], 1);
  EXPECT_FALSE(cache->RequestRefresh());
}

TEST_F(CertificateCacheTest, FetchesRunOneAtATime) {
  CertificateCache::Settings settings;
  settings.requestSpacing = std::chrono::microseconds(0);
  auto cache = Make(settings);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        cache->RequestRefresh();
        cache->Refresh();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_GE(Discoveries(), 2);
  EXPECT_EQ(server_.Stats()["maxConcurrent"], 1);
  EXPECT_EQ(cache->GetCertificates().size(), 2u);
}

// A proxy that sends its head and stalls, or trickles its answer a byte at a
// time: the caller asking for the fetch is never held, and the fetch as a
// whole ends at its deadline however the bytes are paced.
TEST_F(CertificateCacheTest, SlowProxyIsBoundedPerFetchAndHoldsNoCaller) {
  JwksServer slow(true, {"--trickle", "0.3"});
  CertificateCache::Settings settings;
  settings.fetchDeadline = std::chrono::seconds(2);
  settings.requestSpacing = std::chrono::microseconds(0);
  auto cache = CertificateCache::Create(slow.Port(), mainLoop_, settings);
  ASSERT_EQ(cache->GetCertificates().size(), 2u);
  for (const char* mode : {"stall", "trickle"}) {
    SCOPED_TRACE(mode);
    slow.SetMode(mode);
    LogCapture log;
    const uint64_t ended = cache->FetchesEnded();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(cache->RequestRefresh());
    // Asked, not fetched: the proxy cannot have finished a fetch yet.
    EXPECT_EQ(cache->FetchesEnded(), ended);
    EXPECT_TRUE(Testing::WaitUntil([&] { return cache->FetchesEnded() > ended; }));
    // Per read the trickle never stops; per fetch it ends at 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(HasLine(log, "Exchange timed out after 2 seconds", kError));
    EXPECT_EQ(cache->GetCertificates().size(), 2u);
  }
}

TEST_F(CertificateCacheTest, DestructionStopsAFetchInProgress) {
  auto cache = Make();
  server_.SetMode("stall");
  ASSERT_TRUE(cache->RequestRefresh());
  EXPECT_TRUE(Testing::WaitUntil([&] { return Discoveries() == 2; }));
  const auto start = std::chrono::steady_clock::now();
  cache.reset();  // the fetch's deadline is 30 s
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CertificateCacheTest, RefreshesPeriodicallyAsScheduledOnTheMainLoop) {
  CertificateCache::Settings settings;
  settings.refreshInterval = std::chrono::milliseconds(20);
  auto cache = Make(settings);
  std::thread loop([this] { mainLoop_.Run(); });
  EXPECT_TRUE(Testing::WaitUntil([&] { return Discoveries() >= 3; }));
  mainLoop_.Stop();
  loop.join();
}

}  // namespace
