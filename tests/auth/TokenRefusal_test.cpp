#include "auth/detail/TokenRefusal.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/LogCapture.h"

namespace {

using Clock = Sorn::Log::LineLimiter::Clock;

TEST(TokenRefusal, EveryReasonHasItsOwnText) {
  const std::string texts[] = {
#define PYLO_TOKEN_REFUSAL_TEXT(name, text) TokenRefusalText(TokenRefusal::name),
      PYLO_TOKEN_REFUSALS(PYLO_TOKEN_REFUSAL_TEXT)
#undef PYLO_TOKEN_REFUSAL_TEXT
  };
  static_assert(std::size(texts) == kTokenRefusalCount);
  EXPECT_EQ(texts[0], "no token");
  EXPECT_EQ(std::string(TokenRefusalText(TokenRefusal::kSignatureStoreFull)),
            "too many signed requests remembered");
}

// Refusals are lines anyone can cause: 20 per 10 s, the rest counted and
// reported with the next line let through; every refusal is counted by reason.
TEST(TokenRefusal, LinesAreBoundedAndEveryRefusalCounted) {
  LogCapture log;
  TokenRefusalLog refusals;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 25; ++i) {
    refusals.Refused(TokenRefusal::kBadSignature, "id-" + std::to_string(i), "svc.op", start);
  }
  refusals.Refused(TokenRefusal::kNoToken, std::string(300, 'r'), "", start);
  auto lines = log.Lines("TokenRefusal");
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0].severity, kWarning);
  EXPECT_EQ(lines[0].message, "Call refused: bad signature. RequestId: id-0 Method: svc.op");

  refusals.Refused(TokenRefusal::kNoToken, std::string(300, 'r'), "",
                   start + std::chrono::seconds(11));
  lines = log.Lines("TokenRefusal");
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines[20].message, "6 refusal lines were left out.");
  EXPECT_EQ(lines[21].message,
            "Call refused: no token. RequestId: " + std::string(128, 'r') + "... (300 bytes)");
  EXPECT_EQ(refusals.Total(TokenRefusal::kBadSignature), 25u);
  EXPECT_EQ(refusals.Total(TokenRefusal::kNoToken), 2u);
  EXPECT_EQ(refusals.Total(TokenRefusal::kReplayed), 0u);
}

}  // namespace
