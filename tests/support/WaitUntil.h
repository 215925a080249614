#pragma once

#include <chrono>
#include <thread>

namespace Testing {

// Polls a condition that gives no signal of its own (a file appearing, a
// counter reaching a value, another thread's work) until it holds. The
// timeout is only there to fail a test that would otherwise hang: it is
// generous, so a busy machine never fails a correct run, and the wait ends
// as soon as the condition holds.
template <typename Predicate>
bool WaitUntil(Predicate&& done, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               std::chrono::microseconds poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace Testing
