#include "sorn/http/detail/ConnectionLimiter.h"

#include <sys/resource.h>

#include <algorithm>

namespace Sorn::Asio {

std::size_t ConnectionLimiter::CapForDescriptorLimit(uint64_t descriptorLimit) {
  if (descriptorLimit <= kDescriptorReserve + 1) return 1;
  return static_cast<std::size_t>(
      std::min<uint64_t>(descriptorLimit - kDescriptorReserve, kMaxConnections));
}

std::size_t ConnectionLimiter::DefaultCap() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  return CapForDescriptorLimit(limit.rlim_cur);
}

ConnectionLimiter::Slot::~Slot() { Release(); }

void ConnectionLimiter::Slot::SetIdle(bool idle) { limiter_->SetIdle(*this, idle); }

void ConnectionLimiter::Slot::StartHead() {
  const auto now = Clock::now();
  ConnectionLimiter& l = *limiter_;
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(l.mutex_);
    if (released_) return;
    if (phase_ == Phase::kIdle) --l.idle_;
    phase_ = Phase::kPeer;
    order_ = l.sequence_++;
    deadline_ = now + std::chrono::duration_cast<Clock::duration>(l.bounds_.headTimeout);
    resume = l.TakeWaitingLocked();
  }
  for (auto& fn : resume) fn();
}

void ConnectionLimiter::Slot::StartBody() {
  const auto now = Clock::now();
  ConnectionLimiter& l = *limiter_;
  std::lock_guard lock(l.mutex_);
  if (released_) return;
  if (phase_ == Phase::kIdle) --l.idle_;
  phase_ = Phase::kPeer;
  bodyStart_ = now;
  deadline_ = now + std::chrono::duration_cast<Clock::duration>(l.bounds_.bodyGrace);
}

void ConnectionLimiter::Slot::BodyProgress(uint64_t total) {
  ConnectionLimiter& l = *limiter_;
  const uint64_t rate = std::max<uint64_t>(l.bounds_.bodyMinRate, 1);
  // Whole seconds and the rest apart: no overflow for any total.
  const auto earned = std::chrono::seconds(total / rate) +
                      std::chrono::nanoseconds((total % rate) * 1'000'000'000 / rate);
  std::lock_guard lock(l.mutex_);
  if (released_ || phase_ != Phase::kPeer) return;
  deadline_ = bodyStart_ + std::chrono::duration_cast<Clock::duration>(l.bounds_.bodyGrace) +
              std::chrono::duration_cast<Clock::duration>(earned);
}

void ConnectionLimiter::Slot::ServerTurn() {
  ConnectionLimiter& l = *limiter_;
  std::lock_guard lock(l.mutex_);
  if (released_) return;
  if (phase_ == Phase::kIdle) --l.idle_;
  phase_ = Phase::kServer;
  deadline_ = Clock::time_point::max();
}

void ConnectionLimiter::Slot::AnswerQueued(uint64_t n) {
  ConnectionLimiter& l = *limiter_;
  std::vector<std::function<void()>> closers;
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(l.mutex_);
    if (released_) return;
    if (phase_ == Phase::kIdle) --l.idle_;
    phase_ = Phase::kPeer;
    deadline_ = Clock::time_point::max();  // the write has its own deadline
    queued_ += n;
    l.queued_ += n;
    l.PublishQueuedLocked();
    lastWrite_ = l.sequence_++;
    while (l.queued_ > l.bounds_.queuedAnswerLimit) {
      // The reader that has taken nothing for the longest time goes.
      Slot* slowest = nullptr;
      for (Slot* s = l.first_; s; s = s->next_) {
        if (s == this || s->queued_ == 0 || !s->closer_) continue;
        if (!slowest || s->lastWrite_ < slowest->lastWrite_) slowest = s;
      }
      if (!slowest) break;
      closers.push_back(l.TakeLocked(*slowest, Closed::kLimit));
    }
    resume = l.TakeWaitingLocked();
  }
  for (auto& closer : closers) closer();
  for (auto& fn : resume) fn();
}

void ConnectionLimiter::Slot::AnswerWritten(uint64_t n) {
  ConnectionLimiter& l = *limiter_;
  std::lock_guard lock(l.mutex_);
  if (released_) return;
  n = std::min(n, queued_);
  queued_ -= n;
  l.queued_ -= n;
  l.PublishQueuedLocked();
  lastWrite_ = l.sequence_++;
}

void ConnectionLimiter::Slot::Release() { limiter_->Release(*this); }

std::unique_ptr<ConnectionLimiter::Slot> ConnectionLimiter::Add(std::function<void()> closer) {
  std::unique_ptr<Slot> slot(new Slot(shared_from_this(), std::move(closer)));
  if (counters_) counters_->opened.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  ++count_;
  slot->order_ = sequence_++;
  slot->next_ = first_;
  if (first_) first_->prev_ = slot.get();
  first_ = slot.get();
  return slot;
}

std::function<void()> ConnectionLimiter::TakeLocked(Slot& slot, Slot::Closed why) {
  if (slot.closer_) slot.closed_ = why;
  queued_ -= slot.queued_;
  slot.queued_ = 0;
  PublishQueuedLocked();
  return std::move(slot.closer_);
}

ConnectionLimiter::Slot* ConnectionLimiter::VictimLocked(const Slot* spare) const {
  // Idle longest first, else the request its peer has kept going longest.
  Slot* victim = nullptr;
  for (Slot* s = first_; s; s = s->next_) {
    if (s == spare || !s->closer_ || s->phase_ == Phase::kServer) continue;
    if (!victim) {
      victim = s;
      continue;
    }
    const bool idle = s->phase_ == Phase::kIdle;
    const bool victimIdle = victim->phase_ == Phase::kIdle;
    if (idle != victimIdle ? idle : s->order_ < victim->order_) victim = s;
  }
  return victim;
}

bool ConnectionLimiter::MayAccept() const {
  std::lock_guard lock(mutex_);
  return count_ < cap_ || (count_ == cap_ && VictimLocked());
}

void ConnectionLimiter::ShedExcess(const Slot* newcomer) {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t over = count_ > cap_ ? count_ - cap_ : 0; over > 0; --over) {
      Slot* victim = VictimLocked(newcomer);
      if (!victim) break;
      closers.push_back(TakeLocked(*victim, Slot::Closed::kLimit));
    }
  }
  // Closing releases the victims' places (through their streams), outside the lock.
  for (auto& closer : closers) closer();
}

void ConnectionLimiter::WaitForRoom(std::function<void()> resume) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    if (count_ < cap_) {
      now = true;
    } else {
      waiting_.push_back(std::move(resume));
    }
  }
  if (now) resume();
}

std::size_t ConnectionLimiter::Sweep(Clock::time_point now) {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mutex_);
    for (Slot* s = first_; s; s = s->next_) {
      if (s->closer_ && s->phase_ == Phase::kPeer && s->deadline_ <= now) {
        closers.push_back(TakeLocked(*s, Slot::Closed::kDeadline));
      }
    }
  }
  for (auto& closer : closers) closer();
  return closers.size();
}

std::size_t ConnectionLimiter::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t ConnectionLimiter::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

uint64_t ConnectionLimiter::QueuedAnswerBytes() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

void ConnectionLimiter::SetIdle(Slot& slot, bool idle) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    if (slot.released_ || idle == (slot.phase_ == Phase::kIdle)) return;
    slot.order_ = sequence_++;
    if (idle) {
      slot.phase_ = Phase::kIdle;
      slot.deadline_ = Clock::time_point::max();
      ++idle_;
    } else {
      slot.phase_ = Phase::kPeer;
      --idle_;
    }
    resume = TakeWaitingLocked();
  }
  for (auto& fn : resume) fn();
}

void ConnectionLimiter::Release(Slot& slot) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    if (slot.released_) return;
    slot.released_ = true;
    if (slot.phase_ == Phase::kIdle) --idle_;
    queued_ -= slot.queued_;
    slot.queued_ = 0;
    PublishQueuedLocked();
    if (slot.prev_) {
      slot.prev_->next_ = slot.next_;
    } else {
      first_ = slot.next_;
    }
    if (slot.next_) slot.next_->prev_ = slot.prev_;
    slot.prev_ = slot.next_ = nullptr;
    --count_;
    resume.swap(waiting_);
  }
  if (counters_) {
    auto& closed = slot.closed_ == Slot::Closed::kDeadline ? counters_->closedDeadline
                   : slot.closed_ == Slot::Closed::kLimit  ? counters_->closedLimit
                                                           : counters_->closedPeer;
    closed.fetch_add(1, std::memory_order_relaxed);
  }
  for (auto& fn : resume) fn();
}

}  // namespace Sorn::Asio
