/*
 * Counts open connections through the slots that Add hands out, and orders the idle ones by a
 * rising sequence number. A caller that gets false from MakeRoom leaves a callback with
 * WaitForRoom, and the next Release runs it. One mutex guards the counts, the idle map and the
 * slots' state; closers and callbacks run outside it because they may call back into the limiter.
 */
#include "sorn/http/ConnectionLimiter.h"

#include <sys/resource.h>

#include <algorithm>

namespace Sorn::Asio {

std::size_t ConnectionLimiter::CapForDescriptorLimit(uint64_t descriptorLimit) {
  // Tested before the subtraction, which is unsigned and would wrap below 128. A limit of 129
  // gives 1, 300 gives 172 and 1024 gives 256.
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

void ConnectionLimiter::Slot::Release() { limiter_->Release(*this); }

std::unique_ptr<ConnectionLimiter::Slot> ConnectionLimiter::Add(std::function<void()> closer) {
  std::unique_ptr<Slot> slot(new Slot(shared_from_this(), std::move(closer)));
  std::lock_guard lock(mutex_);
  ++count_;
  return slot;
}

bool ConnectionLimiter::MakeRoom() {
  std::function<void()> closer;
  {
    std::lock_guard lock(mutex_);
    if (count_ < cap_) return true;
    if (idle_.empty()) return false;
    Slot* victim = idle_.begin()->second;
    idle_.erase(idle_.begin());
    victim->idleSince_.reset();
    closer = std::move(victim->closer_);
  }
  // Closing releases the victim's place (through its stream), outside the lock.
  if (closer) closer();
  // Counted again because the lock was open meanwhile: the place may not be free yet, or another
  // thread may have taken it.
  std::lock_guard lock(mutex_);
  return count_ < cap_;
}

void ConnectionLimiter::WaitForRoom(std::function<void()> resume) {
  bool now = false;
  {
    // Test and push share one lock, so a Release cannot slip between them and leave the callback
    // waiting.
    std::lock_guard lock(mutex_);
    if (count_ < cap_) {
      now = true;
    } else {
      waiting_.push_back(std::move(resume));
    }
  }
  if (now) resume();
}

std::size_t ConnectionLimiter::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::size_t ConnectionLimiter::IdleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void ConnectionLimiter::SetIdle(Slot& slot, bool idle) {
  std::lock_guard lock(mutex_);
  // A repeated call changes nothing, so a connection that is already idle keeps its place in the
  // order.
  if (slot.released_ || idle == slot.idleSince_.has_value()) return;
  if (idle) {
    slot.idleSince_ = idleSequence_++;
    idle_.emplace(*slot.idleSince_, &slot);
  } else {
    idle_.erase(*slot.idleSince_);
    slot.idleSince_.reset();
  }
}

void ConnectionLimiter::Release(Slot& slot) {
  std::vector<std::function<void()>> resume;
  {
    std::lock_guard lock(mutex_);
    if (slot.released_) return;
    slot.released_ = true;
    if (slot.idleSince_) idle_.erase(*slot.idleSince_);
    slot.idleSince_.reset();
    --count_;
    resume.swap(waiting_);
  }
  for (auto& fn : resume) fn();
}

}  // namespace Sorn::Asio
