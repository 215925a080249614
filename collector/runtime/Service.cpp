/*
 * Wraps an asio io_context as a restartable event loop with posted work and one-shot timers. Run
 * re-arms the context under the lock but runs handlers outside it, so Stop can be called from a
 * handler or another thread. Timers share their state with the pending wait, which keeps it alive
 * until the handler has run.
 */
#include "collector/runtime/Service.h"

#include <limits>

#include "collector/runtime/Logger.h"
#include "sorn/core/common/Mutex.h"

namespace {
std::shared_ptr<Logger> g_defaultLogger;
}  // namespace

Logger& GetDefaultLogger() { return *g_defaultLogger; }

void InitProcessObjects() {
  if (!g_defaultLogger) {
    g_defaultLogger = std::make_shared<Logger>("Default");
  }
}

// A fresh io_context does not count as stopped, so this makes IsStopped true before the first Run.
Service::Service() { io_.stop(); }

Service::~Service() { work_.reset(); }

void Service::Run() {
  {
    Sorn::MutexLock lock(runStateMutex_);
    // A Stop that came before its thread got here (a signal right after the
    // start) would otherwise be undone by the restart, and whoever stopped
    // the loop would wait for its thread forever.
    if (stopBeforeRun_) {
      stopBeforeRun_ = false;
      return;
    }
    // A stopped io_context returns from run immediately until restarted. The work guard then keeps
    // run from returning whenever the queue is empty.
    io_.restart();
    work_.emplace(boost::asio::make_work_guard(io_));
    running_ = true;
  }
  boost::system::error_code ec;
  io_.run(ec);
  {
    Sorn::MutexLock lock(runStateMutex_);
    running_ = false;
  }
  if (ec) {
    throw boost::system::system_error(ec);
  }
}

void Service::Stop() {
  Sorn::MutexLock lock(runStateMutex_);
  work_.reset();
  io_.stop();
  if (!running_) stopBeforeRun_ = true;
}

void Service::Post(std::function<void()> fn) { boost::asio::post(io_, std::move(fn)); }

boost::asio::steady_timer::time_point Service::ExpiryAfter(std::chrono::microseconds delay) {
  using Clock = boost::asio::steady_timer::clock_type;
  const auto now = Clock::now();
  const auto maxNs = std::chrono::nanoseconds::max();
  const auto sinceEpoch = now.time_since_epoch();
  // Saturate: a huge delay means "never", not an expiry in the past.
  if (delay.count() > 0 && (delay > std::chrono::duration_cast<std::chrono::microseconds>(maxNs) ||
                            std::chrono::nanoseconds(delay) > maxNs - sinceEpoch)) {
    return Clock::time_point::max();
  }
  const auto minNs = std::chrono::nanoseconds::min();
  if (delay.count() < 0 && (delay < std::chrono::duration_cast<std::chrono::microseconds>(minNs) ||
                            std::chrono::nanoseconds(delay) < minNs + sinceEpoch)) {
    return Clock::time_point::min();
  }
  return now + std::chrono::nanoseconds(delay);
}

void Service::PostDelayed(std::chrono::microseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io_);
  timer->expires_at(ExpiryAfter(delay));
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code&) { fn(); });
}

std::unique_ptr<Service::Timer> Service::CreateTimer(std::chrono::microseconds delay,
                                                     std::function<void()> fn) {
  auto wrapper = [fn = std::move(fn)](const boost::system::error_code& ec) {
    // Cancelling or moving the expiry completes the old wait with operation_aborted, which must
    // not count as firing.
    if (ec != boost::asio::error::operation_aborted) {
      fn();
    }
  };
  auto state = std::make_shared<Timer::State>(io_, std::move(wrapper));
  state->timer.expires_at(ExpiryAfter(delay));
  Timer::StartWait(state);
  return std::make_unique<Timer>(std::move(state));
}

void Service::Timer::StartWait(const std::shared_ptr<State>& state) {
  state->timer.async_wait([state](const boost::system::error_code& ec) { state->callback(ec); });
}

void Service::Timer::Restart(std::chrono::microseconds delay) {
  // Changing the expiry cancels the pending wait and returns how many were cancelled. One means
  // the timer was still waiting and needs a new wait.
  const std::size_t cancelled = state_->timer.expires_at(ExpiryAfter(delay));
  if (cancelled == 0) {
    return;  // already fired, or firing: the timer is spent
  }
  StartWait(state_);
}

Service::Timer::~Timer() { state_->timer.cancel(); }
