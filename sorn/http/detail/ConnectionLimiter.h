#pragma once

// Bounds the number of open API connections, so that clients can never take
// the descriptors that the capture files, the log files and the outgoing
// sockets need, and governs what each connection may hold:
// - at the cap the connection idle longest between requests is closed to
//   make room, else the one whose peer has kept a request going longest
//   (sending its head or body, or not reading its answer); only when every
//   connection waits for the server does accepting pause until one closes;
// - a request head must arrive whole within a deadline counted from its first
//   byte, a body at a minimum average rate after a grace period; Sweep closes
//   connections past theirs;
// - the bytes of answers queued but not yet taken by their peers are bounded
//   in total: past the bound the slowest readers are closed.
// Any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sorn/http/ServerCounters.h"

namespace Sorn::Asio {

struct ConnectionBounds {
  // A whole request head, from its first byte.
  std::chrono::nanoseconds headTimeout{std::chrono::seconds(10)};
  // A body: this long, plus one second per bodyMinRate bytes received.
  std::chrono::nanoseconds bodyGrace{std::chrono::seconds(10)};
  uint64_t bodyMinRate = 8192;  // bytes per second
  // Answer bytes queued and not yet written, all connections together.
  uint64_t queuedAnswerLimit = 64ull << 20;
};

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  using Clock = std::chrono::steady_clock;

  // Descriptors kept free for everything else of the process.
  static constexpr std::size_t kDescriptorReserve = 128;
  // Upper bound whatever the descriptor limit: with the 2.5 MB body limit the
  // request bodies of all connections stay below 640 MB.
  static constexpr std::size_t kMaxConnections = 256;

  // The cap for the process's descriptor limit (soft RLIMIT_NOFILE): that
  // limit less the reserve, at most kMaxConnections, at least 1.
  static std::size_t CapForDescriptorLimit(uint64_t descriptorLimit);
  static std::size_t DefaultCap();

  // Whose turn it is on a connection.
  enum class Phase {
    kIdle,    // between requests (evicted first)
    kPeer,    // the peer's: head or body to come, or an answer not taken
    kServer,  // the server's: the call runs
  };

  // One open connection. Releasing it (or destroying it) frees its place.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Between requests (evictable) or not (a head has begun).
    void SetIdle(bool idle);
    // A head has begun: its deadline starts now.
    void StartHead();
    // The body is read from now on; then after each read the total so far.
    void StartBody();
    void BodyProgress(uint64_t total);
    // The call runs: no deadline of the peer's.
    void ServerTurn();
    // An answer of n bytes is queued (may close the slowest other readers);
    // then n bytes of it were written.
    void AnswerQueued(uint64_t n);
    void AnswerWritten(uint64_t n);
    void Release();

   private:
    friend class ConnectionLimiter;
    Slot(std::shared_ptr<ConnectionLimiter> limiter, std::function<void()> closer)
        : limiter_(std::move(limiter)), closer_(std::move(closer)) {}
    std::shared_ptr<ConnectionLimiter> limiter_;
    std::function<void()> closer_;  // closes the connection's socket
    Slot* prev_ = nullptr;
    Slot* next_ = nullptr;
    Phase phase_ = Phase::kPeer;
    uint64_t order_ = 0;  // when it became idle, or its request began
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point bodyStart_{};
    uint64_t queued_ = 0;
    uint64_t lastWrite_ = 0;  // order of its last progress in writing
    bool released_ = false;
    // Why the limiter closed it; counted when its place is freed.
    enum class Closed { kNot, kDeadline, kLimit } closed_ = Closed::kNot;
  };

  // counters (may be null) get every opened and closed connection.
  explicit ConnectionLimiter(std::size_t cap, ConnectionBounds bounds = {},
                             std::shared_ptr<Transport::PicoHttp::ServerCounters> counters = {})
      : cap_(cap), bounds_(bounds), counters_(std::move(counters)) {}

  // Counts a new connection; closer closes its socket (called at most once,
  // outside the limiter's lock).
  std::unique_ptr<Slot> Add(std::function<void()> closer);
  // True when one more connection may be accepted now: below the cap, or at
  // it with a connection that can be closed to make room for it.
  bool MayAccept() const;
  // Above the cap (just after accepting newcomer): closes the connection idle
  // longest, else the one whose peer has kept its request going longest; never
  // the newcomer, which stays one past the cap when nobody can make room.
  void ShedExcess(const Slot* newcomer);
  // Called once (posted by the caller's own means) when a place frees up or
  // a connection becomes one that can be closed to make room.
  void WaitForRoom(std::function<void()> resume);
  // Closes the connections past their head or body deadline; returns how many.
  std::size_t Sweep(Clock::time_point now = Clock::now());

  std::size_t Cap() const { return cap_; }
  const ConnectionBounds& Bounds() const { return bounds_; }
  std::size_t Count() const;
  std::size_t IdleCount() const;
  uint64_t QueuedAnswerBytes() const;

 private:
  void SetIdle(Slot& slot, bool idle);
  void Release(Slot& slot);
  // With the lock held: takes the slot's closer and its queued bytes.
  std::function<void()> TakeLocked(Slot& slot, Slot::Closed why);
  // With the lock held: queued_ to the counters.
  void PublishQueuedLocked() {
    if (counters_) counters_->answerBytesQueued.store(queued_, std::memory_order_relaxed);
  }
  // With the lock held: whom ShedExcess closes, or null.
  Slot* VictimLocked(const Slot* spare = nullptr) const;
  // With the lock held: the waiters to resume once the lock is let go.
  std::vector<std::function<void()>> TakeWaitingLocked() {
    std::vector<std::function<void()>> resume;
    resume.swap(waiting_);
    return resume;
  }

  const std::size_t cap_;
  const ConnectionBounds bounds_;
  const std::shared_ptr<Transport::PicoHttp::ServerCounters> counters_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::size_t idle_ = 0;
  uint64_t sequence_ = 0;
  uint64_t queued_ = 0;
  Slot* first_ = nullptr;  // every open slot
  std::vector<std::function<void()>> waiting_;
};

}  // namespace Sorn::Asio
