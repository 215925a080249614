#pragma once

#include <chrono>
#include <cstdint>

#include "sorn/core/common/Mutex.h"

namespace Sorn::Log {

// Bounds a repeated log line that outside input can trigger: the first
// `burst` lines of an interval pass in full, the rest are only counted, and
// the first line let through after that says how many were left out.
// The clock is the caller's: `now` is read once per line, so tests step it.
// Any thread.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  LineLimiter(std::uint32_t burst, Clock::duration interval) : burst_(burst), interval_(interval) {}

  // True when the line may be logged now; then `suppressed` is the number of
  // lines left out since the last one logged (to be reported with it).
  bool Admit(std::uint64_t& suppressed, Clock::time_point now = Clock::now());

 private:
  const std::uint32_t burst_;
  const Clock::duration interval_;
  Sorn::Mutex mutex_;
  Clock::time_point intervalStart_ GUARDED_BY(mutex_){};
  bool started_ GUARDED_BY(mutex_) = false;
  std::uint32_t passed_ GUARDED_BY(mutex_) = 0;      // lines logged in the current interval
  std::uint64_t suppressed_ GUARDED_BY(mutex_) = 0;  // lines left out since the last one logged
};

}  // namespace Sorn::Log
