#pragma once

// Bounds a log line that clients can cause at will: at most kBurst lines per
// kWindow; the first line after a quiet spell says how many were left out.
// Any thread.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Sorn::Transport {

class LogLimiter {
 public:
  static constexpr int kBurst = 20;
  static constexpr std::chrono::seconds kWindow{10};

  // True when this line may be written; suppressed is then the number of
  // lines left out since the last one written.
  bool Admit(uint64_t& suppressed);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point windowStart_{};
  int inWindow_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace Sorn::Transport
