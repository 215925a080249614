/*
 * Drives the limiter with explicit time points, so a ten-second interval is tested without
 * waiting.
 */
#include "sorn/core/common/LineLimiter.h"

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(LineLimiter, PassesABurstPerIntervalAndCountsTheRest) {
  using namespace std::chrono_literals;
  Sorn::Log::LineLimiter limiter(2, 10s);
  const Sorn::Log::LineLimiter::Clock::time_point t0{1h};
  std::uint64_t suppressed = 99;
  EXPECT_TRUE(limiter.Admit(suppressed, t0));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_TRUE(limiter.Admit(suppressed, t0 + 1s));
  EXPECT_FALSE(limiter.Admit(suppressed, t0 + 2s));
  EXPECT_FALSE(limiter.Admit(suppressed, t0 + 9s));
  // A new interval starts at exactly 10 s and reports the two refusals; the next call reports 0
  // again.
  EXPECT_TRUE(limiter.Admit(suppressed, t0 + 10s));
  EXPECT_EQ(suppressed, 2u);
  EXPECT_TRUE(limiter.Admit(suppressed, t0 + 11s));
  EXPECT_EQ(suppressed, 0u);
}

}  // namespace
