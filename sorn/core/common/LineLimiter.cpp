/*
 * Limits log lines per interval, with all counters guarded by one mutex.
 */
#include "sorn/core/common/LineLimiter.h"

#include "sorn/core/common/Mutex.h"

namespace Sorn::Log {

bool LineLimiter::Admit(std::uint64_t& suppressed, Clock::time_point now) {
  Sorn::MutexLock lock(mutex_);
  // suppressed_ survives this reset, so an admitted line can report earlier intervals' losses.
  if (!started_ || now - intervalStart_ >= interval_) {
    started_ = true;
    intervalStart_ = now;
    passed_ = 0;
  }
  if (passed_ >= burst_) {
    ++suppressed_;
    return false;
  }
  ++passed_;
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

}  // namespace Sorn::Log
