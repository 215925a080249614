#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>

// Every long-lived thread of the daemon starts here: detached, named by its
// role (top, perf and /proc/<pid>/task/*/comm tell them apart; a thread
// otherwise inherits its creator's name), with an end that others can wait
// on instead of guessing from reference counts.

// A thread's name, checked when compiled against the kernel's limit of 15
// bytes (a longer one would be refused, and the thread keep its creator's).
class ThreadName {
 public:
  template <std::size_t N>
  consteval ThreadName(const char (&name)[N]) : name_(name) {  // NOLINT: implicit by design
    static_assert(N >= 2 && N - 1 <= 15, "a thread name has 1 to 15 bytes");
  }
  const char* CStr() const { return name_; }

 private:
  const char* name_;
};

// The end of a loop thread: ready once the loop has returned and everything
// it captured is destroyed. Copies share one end; a default one has no thread.
class LoopEnd {
 public:
  LoopEnd() = default;
  explicit LoopEnd(std::shared_future<void> ended) : ended_(std::move(ended)) {}

  bool HasThread() const { return ended_.valid(); }
  // Any thread but the loop's own.
  void Wait() const { ended_.wait(); }
  // True when the loop has ended within the timeout.
  bool WaitFor(std::chrono::nanoseconds timeout) const {
    return ended_.wait_for(timeout) == std::future_status::ready;
  }
  bool Ended() const { return WaitFor(std::chrono::nanoseconds::zero()); }

 private:
  std::shared_future<void> ended_;
};

// Any thread. Starts a detached thread named `name` that runs `loop` (a
// service's Run, typically) and returns its end. What `loop` captures is
// released on that thread before the end is signalled.
//
// An exception that leaves `loop` is logged at error level with the thread's
// name and what it says, then ends the process through the terminate
// handler: a loop that died quietly would leave its work queue growing and
// its callers waiting for answers that never come. Throws std::system_error
// when no thread can be started.
LoopEnd StartLoopThread(ThreadName name, std::function<void()> loop);

// Sets the calling thread's nice value: its share of the processors against
// every other thread of the host (-20 most, 19 least). A lower value than
// the process started with needs CAP_SYS_NICE or a RLIMIT_NICE allowing it;
// false, with errno set, when refused.
bool SetCallingThreadNice(int nice);

// Puts the calling thread under SCHED_IDLE: it runs only when no other
// thread of the host wants its processor, and a thread that wakes takes the
// processor from it at once (a nice value only weighs shares, and a woken
// thread may wait out the running one's slice). Needs no privilege; false,
// with errno set, when refused (a system-call filter).
bool SetCallingThreadIdle();
