#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sorn/core/common/Mutex.h"

// One event loop run by exactly one thread. Components that own a thread
// derive from it (or hold one); other threads hand them work with Post, so a
// component's state is only ever touched on its own loop.
// A new Service is stopped: work posted before Run waits for it.
class Service {
 public:
  class Timer;

  Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Runs the loop on the calling thread until Stop; returns at once, once,
  // after a Stop made while it was not running. Throws
  // boost::system::system_error when the loop itself fails.
  void Run();
  // Any thread, including a handler of this loop. Run returns after the
  // handler in progress; queued work stays queued for a later Run.
  void Stop();
  // Any thread. Never runs the callable inside the call.
  void Post(std::function<void()> fn);
  // Any thread. Fire and forget: the callable runs on every outcome of the wait.
  void PostDelayed(std::chrono::microseconds delay, std::function<void()> fn);
  // Any thread. The callable runs once at expiry unless the handle is destroyed first.
  std::unique_ptr<Timer> CreateTimer(std::chrono::microseconds delay, std::function<void()> fn);

  bool IsStopped() const { return io_.stopped(); }
  boost::asio::io_context& GetIoContext() { return io_; }

  // Restartable, cancellable one-shot timer. Restart and destruction happen
  // on the owner's loop only.
  class Timer {
   public:
    struct State {
      State(boost::asio::io_context& io, std::function<void(const boost::system::error_code&)> fn)
          : timer(io), callback(std::move(fn)) {}
      boost::asio::steady_timer timer;
      std::function<void(const boost::system::error_code&)> callback;
    };

    explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();

    // Moves the expiry to now + delay. A timer that already fired stays spent.
    void Restart(std::chrono::microseconds delay);

    static void StartWait(const std::shared_ptr<State>& state);

   private:
    std::shared_ptr<State> state_;
  };

  // now + delay on the steady clock, saturating instead of overflowing.
  static boost::asio::steady_timer::time_point ExpiryAfter(std::chrono::microseconds delay);

 private:
  // Run by one thread: asio may then queue that thread's own posts without its lock.
  boost::asio::io_context io_{1};
  // Run (the loop's thread) and Stop (any thread) both replace the guard and
  // the loop's stopped state; one lock keeps the pair consistent.
  Sorn::Mutex runStateMutex_;
  bool running_ GUARDED_BY(runStateMutex_) = false;
  bool stopBeforeRun_ GUARDED_BY(runStateMutex_) = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_
      GUARDED_BY(runStateMutex_);
};

class Logger;

// The process-wide "Default" log channel, made first by main and never
// destroyed. The main loop is not global: main owns it and hands it to the
// components that post there.
Logger& GetDefaultLogger();
// Called once by main before anything logs.
void InitProcessObjects();
