/*
 * Puts deadlines on a socket's operations, closes it together with its limiter slot, and lets
 * bytes be put back for reading. Arm sets a deadline, Finish parks it at the clock's maximum, and
 * a timer handler that finds it overdue shuts the socket down. Socket, timers and closed flag sit
 * in a block shared with the handlers, which lock its mutex and may outlive the stream.
 */
#include "sorn/http/detail/Streams.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/common/Mutex.h"

namespace Sorn::Asio {

// Rounds down to the largest unit that fits, keeping seconds beside minutes: 1,500 ns gives "1
// microseconds", 90 s gives "1 minutes and 30 seconds".
std::string DurationToString(std::chrono::nanoseconds duration) {
  const long n = static_cast<long>(duration.count());
  char text[96];
  if (n <= 999) {
    std::snprintf(text, sizeof text, "%ld nanoseconds", n);
  } else if (n <= 999'999) {
    std::snprintf(text, sizeof text, "%ld microseconds", n / 1000);
  } else if (n <= 999'999'999) {
    std::snprintf(text, sizeof text, "%ld milliseconds", n / 1'000'000);
  } else {
    const long s = n / 1'000'000'000;
    const long m = s / 60;
    const long r = s % 60;
    if (m == 0) {
      std::snprintf(text, sizeof text, "%ld seconds", r);
    } else if (r == 0) {
      std::snprintf(text, sizeof text, "%ld minutes", m);
    } else {
      std::snprintf(text, sizeof text, "%ld minutes and %ld seconds", m, r);
    }
  }
  return text;
}

namespace {

// now + timeout, saturating at the clock's end.
boost::asio::steady_timer::time_point ExpiryAfter(std::chrono::nanoseconds timeout) {
  using Clock = boost::asio::steady_timer::clock_type;
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  // Compared before adding, since now plus a huge timeout would overflow; the maximum then counts
  // as no deadline in Wait.
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

TimeoutBaseStream::TimeoutBaseStream(boost::asio::io_context& io, IOTimeouts timeouts)
    : timeouts_(timeouts), data_(std::make_shared<Data>(io)) {}

TimeoutBaseStream::~TimeoutBaseStream() {
  Sorn::MutexLock lock(data_->mutex);
  CloseLocked(*data_);
  data_->readDeadline.timer.cancel();
  data_->writeDeadline.timer.cancel();
}

void TimeoutBaseStream::Arm(TimerMember timer, std::chrono::nanoseconds timeout) {
  Deadline& d = (*data_).*timer;
  d.at = ExpiryAfter(timeout);
  // A wait already pending fires no later than this deadline and moves on to
  // it then: a timer change per operation would cost a system call each.
  if (d.waiting) return;
  Wait(data_, timer);
}

void TimeoutBaseStream::Wait(const std::shared_ptr<Data>& data, TimerMember timer) {
  Deadline& d = (*data).*timer;
  d.waiting = true;
  d.timer.expires_at(d.at);
  // A wait set for second 30 that wakes to find the deadline moved to 50 by a later Arm waits
  // again until 50.
  d.timer.async_wait([data, timer](boost::system::error_code ec) {
    Sorn::MutexLock lock(data->mutex);
    Deadline& d = (*data).*timer;
    // Cleared before the early returns, or the next Arm would take a wait for pending and start
    // none.
    d.waiting = false;
    if (ec == boost::asio::error::operation_aborted || data->closed) return;
    if (d.at == boost::asio::steady_timer::time_point::max()) return;  // nothing pending
    if (d.at > boost::asio::steady_timer::clock_type::now()) {
      Wait(data, timer);  // the operation pending now started after this wait
      return;
    }
    // Overdue: the shutdown makes the pending operation complete.
    boost::system::error_code ignored;
    data->socket.shutdown(Socket::shutdown_both, ignored);
    d.at = boost::asio::steady_timer::time_point::max();
  });
}

// After a close the result becomes afterClose with zero bytes, whatever was transferred. Otherwise
// only the deadline is parked; the timer keeps running for the next Arm to reuse.
void TimeoutBaseStream::Finish(Data& data, TimerMember timer, boost::system::error_code& ec,
                               std::size_t& n, boost::system::error_code afterClose) {
  Sorn::MutexLock lock(data.mutex);
  if (data.closed) {
    ec = afterClose;
    n = 0;
    return;
  }
  ((data).*timer).at = boost::asio::steady_timer::time_point::max();
}

// The caller holds data.mutex. The socket is closed once and later calls return success, but
// Release runs each time there is a slot.
boost::system::error_code TimeoutBaseStream::CloseLocked(Data& data) {
  boost::system::error_code ec;
  if (!data.closed) {
    data.closed = true;
    data.socket.close(ec);
  }
  if (data.slot) data.slot->Release();
  return ec;
}

boost::system::error_code TimeoutBaseStream::Close() {
  Sorn::MutexLock lock(data_->mutex);
  return CloseLocked(*data_);
}

boost::system::error_code TimeoutBaseStream::Shutdown(Socket::shutdown_type what) {
  Sorn::MutexLock lock(data_->mutex);
  boost::system::error_code ec;
  data_->socket.shutdown(what, ec);
  return ec;
}

bool TimeoutBaseStream::IsOpen() const {
  Sorn::MutexLock lock(data_->mutex);
  return !data_->closed && data_->socket.is_open();
}

void TimeoutBaseStream::AttachSlot(std::unique_ptr<ConnectionLimiter::Slot> slot) {
  Sorn::MutexLock lock(data_->mutex);
  data_->slot = std::move(slot);
  slotSeen_.store(data_->slot.get(), std::memory_order_release);
  // A close that came before the slot was attached could not release it.
  if (data_->closed) data_->slot->Release();
}

ConnectionLimiter::Slot* TimeoutBaseStream::GetSlot() const {
  // Takes no mutex: the acquire pairs with the release store in AttachSlot.
  return slotSeen_.load(std::memory_order_acquire);
}

void TimeoutBaseStream::SetIdle(bool idle) {
  if (auto* slot = GetSlot()) slot->SetIdle(idle);
}

std::error_code AsyncPutbackStream::Putback(const char* data, std::size_t size) {
  if (size == 0) return {};
  try {
    // Appends behind bytes already put back; prepare throws when the buffer would pass its maximum
    // size.
    auto target = putback_.prepare(size);
    std::memcpy(target.data(), data, size);
    putback_.commit(size);
  } catch (const std::exception&) {
    return MakeAsioError(AsioCategory::kBufferMaxLen);
  }
  return {};
}

// Places data ahead of the bytes already put back: "ab" before a stored "cd" reads as "abcd". A
// streambuf grows only at its end, so both are joined in a second one and copied back.
std::error_code AsyncPutbackStream::Unread(const char* data, std::size_t size) {
  if (size == 0) return {};
  if (putback_.size() == 0) return Putback(data, size);
  try {
    boost::asio::streambuf joined;
    auto target = joined.prepare(size + putback_.size());
    std::memcpy(target.data(), data, size);
    boost::asio::buffer_copy(target + size, putback_.data());
    joined.commit(size + putback_.size());
    putback_.consume(putback_.size());
    auto again = putback_.prepare(joined.size());
    boost::asio::buffer_copy(again, joined.data());
    putback_.commit(joined.size());
  } catch (const std::exception&) {
    return MakeAsioError(AsioCategory::kBufferMaxLen);
  }
  return {};
}

}  // namespace Sorn::Asio
