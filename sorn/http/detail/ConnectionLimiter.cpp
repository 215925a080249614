/*
 * Keeps the books on open connections: each Slot sits in one linked list and adds its queued
 * answer bytes, its reservation and its wide body to the limiter's totals, all under the limiter's
 * one mutex. A request usually takes a slot through head, body, the server's turn and answer back
 * to idle, and that phase decides which deadline Sweep applies and whether VictimLocked may close
 * it. Closers and waiters are gathered under the lock and run only after it is let go, because
 * they may come back into the limiter, as closing does through Release. Add comes first, then
 * ShedExcess for the newcomer, and Release undoes every count the slot holds.
 */
#include "sorn/http/detail/ConnectionLimiter.h"

#include <sys/resource.h>

#include <algorithm>

#include "sorn/core/common/Mutex.h"

namespace Sorn::Asio {

// The early return also keeps the unsigned subtraction from wrapping. A limit of 100 gives 1, 200
// gives 200 - 128 = 72, and 1024 gives 896, cut to 256.
std::size_t ConnectionLimiter::CapForDescriptorLimit(uint64_t descriptorLimit) {
  if (descriptorLimit <= kDescriptorReserve + 1) return 1;
  return static_cast<std::size_t>(
      std::min<uint64_t>(descriptorLimit - kDescriptorReserve, kMaxConnections));
}

std::size_t ConnectionLimiter::DefaultCap() {
  rlimit limit{};
  // With no usable number from the kernel the fixed upper bound stands in.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  return CapForDescriptorLimit(limit.rlim_cur);
}

// An earlier explicit Release does no harm here: released_ makes the second one return at once.
ConnectionLimiter::Slot::~Slot() { Release(); }

void ConnectionLimiter::Slot::SetIdle(bool idle) { limiter_->SetIdle(*this, idle); }

// Taking a new order_ makes the slot the youngest of its rank in VictimLocked. The accept waiters
// are woken because a connection that changed phase may have become one to close for room.
void ConnectionLimiter::Slot::StartHead() {
  const auto now = Clock::now();
  ConnectionLimiter& l = *limiter_;
  std::vector<std::function<void()>> resume;
  {
    Sorn::MutexLock lock(l.mutex_);
    if (released_) return;
    // idle_ must match the number of slots in kIdle, so each method that moves a slot out of that
    // phase takes it off first.
    if (phase_ == Phase::kIdle) --l.idle_;
    phase_ = Phase::kPeer;
    owes_ = Owes::kHead;
    since_ = now;
    order_ = l.sequence_++;
    deadline_ = now + std::chrono::duration_cast<Clock::duration>(l.bounds_.headTimeout);
    resume = l.TakeWaitingLocked();
  }
  for (auto& fn : resume) fn();
}

// Unlike StartHead this leaves order_ alone, so the slot's age within its rank still counts from
// its head. since_ restarts, as BodyProgress measures the body's pace from it.
void ConnectionLimiter::Slot::StartBody() {
  const auto now = Clock::now();
  ConnectionLimiter& l = *limiter_;
  Sorn::MutexLock lock(l.mutex_);
  if (released_) return;
  if (phase_ == Phase::kIdle) --l.idle_;
  phase_ = Phase::kPeer;
  owes_ = Owes::kBody;
  since_ = now;
  deadline_ = now + std::chrono::duration_cast<Clock::duration>(l.bounds_.bodyGrace);
}

// The deadline is worked out afresh from since_ on each call, so total must be the sum so far and
// not the last read. At 8192 bytes per second and a grace of 10 s, a total of 12288 earns 1.5 s,
// and the deadline falls 11.5 s after the body began. The floor of 1 on the rate avoids a division
// by zero.
void ConnectionLimiter::Slot::BodyProgress(uint64_t total) {
  ConnectionLimiter& l = *limiter_;
  const uint64_t rate = std::max<uint64_t>(l.bounds_.bodyMinRate, 1);
  // Whole seconds and the rest apart: no overflow for any total.
  const auto earned = std::chrono::seconds(total / rate) +
                      std::chrono::nanoseconds((total % rate) * 1'000'000'000 / rate);
  Sorn::MutexLock lock(l.mutex_);
  // A report that comes after ServerTurn must not bring a peer's deadline back while the call
  // runs.
  if (released_ || phase_ != Phase::kPeer) return;
  deadline_ = since_ + std::chrono::duration_cast<Clock::duration>(l.bounds_.bodyGrace) +
              std::chrono::duration_cast<Clock::duration>(earned);
}

// In kServer neither Sweep nor VictimLocked touches the slot; only AnswerQueued on another slot
// may still close it, and only while it has queued bytes.
void ConnectionLimiter::Slot::ServerTurn() {
  ConnectionLimiter& l = *limiter_;
  Sorn::MutexLock lock(l.mutex_);
  if (released_) return;
  if (phase_ == Phase::kIdle) --l.idle_;
  phase_ = Phase::kServer;
  deadline_ = Clock::time_point::max();
}

// Sets the mark alone and leaves phase and deadline as they are. A served slot no longer falls
// under the fresh grace and no longer ranks 0 by default.
void ConnectionLimiter::Slot::Served() {
  Sorn::MutexLock lock(limiter_->mutex_);
  served_ = true;
}

// Turns the reservation made at admission into the bytes really queued, then closes other readers
// until the total fits the bound again.
void ConnectionLimiter::Slot::AnswerQueued(uint64_t n) {
  ConnectionLimiter& l = *limiter_;
  std::vector<std::function<void()>> closers;
  std::vector<std::function<void()>> resume;
  {
    Sorn::MutexLock lock(l.mutex_);
    if (released_) return;
    if (phase_ == Phase::kIdle) --l.idle_;
    // Later pieces of the same answer skip this block, so since_ and taken_ go on measuring the
    // whole answer and a slow reader gains no new grace with each piece.
    if (phase_ != Phase::kPeer || owes_ != Owes::kAnswer) {
      // The first piece of an answer: its pace is counted from now.
      owes_ = Owes::kAnswer;
      since_ = Clock::now();
      taken_ = 0;
      answer_ = 0;
      order_ = l.sequence_++;
    }
    // Its answer counts as what it is from now on.
    l.reserved_ -= reserved_;
    reserved_ = 0;
    phase_ = Phase::kPeer;
    served_ = true;
    deadline_ = Clock::time_point::max();  // the write has its own deadline
    queued_ += n;
    // An answer written in pieces holds only a piece at a time.
    answer_ = std::max(answer_, queued_);
    l.queued_ += n;
    l.PublishQueuedLocked();
    lastWrite_ = l.sequence_++;
    // Each round ends with TakeLocked setting the victim's queued_ to zero, so the total falls and
    // the loop ends.
    while (l.queued_ > l.bounds_.queuedAnswerLimit) {
      // The reader that has taken nothing for the longest time goes.
      Slot* slowest = nullptr;
      for (Slot* s = l.first_; s; s = s->next_) {
        // The slot now queuing is never its own victim, and one without a closer has been taken
        // already.
        if (s == this || s->queued_ == 0 || !s->closer_) continue;
        if (!slowest || s->lastWrite_ < slowest->lastWrite_) slowest = s;
      }
      // With no other reader to close, the total may stay above the bound: one large answer is let
      // through.
      if (!slowest) break;
      closers.push_back(l.TakeLocked(*slowest, Closed::kLimit));
    }
    resume = l.TakeWaitingLocked();
  }
  for (auto& closer : closers) closer();
  for (auto& fn : resume) fn();
}

// Written bytes make room in the answer bound, so this is where waiting requests are admitted
// while connections stay open.
void ConnectionLimiter::Slot::AnswerWritten(uint64_t n) {
  ConnectionLimiter& l = *limiter_;
  std::vector<std::function<void()>> admitted;
  {
    Sorn::MutexLock lock(l.mutex_);
    if (released_) return;
    taken_ += n;
    // TakeLocked may have set queued_ to zero while a write was still under way. Its completion
    // then subtracts 0 here, where the full n would wrap both unsigned totals.
    n = std::min(n, queued_);
    queued_ -= n;
    l.queued_ -= n;
    l.PublishQueuedLocked();
    // Any progress, however small, moves the slot to the back of the choice AnswerQueued makes
    // among slow readers.
    lastWrite_ = l.sequence_++;
    admitted = l.AdmitLocked();
  }
  for (auto& go : admitted) go();
}

bool ConnectionLimiter::Slot::TryAdmitLocked() {
  if (released_) return true;  // the request's reads end at once
  const uint64_t reserve = ReserveFor(*this);
  // A request may not pass those already waiting, even when it would fit, so a large reservation
  // at the front is not starved by small ones.
  if (!limiter_->admitting_.empty() || !limiter_->FitsLocked(reserve)) return false;
  reserved_ += reserve;
  limiter_->reserved_ += reserve;
  return true;
}

bool ConnectionLimiter::Slot::TryAdmit() {
  Sorn::MutexLock lock(limiter_->mutex_);
  return TryAdmitLocked();
}

// The queue holds a bare pointer to the slot, which stays valid because Release takes the entry
// out. It takes out one entry only, so a slot must not ask again while it waits.
bool ConnectionLimiter::Slot::Admit(std::function<void()> later) {
  Sorn::MutexLock lock(limiter_->mutex_);
  if (TryAdmitLocked()) return true;
  waiting_ = true;
  limiter_->admitting_.emplace_back(this, std::move(later));
  return false;
}

// Stops at the first waiter that does not fit, though a smaller one behind it might. The
// reservation is booked here under the lock, before the callable runs, so nobody else can take the
// room in between.
std::vector<std::function<void()>> ConnectionLimiter::AdmitLocked() {
  std::vector<std::function<void()>> admitted;
  while (!admitting_.empty()) {
    Slot& slot = *admitting_.front().first;
    const uint64_t reserve = ReserveFor(slot);
    if (!FitsLocked(reserve)) break;
    slot.waiting_ = false;
    slot.reserved_ += reserve;
    reserved_ += reserve;
    admitted.push_back(std::move(admitting_.front().second));
    admitting_.pop_front();
  }
  return admitted;
}

bool ConnectionLimiter::Slot::AdmitBody(uint64_t bytes, std::function<void()> later) {
  ConnectionLimiter& l = *limiter_;
  std::vector<std::function<void()>> resume;
  {
    Sorn::MutexLock lock(l.mutex_);
    if (released_) return true;      // the request's reads end at once
    if (bodyWaiting_) return false;  // asked already: later runs once
    // A body still counted from before is taken off first, so asking again replaces its count and
    // does not add to it.
    l.bodies_ -= body_;
    // Zero in body_ means that no body is counted, so an admitted one counts at least 1.
    body_ = std::max<uint64_t>(bytes, 1);
    if (l.bodyAdmitting_.empty() && l.BodyFitsLocked(body_)) {
      l.bodies_ += body_;
      return true;
    }
    // From here body_ holds only the size asked for; AdmitBodiesLocked adds it to bodies_ when the
    // wait ends.
    bodyWaiting_ = true;
    l.bodyAdmitting_.emplace_back(this, std::move(later));
    // The wait is the server's, so no deadline of the peer's runs; yet at
    // the cap the connection may be closed for room as one whose body is
    // to come (first of all when it never completed a request).
    if (phase_ == Phase::kIdle) --l.idle_;
    phase_ = Phase::kPeer;
    owes_ = Owes::kBody;
    deadline_ = Clock::time_point::max();
    resume = l.TakeWaitingLocked();
  }
  for (auto& fn : resume) fn();
  return false;
}

// Replaces the body's count without testing the bound, so a parse larger than foreseen may carry
// bodies_ past it. If 18 MiB were counted and 5 are held now, 13 become free and the waiting
// bodies are tried; growth admits nobody.
void ConnectionLimiter::Slot::BodyHolds(uint64_t bytes) {
  ConnectionLimiter& l = *limiter_;
  std::vector<std::function<void()>> admitted;
  {
    Sorn::MutexLock lock(l.mutex_);
    if (released_ || bodyWaiting_ || body_ == 0) return;
    bytes = std::max<uint64_t>(bytes, 1);
    l.bodies_ = l.bodies_ - body_ + bytes;
    const bool less = bytes < body_;
    body_ = bytes;
    if (less) admitted = l.AdmitBodiesLocked();
  }
  for (auto& go : admitted) go();
}

void ConnectionLimiter::Slot::BodyDone() {
  ConnectionLimiter& l = *limiter_;
  std::vector<std::function<void()>> admitted;
  {
    Sorn::MutexLock lock(l.mutex_);
    if (released_) return;
    admitted = l.DropBodyLocked(*this);
  }
  for (auto& go : admitted) go();
}

// A waiting body was never added to bodies_, so only its queue entry goes; subtracting it would
// wrap the total. Setting body_ to 0 makes a second call subtract nothing. The queue is tried in
// both cases, since a large body leaving the front may let the next one in.
std::vector<std::function<void()>> ConnectionLimiter::DropBodyLocked(Slot& slot) {
  if (slot.bodyWaiting_) {
    slot.bodyWaiting_ = false;
    EraseWaiter(bodyAdmitting_, slot);
  } else {
    bodies_ -= slot.body_;
  }
  slot.body_ = 0;
  return AdmitBodiesLocked();
}

// Keeps strict arrival order as AdmitLocked does: a front body that does not fit holds back those
// behind it.
std::vector<std::function<void()>> ConnectionLimiter::AdmitBodiesLocked() {
  std::vector<std::function<void()>> admitted;
  while (!bodyAdmitting_.empty()) {
    Slot& slot = *bodyAdmitting_.front().first;
    if (!BodyFitsLocked(slot.body_)) break;
    slot.bodyWaiting_ = false;
    bodies_ += slot.body_;
    admitted.push_back(std::move(bodyAdmitting_.front().second));
    bodyAdmitting_.pop_front();
  }
  return admitted;
}

void ConnectionLimiter::Slot::Release() { limiter_->Release(*this); }

// Does not check the cap: the caller asks MayAccept before and calls ShedExcess after. The slot
// shares ownership of the limiter, so the limiter must itself be held by a shared_ptr. A new slot
// starts in kPeer with no deadline, so until SetIdle or StartHead is called Sweep has no limit to
// hold it to.
std::unique_ptr<ConnectionLimiter::Slot> ConnectionLimiter::Add(std::function<void()> closer,
                                                                std::optional<PeerKey> peer,
                                                                Clock::time_point now) {
  std::unique_ptr<Slot> slot(new Slot(shared_from_this(), std::move(closer)));
  if (counters_) counters_->opened.fetch_add(1, std::memory_order_relaxed);
  if (tally_) tally_->open.fetch_add(1, std::memory_order_relaxed);
  Sorn::MutexLock lock(mutex_);
  ++count_;
  slot->order_ = sequence_++;
  slot->opened_ = now;
  slot->idleSince_ = now;
  slot->peer_ = peer;
  if (peer) ++peers_[*peer];
  slot->next_ = first_;
  if (first_) first_->prev_ = slot.get();
  first_ = slot.get();
  return slot;
}

// Marks the slot as being closed: without a closer the other methods pass over it. It stays in the
// list and in count_ until Release, so callers must run the closer once the lock is let go. The
// reason is set only while a closer is there, so the first one stands.
std::function<void()> ConnectionLimiter::TakeLocked(Slot& slot, Slot::Closed why) {
  if (slot.closer_) slot.closed_ = why;
  queued_ -= slot.queued_;
  slot.queued_ = 0;
  PublishQueuedLocked();
  return std::move(slot.closer_);
}

// With the default 64 KiB send buffer the first 128 KiB taken earn nothing. A peer that took 1 MiB
// has 917504 bytes counted, which at 8192 per second earn 112 s; with 10 s of grace it falls
// behind 122 s after the answer began.
ConnectionLimiter::Clock::time_point ConnectionLimiter::AnswerDueLocked(
    const Slot& slot, std::chrono::nanoseconds grace) const {
  const uint64_t rate = std::max<uint64_t>(bounds_.bodyMinRate, 1);
  // What the kernel's send buffer takes at once is no sign of a reader.
  const uint64_t buffered = 2 * static_cast<uint64_t>(std::max(bounds_.sendBuffer, 0));
  const uint64_t taken = slot.taken_ > buffered ? slot.taken_ - buffered : 0;
  const auto earned = std::chrono::seconds(taken / rate) +
                      std::chrono::nanoseconds((taken % rate) * 1'000'000'000 / rate);
  return slot.since_ + std::chrono::duration_cast<Clock::duration>(grace) +
         std::chrono::duration_cast<Clock::duration>(earned);
}

// For a head the pace is stricter than the deadline: a served client whose head began 1.5 s ago
// already ranks 0, though Sweep would leave it until 10 s by default. For a body the two are the
// same moment.
int ConnectionLimiter::RankLocked(const Slot& slot, Clock::time_point now) const {
  if (!slot.served_) return 0;
  if (slot.phase_ == Phase::kIdle) return 1;
  if (slot.phase_ == Phase::kServer) return 2;
  // Whether the peer is behind the minimum rate.
  Clock::time_point due = slot.deadline_;  // a body's
  if (slot.owes_ == Owes::kHead) {
    due = slot.since_ +
          std::min<Clock::duration>(
              kHeadPace, std::chrono::duration_cast<Clock::duration>(bounds_.headTimeout));
  } else if (slot.owes_ == Owes::kAnswer) {
    due = AnswerDueLocked(slot, bounds_.bodyGrace);
  }
  return now < due ? 2 : 0;
}

bool ConnectionLimiter::OverShareLocked(const Slot& slot) const {
  if (bounds_.perPeer == 0 || !slot.peer_) return false;
  const auto it = peers_.find(*slot.peer_);
  // The newcomer is in the count already, since Add runs first: with a share of 8, the ninth
  // connection is the first one over.
  return it != peers_.end() && it->second > bounds_.perPeer;
}

// Only picks and changes nothing, so MayAccept can use it as a question and ShedExcess as a
// choice.
ConnectionLimiter::Slot* ConnectionLimiter::VictimLocked(const Slot* spare, Clock::time_point now,
                                                         const PeerKey* of) const {
  // Best first: the lower rank, then a peer over its share, then the one in
  // its state longest.
  Slot* victim = nullptr;
  int victimRank = 0;
  bool victimOver = false;
  bool spared = false;  // a connection within its fresh grace
  for (Slot* s = first_; s; s = s->next_) {
    // A slot in its server's turn is passed over whatever its rank. When one peer is asked for,
    // slots without an address never match, and only that peer's fresh connections can set spared.
    if (s == spare || !s->closer_ || s->phase_ == Phase::kServer || (of && s->peer_ != *of)) {
      continue;
    }
    if (!s->served_ && now - s->opened_ < bounds_.freshGrace) {
      spared = true;
      continue;
    }
    const int rank = RankLocked(*s, now);
    if (rank == 2) continue;
    const bool over = OverShareLocked(*s);
    // Rank decides before share, and share before age: a young slot of rank 0 goes before an old
    // one of rank 1, even when the older one's peer is over its share.
    if (!victim || rank < victimRank ||
        (rank == victimRank &&
         (over > victimOver || (over == victimOver && s->order_ < victim->order_)))) {
      victim = s;
      victimRank = rank;
      victimOver = over;
    }
  }
  // A served client between its requests waits while newcomers are within
  // their grace: they may be only holding a place.
  if (victim && victimRank == 1 && spared) return nullptr;
  return victim;
}

// One past the cap is a plain no, even with a victim at hand: a newcomer that found no room is
// still waiting there.
bool ConnectionLimiter::MayAccept() const {
  Sorn::MutexLock lock(mutex_);
  return count_ < cap_ || (count_ == cap_ && VictimLocked(nullptr, Clock::now()));
}

// Expects newcomer to be counted by Add already, so at a cap of 32 it sees 33 and closes one.
bool ConnectionLimiter::ShedExcess(Slot* newcomer, Clock::time_point now) {
  std::vector<std::function<void()>> closers;
  bool refused = false;
  {
    Sorn::MutexLock lock(mutex_);
    if (count_ > cap_ && newcomer && newcomer->closer_ && OverShareLocked(*newcomer)) {
      // Its peer held its share already: one of that peer's own makes room
      // (on a host every local client is 127.0.0.1), else it goes, never
      // another peer's; alone in the door, it waits for room as any does.
      if (Slot* own = VictimLocked(newcomer, now, &*newcomer->peer_)) {
        closers.push_back(TakeLocked(*own, Slot::Closed::kRoom));
      } else if (peers_.size() > 1) {
        refused = true;
        closers.push_back(TakeLocked(*newcomer, Slot::Closed::kShare));
      }
    } else {
      // The excess is worked out once, because TakeLocked does not lower count_; that happens in
      // Release, after the closers run.
      for (std::size_t over = count_ > cap_ ? count_ - cap_ : 0; over > 0; --over) {
        Slot* victim = VictimLocked(newcomer, now);
        if (!victim) break;
        closers.push_back(TakeLocked(*victim, Slot::Closed::kRoom));
      }
    }
  }
  // Closing releases the victims' places (through their streams), outside the lock.
  for (auto& closer : closers) closer();
  return !refused;
}

// The count is read and the waiter stored under one lock, so a place freed just before the call is
// not missed. Waiters are all woken together and then forgotten, so each must check for room again
// and, if there is none, wait anew.
void ConnectionLimiter::WaitForRoom(std::function<void()> resume) {
  bool now = false;
  {
    Sorn::MutexLock lock(mutex_);
    if (count_ < cap_) {
      now = true;
    } else {
      waiting_.push_back(std::move(resume));
    }
  }
  if (now) resume();
}

// Victims are only taken during the walk and closed after it, since Release unlinks slots from the
// very list being walked.
std::size_t ConnectionLimiter::Sweep(Clock::time_point now) {
  std::vector<std::function<void()>> closers;
  std::vector<std::function<void()>> resume;
  std::size_t late = 0;
  {
    Sorn::MutexLock lock(mutex_);
    // A connection spared for its first moments may be closed for room now.
    if (bounds_.freshGrace > std::chrono::nanoseconds::zero()) resume = TakeWaitingLocked();
    // While requests wait for the answer bound, the readers behind the
    // minimum rate make room.
    const bool waiting = !admitting_.empty();
    for (Slot* s = first_; s; s = s->next_) {
      if (!s->closer_) continue;
      if (s->phase_ == Phase::kIdle) {
        // With an idle timeout of 60 s and 5 s for the first request, a connection that was never
        // served goes after 5 s idle and a served one after 60 s. A limit of 0 closes nobody.
        const auto limit = s->served_ || bounds_.firstRequestTimeout.count() == 0
                               ? bounds_.idleTimeout
                               : bounds_.firstRequestTimeout;
        if (limit.count() > 0 && now - s->idleSince_ >= limit) {
          closers.push_back(TakeLocked(*s, Slot::Closed::kIdle));
        }
        continue;
      }
      if (s->phase_ != Phase::kPeer) continue;
      if (s->deadline_ <= now) {
        closers.push_back(TakeLocked(*s, Slot::Closed::kDeadline));
        // Only heads and bodies are counted: an answer's deadline_ is set to max when it is
        // queued.
        ++late;
      } else if (waiting && s->owes_ == Owes::kAnswer && s->queued_ > 0 &&
                 now >= AnswerDueLocked(*s, std::min<std::chrono::nanoseconds>(bounds_.bodyGrace,
                                                                               kWaitingGrace))) {
        // Here the grace is at most 500 ms instead of bodyGrace, so a reader that took no more
        // than the kernel's buffer may hold goes half a second after its answer began.
        closers.push_back(TakeLocked(*s, Slot::Closed::kLimit));
      }
    }
  }
  for (auto& closer : closers) closer();
  for (auto& fn : resume) fn();
  return late;
}

std::size_t ConnectionLimiter::Count() const {
  Sorn::MutexLock lock(mutex_);
  return count_;
}

std::size_t ConnectionLimiter::IdleCount() const {
  Sorn::MutexLock lock(mutex_);
  return idle_;
}

std::size_t ConnectionLimiter::PeerCount(const PeerKey& peer) const {
  Sorn::MutexLock lock(mutex_);
  const auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second;
}

std::size_t ConnectionLimiter::AdmissionsWaiting() const {
  Sorn::MutexLock lock(mutex_);
  return admitting_.size();
}

// Bodies still waiting are not in this sum; they are added when admitted.
uint64_t ConnectionLimiter::WideBodyBytes() const {
  Sorn::MutexLock lock(mutex_);
  return bodies_;
}

std::size_t ConnectionLimiter::WideBodiesWaiting() const {
  Sorn::MutexLock lock(mutex_);
  return bodyAdmitting_.size();
}

// Reservations of admitted requests are not included, though FitsLocked counts them too.
uint64_t ConnectionLimiter::QueuedAnswerBytes() const {
  Sorn::MutexLock lock(mutex_);
  return queued_;
}

void ConnectionLimiter::SetIdle(Slot& slot, bool idle) {
  std::vector<std::function<void()>> resume;
  {
    Sorn::MutexLock lock(mutex_);
    // Asking for the state the slot is already in changes nothing, which keeps idle_ exact and
    // leaves the idle clock and the slot's age running.
    if (slot.released_ || idle == (slot.phase_ == Phase::kIdle)) return;
    slot.order_ = sequence_++;
    if (idle) {
      slot.phase_ = Phase::kIdle;
      slot.deadline_ = Clock::time_point::max();
      slot.idleSince_ = Clock::now();
      ++idle_;
    } else {
      // No deadline is set here, and the one from the idle phase is max, so the head has no time
      // limit until StartHead is called.
      slot.phase_ = Phase::kPeer;
      slot.owes_ = Owes::kHead;
      slot.since_ = Clock::now();
      --idle_;
    }
    resume = TakeWaitingLocked();
  }
  for (auto& fn : resume) fn();
}

// Gives back everything the slot holds, once. The order matters: its own entries leave both queues
// before those queues are served, or its own callable could run for a slot already released.
void ConnectionLimiter::Release(Slot& slot) {
  std::vector<std::function<void()>> resume;
  std::vector<std::function<void()>> admitted;
  {
    Sorn::MutexLock lock(mutex_);
    if (slot.released_) return;
    slot.released_ = true;
    if (slot.phase_ == Phase::kIdle) --idle_;
    queued_ -= slot.queued_;
    slot.queued_ = 0;
    reserved_ -= slot.reserved_;
    slot.reserved_ = 0;
    PublishQueuedLocked();
    if (slot.waiting_) {
      slot.waiting_ = false;
      EraseWaiter(admitting_, slot);
    }
    admitted = AdmitLocked();
    for (auto& go : DropBodyLocked(slot)) admitted.push_back(std::move(go));
    if (slot.prev_) {
      slot.prev_->next_ = slot.next_;
    } else {
      first_ = slot.next_;
    }
    if (slot.next_) slot.next_->prev_ = slot.prev_;
    slot.prev_ = slot.next_ = nullptr;
    --count_;
    if (slot.peer_) {
      const auto it = peers_.find(*slot.peer_);
      // Dropping an address at zero keeps peers_.size() equal to the number of addresses with open
      // connections, which ShedExcess relies on.
      if (it != peers_.end() && --it->second == 0) peers_.erase(it);
    }
    resume.swap(waiting_);
  }
  using Closed = Slot::Closed;
  if (counters_) {
    // closed_ can be read without the lock now: the slot is out of the list and marked released,
    // so TakeLocked no longer reaches it.
    const Closed why = slot.closed_;
    // An idle timeout counts as a deadline here, and a slot whose closer was never taken counts as
    // closed by the peer.
    auto& closed = why == Closed::kDeadline || why == Closed::kIdle ? counters_->closedDeadline
                   : why == Closed::kNot                            ? counters_->closedPeer
                                                                    : counters_->closedLimit;
    closed.fetch_add(1, std::memory_order_relaxed);
  }
  if (tally_) {
    tally_->open.fetch_sub(1, std::memory_order_relaxed);
    // Closings for the answer bound and those not made by the limiter lower open but have no
    // reason of their own in the tally.
    std::atomic<uint64_t>* reason = slot.closed_ == Closed::kRoom       ? &tally_->room
                                    : slot.closed_ == Closed::kShare    ? &tally_->overShare
                                    : slot.closed_ == Closed::kIdle     ? &tally_->idle
                                    : slot.closed_ == Closed::kDeadline ? &tally_->deadline
                                                                        : nullptr;
    if (reason) reason->fetch_add(1, std::memory_order_relaxed);
  }
  for (auto& fn : resume) fn();
  for (auto& go : admitted) go();
}

}  // namespace Sorn::Asio
