/*
 * Runs a callable on a detached, named thread and exposes its end as a shared future. On a normal
 * return the callable is destroyed first, and only then does the promise wake waiters. An
 * exception is logged and terminates the process, so it never reaches them through the future.
 */
#include "collector/runtime/LoopThread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "collector/runtime/Logger.h"

namespace {

Logger& ThreadLogger() {
  static Logger logger("LoopThread");
  return logger;
}

// What escaped a loop, for its last log line.
std::string Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

LoopEnd StartLoopThread(ThreadName name, std::function<void()> loop) {
  std::promise<void> ended;
  LoopEnd end(ended.get_future().share());
  std::thread([name, loop = std::move(loop), ended = std::move(ended)]() mutable {
    ::pthread_setname_np(::pthread_self(), name.CStr());
    // The swap leaves the closure's member empty, so clearing the local later releases the
    // captures before the promise is set.
    std::function<void()> body;
    body.swap(loop);
    std::exception_ptr error;
    try {
      body();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      PYLO_LOG(ThreadLogger(), kError)
          << "Thread " << name.CStr() << " ended by an exception: " << Describe(error) << ".";
      std::terminate();
    }
    // The loop's captures go before the end is told, so that a waiter finds
    // them released.
    body = nullptr;
    ended.set_value();
  }).detach();
  return end;
}

bool SetCallingThreadNice(int nice) {
  // Linux keeps nice values per thread, so a thread id here leaves the process's other threads
  // alone.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), nice) == 0;
}

bool SetCallingThreadIdle() {
  const sched_param none{};
  return ::sched_setscheduler(0, SCHED_IDLE, &none) == 0;
}
