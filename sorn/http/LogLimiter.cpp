/*
 * Admits up to kBurst calls per window, which opens with an admitted call, and hands the next
 * admitted caller the number refused since.
 */
#include "sorn/http/LogLimiter.h"

namespace Sorn::Transport {

bool LogLimiter::Admit(uint64_t& suppressed) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (inWindow_ == 0 || now - windowStart_ >= kWindow) {
    windowStart_ = now;
    inWindow_ = 0;
  }
  if (inWindow_ >= kBurst) {
    ++suppressed_;
    return false;
  }
  ++inWindow_;
  suppressed = suppressed_;
  suppressed_ = 0;
  return true;
}

}  // namespace Sorn::Transport
