#pragma once

// Bounds the number of open API connections, so that clients can never take
// the descriptors that the capture files, the log files and the outgoing
// sockets need, and governs what each connection may hold:
// - at the cap a connection is closed to make room, chosen so that a peer
//   cannot push out the clients that use the API: first those that have
//   never sent a whole request and those whose peer is behind the minimum
//   rate (a head still coming after a second, a body or the taking of an
//   answer below the rate after the grace period); only when there is none,
//   a connection idle between requests or whose peer keeps pace. Within
//   each group the one in its state longest goes first; with a fresh grace
//   (ConnectionBounds::freshGrace) one that has not sent a whole request is
//   spared until it has been open that long, and while any is so spared no
//   client that was served is closed for room: within the grace the newcomers
//   show whether they are clients (they send a request) or only hold a place,
//   so that a flood of connections that send nothing never pushes out the
//   exporters between their requests. A connection whose peer is in a call
//   or keeps pace with a request is never closed for room. With a per-peer
//   share (ConnectionBounds::perPeer), the connections of a peer address
//   holding more than its share go first within their rank, and at the cap
//   a newcomer whose peer already holds its share makes room only among
//   that peer's own connections, and is refused when none can go while
//   other peers hold the rest (alone in the door, it waits for room as any
//   newcomer). Only when
//   every connection waits for the server, or is so spared, does accepting
//   pause until one closes;
// - a connection idle between requests past ConnectionBounds::idleTimeout
//   is closed by Sweep (one that never sent a request past
//   firstRequestTimeout);
// - a request head must arrive whole within a deadline counted from its first
//   byte, a body at a minimum average rate after a grace period; Sweep closes
//   connections past theirs;
// - the bytes of answers queued but not yet taken by their peers are bounded
//   in total: past the bound the slowest readers are closed. A request whose
//   head is in is admitted only while the answers queued and those still to
//   come (each counted as the most its connection's previous answer held
//   queued at once, at least kMinReserve) fit in the bound, else it waits its turn; while one
//   waits, Sweep closes the readers behind the minimum rate after a short grace. Each connection's
//   kernel send buffer is bounded too (sendBuffer), so the kernel holds at
//   most that much more per connection;
// - wide request bodies (kWideBody bytes or more) are bounded in total from
//   the start of their reading until they and their parse are freed (read,
//   parsed, waiting for their call or held by it): one that does not fit waits with nothing more of
//   its body read, so its peer is held back by the kernel; smaller bodies are
//   never counted, so small calls never wait behind wide ones.
// Any thread.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sorn/core/common/Mutex.h"
#include "sorn/http/ServerCounters.h"

namespace Sorn::Asio {

struct ConnectionBounds {
  // A whole request head, from its first byte.
  std::chrono::nanoseconds headTimeout{std::chrono::seconds(10)};
  // A body: this long, plus one second per bodyMinRate bytes received. The
  // same rate and grace tell at the cap whether a peer taking its answer
  // keeps pace.
  std::chrono::nanoseconds bodyGrace{std::chrono::seconds(10)};
  uint64_t bodyMinRate = 8192;  // bytes per second
  // Answer bytes queued and not yet written, all connections together.
  uint64_t queuedAnswerLimit = 64ull << 20;
  // The kernel send buffer asked for each connection (SO_SNDBUF; the kernel
  // doubles it for its own bookkeeping). 0 leaves the kernel's, which grows
  // to megabytes per connection whose peer does not read.
  int sendBuffer = 64 << 10;
  // Wide request bodies being read, parsed or waiting for their call, all
  // connections together (their bytes, then what their parse took).
  uint64_t wideBodyLimit = 64ull << 20;
  // At the cap, a connection that has not sent a whole request yet is not
  // closed for room until it has been open this long: a door whose peers
  // each post once per connection would otherwise have every connection
  // just accepted pushed out by the next, before its request was read.
  // Accepting waits instead. 0: no such wait.
  std::chrono::nanoseconds freshGrace{0};
  // At the cap, the connections one peer address may hold (IPv4 and its
  // IPv6-mapped form are one address); 0: no share. Below the cap a peer
  // may hold more, so that one host alone is served with every place.
  std::size_t perPeer = 0;
  // A connection idle between requests, after one was served, is closed
  // past this (0: never); one that never sent a request, past
  // firstRequestTimeout (0: idleTimeout).
  std::chrono::nanoseconds idleTimeout{0};
  std::chrono::nanoseconds firstRequestTimeout{0};
};

// What a door shows of its connections on /metrics: open now, and closed
// or refused by the limiter, by reason. Written under the limiter's lock
// (and by a door that closes its own, gRPC's idle ones), read by any
// thread.
struct ConnectionTally {
  std::atomic<uint64_t> open{0};
  std::atomic<uint64_t> room{0};       // closed to make room at the cap
  std::atomic<uint64_t> overShare{0};  // refused at the cap: the peer holds its share
  std::atomic<uint64_t> idle{0};       // closed past the idle timeout
  std::atomic<uint64_t> deadline{0};   // a head or body past its deadline
};

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  using Clock = std::chrono::steady_clock;
  // A peer's address as 16 bytes (IPv4 as IPv6-mapped).
  using PeerKey = std::array<unsigned char, 16>;

  // Descriptors kept free for everything else of the process.
  static constexpr std::size_t kDescriptorReserve = 128;
  // Upper bound whatever the descriptor limit: with the 2.5 MB body limit the
  // request bodies of all connections stay below 640 MB.
  static constexpr std::size_t kMaxConnections = 256;
  // What a request admitted counts against the answer bound until its answer
  // is queued, unless its connection's previous answer was larger.
  static constexpr uint64_t kMinReserve = 64 << 10;
  // Bodies of this size or more count against wideBodyLimit.
  static constexpr uint64_t kWideBody = 64 << 10;
  // Until it is parsed a wide body counts as this many times its length:
  // about what the parse of a body of many small fields takes besides the
  // body itself (150,000 fields in 2.1 MB: 17 MB).
  static constexpr uint64_t kWideBodyWeight = 9;

  // The cap for the process's descriptor limit (soft RLIMIT_NOFILE): that
  // limit less the reserve, at most kMaxConnections, at least 1.
  static std::size_t CapForDescriptorLimit(uint64_t descriptorLimit);
  static std::size_t DefaultCap();

  // A head still coming this long after its first byte is behind the pace
  // (at the cap only; its deadline is headTimeout).
  static constexpr std::chrono::seconds kHeadPace{1};

  // While requests wait for admission, the grace after which a reader must
  // have kept the minimum rate.
  static constexpr std::chrono::milliseconds kWaitingGrace{500};

  // Whose turn it is on a connection.
  enum class Phase {
    kIdle,    // between requests
    kPeer,    // the peer's: head or body to come, or an answer not taken
    kServer,  // the server's: the call runs
  };
  // What the peer owes in kPeer.
  enum class Owes { kHead, kBody, kAnswer };

  // One open connection. Releasing it (or destroying it) frees its place.
  // Its state below limiter_ is the limiter's, under the limiter's lock (not
  // annotated: the analysis cannot tell that limiter_->mutex_ of a slot the
  // limiter holds is its own mutex_).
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
    // A whole request came (for a door whose requests are not answered
    // through AnswerQueued, gRPC's calls): it ranks as a client served.
    void Served();
    // An answer of n bytes is queued (may close the slowest other readers),
    // or the next piece of one; then n bytes of it were written.
    void AnswerQueued(uint64_t n);
    void AnswerWritten(uint64_t n);
    // A whole head is in: true when the request fits in the answer bound
    // now (or the slot is released already). Else false, and later runs once
    // it fits, called from another slot's progress (on any thread, inside
    // the limiter's callers: it must post its work); never once the slot is
    // released.
    bool Admit(std::function<void()> later);
    // Admit without a later: false leaves nothing queued (a request that
    // fits at once then costs no callable).
    bool TryAdmit();
    // A wide body of about bytes is to be read: true when it fits in the
    // wide-body bound now (or the slot is released already). Else false, and
    // later runs as for Admit once it fits (the caller then starts the
    // body's deadline); meanwhile no deadline runs, and at the cap the
    // connection ranks as one whose body is to come. Wide bodies are
    // admitted in arrival order.
    bool AdmitBody(uint64_t bytes, std::function<void()> later);
    // What the admitted body holds now (once parsed: its parse's memory).
    void BodyHolds(uint64_t bytes);
    // The body and its parse are freed: it counts no more (nor once the
    // slot is released).
    void BodyDone();
    void Release();

   private:
    friend class ConnectionLimiter;
    Slot(std::shared_ptr<ConnectionLimiter> limiter, std::function<void()> closer)
        : limiter_(std::move(limiter)), closer_(std::move(closer)) {}
    bool TryAdmitLocked() REQUIRES(limiter_->mutex_);
    std::shared_ptr<ConnectionLimiter> limiter_;
    std::function<void()> closer_;  // closes the connection's socket
    Slot* prev_ = nullptr;
    Slot* next_ = nullptr;
    Phase phase_ = Phase::kPeer;
    Owes owes_ = Owes::kHead;
    // A whole request was read on it once (an answer was queued).
    bool served_ = false;
    uint64_t order_ = 0;  // when it entered its phase
    Clock::time_point opened_{};
    // For kPeer: when the head, body or answer began, and the answer's bytes
    // taken since.
    Clock::time_point since_{};
    uint64_t taken_ = 0;
    Clock::time_point deadline_ = Clock::time_point::max();
    uint64_t queued_ = 0;
    uint64_t lastWrite_ = 0;  // order of its last progress in writing
    uint64_t reserved_ = 0;   // counted for an admitted request
    uint64_t answer_ = 0;     // most bytes of the current (or last) answer queued at once
    uint64_t body_ = 0;       // counted for an admitted wide body
    bool waiting_ = false;    // for admission
    bool bodyWaiting_ = false;
    bool released_ = false;
    // Why the limiter closed it; counted when its place is freed.
    enum class Closed {
      kNot,
      kDeadline,  // a head or body past its deadline
      kLimit,     // past the bound of queued answer bytes
      kRoom,      // for room at the cap
      kShare,     // refused at the cap: its peer holds its share
      kIdle,      // idle past the idle timeout
    } closed_ = Closed::kNot;
    std::optional<PeerKey> peer_;
    // When it last became idle (between requests).
    Clock::time_point idleSince_{};
  };

  // counters and tally (may be null) get every opened and closed connection.
  explicit ConnectionLimiter(std::size_t cap, ConnectionBounds bounds = {},
                             std::shared_ptr<Transport::PicoHttp::ServerCounters> counters = {},
                             std::shared_ptr<ConnectionTally> tally = {})
      : cap_(cap), bounds_(bounds), counters_(std::move(counters)), tally_(std::move(tally)) {}

  // Counts a new connection; closer closes its socket (called at most once,
  // outside the limiter's lock). peer: its address, for the per-peer share
  // (none: a local socket, never refused for a share).
  std::unique_ptr<Slot> Add(std::function<void()> closer, std::optional<PeerKey> peer = {},
                            Clock::time_point now = Clock::now());
  // True when one more connection may be accepted now: below the cap, or at
  // it with a connection that can be closed to make room for it.
  bool MayAccept() const;
  // Above the cap (just after accepting newcomer): closes connections in the
  // order told above; never the newcomer, which stays one past the cap when
  // nobody can make room, unless its peer holds its share already: then one
  // of that peer's makes room, or else, when other peers hold connections,
  // the newcomer is closed (counted as refused) and false returned.
  bool ShedExcess(Slot* newcomer, Clock::time_point now = Clock::now());
  // Called once (posted by the caller's own means) when a place frees up or
  // a connection becomes one that can be closed to make room.
  void WaitForRoom(std::function<void()> resume);
  // Closes the connections past their head or body deadline or idle past
  // the idle timeout, and while requests wait for admission the readers
  // behind the minimum rate; returns how many were past their head or body
  // deadline.
  std::size_t Sweep(Clock::time_point now = Clock::now());

  std::size_t Cap() const { return cap_; }
  const ConnectionBounds& Bounds() const { return bounds_; }
  std::size_t Count() const;
  std::size_t IdleCount() const;
  // The connections of peer open now.
  std::size_t PeerCount(const PeerKey& peer) const;
  // The share of one peer address at the cap (0: none).
  std::size_t PerPeer() const { return bounds_.perPeer; }
  uint64_t QueuedAnswerBytes() const;
  // Requests waiting for admission.
  std::size_t AdmissionsWaiting() const;
  // Bytes counted for wide bodies, and the wide bodies waiting to be read.
  uint64_t WideBodyBytes() const;
  std::size_t WideBodiesWaiting() const;

 private:
  void SetIdle(Slot& slot, bool idle);
  void Release(Slot& slot);
  // Takes the slot's closer and its queued bytes.
  std::function<void()> TakeLocked(Slot& slot, Slot::Closed why) REQUIRES(mutex_);
  // Publishes queued_ to the counters.
  void PublishQueuedLocked() REQUIRES(mutex_) {
    if (counters_) counters_->answerBytesQueued.store(queued_, std::memory_order_relaxed);
  }
  // Whom ShedExcess closes (of peer `of` alone when given), or null.
  Slot* VictimLocked(const Slot* spare, Clock::time_point now, const PeerKey* of = nullptr) const
      REQUIRES(mutex_);
  // 0 for those closed first at the cap, 1 for clients idle between
  // requests, 2 for those never closed for room (a peer keeping pace with a
  // request).
  int RankLocked(const Slot& slot, Clock::time_point now) const REQUIRES(mutex_);
  // Whether slot's peer holds more than its share.
  bool OverShareLocked(const Slot& slot) const REQUIRES(mutex_);
  // When the peer of an answer falls behind the minimum rate after grace.
  Clock::time_point AnswerDueLocked(const Slot& slot, std::chrono::nanoseconds grace) const
      REQUIRES(mutex_);
  // With the lock held: what a request of slot counts until its answer.
  static uint64_t ReserveFor(const Slot& slot) { return std::max(kMinReserve, slot.answer_); }
  // Whether a request reserving n fits now.
  bool FitsLocked(uint64_t n) const REQUIRES(mutex_) {
    const uint64_t held = queued_ + reserved_;
    return held == 0 || held + n <= bounds_.queuedAnswerLimit;
  }
  // Whether a wide body of n bytes fits now.
  bool BodyFitsLocked(uint64_t n) const REQUIRES(mutex_) {
    return bodies_ == 0 || bodies_ + n <= bounds_.wideBodyLimit;
  }
  // Takes the admission waiters that fit now, in order.
  std::vector<std::function<void()>> AdmitLocked() REQUIRES(mutex_);
  // Takes the wide bodies that fit now, in order.
  std::vector<std::function<void()>> AdmitBodiesLocked() REQUIRES(mutex_);
  // Takes slot's wide body off the count; the bodies that fit now.
  std::vector<std::function<void()>> DropBodyLocked(Slot& slot) REQUIRES(mutex_);
  // Takes slot's entry out of a queue of waiters (it has at most one).
  using Waiters = std::deque<std::pair<Slot*, std::function<void()>>>;
  static void EraseWaiter(Waiters& waiters, const Slot& slot) {
    const auto it = std::find_if(waiters.begin(), waiters.end(),
                                 [&](const auto& waiter) { return waiter.first == &slot; });
    if (it != waiters.end()) waiters.erase(it);
  }
  // The waiters to resume once the lock is let go.
  std::vector<std::function<void()>> TakeWaitingLocked() REQUIRES(mutex_) {
    std::vector<std::function<void()>> resume;
    resume.swap(waiting_);
    return resume;
  }

  const std::size_t cap_;
  const ConnectionBounds bounds_;
  const std::shared_ptr<Transport::PicoHttp::ServerCounters> counters_;
  const std::shared_ptr<ConnectionTally> tally_;
  mutable Sorn::Mutex mutex_;
  // Open connections by peer address; an entry only while it has one.
  std::map<PeerKey, std::size_t> peers_ GUARDED_BY(mutex_);

  std::size_t count_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  uint64_t sequence_ GUARDED_BY(mutex_) = 0;
  uint64_t queued_ GUARDED_BY(mutex_) = 0;
  uint64_t reserved_ GUARDED_BY(mutex_) = 0;
  Slot* first_ GUARDED_BY(mutex_) = nullptr;  // every open slot
  // Admission waiters in arrival order (a released slot is taken out).
  Waiters admitting_ GUARDED_BY(mutex_);
  uint64_t bodies_ GUARDED_BY(mutex_) = 0;  // counted for wide bodies
  Waiters bodyAdmitting_ GUARDED_BY(mutex_);
  std::vector<std::function<void()>> waiting_ GUARDED_BY(mutex_);
};

}  // namespace Sorn::Asio
