#pragma once

// Bounds the number of open API connections, so that clients can never take
// the descriptors that the capture files, the log files and the outgoing
// sockets need. At the cap the connection idle longest between requests is
// closed to make room; when every connection is busy, accepting pauses until
// one closes. Any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Sorn::Asio {

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  // Descriptors kept free for everything else of the process.
  static constexpr std::size_t kDescriptorReserve = 128;
  // Upper bound whatever the descriptor limit: with the 2.5 MB body limit the
  // request bodies of all connections stay below 640 MB.
  static constexpr std::size_t kMaxConnections = 256;

  // The cap for the process's descriptor limit (soft RLIMIT_NOFILE): that
  // limit less the reserve, at most kMaxConnections, at least 1.
  static std::size_t CapForDescriptorLimit(uint64_t descriptorLimit);
  static std::size_t DefaultCap();

  // One open connection. Releasing it (or destroying it) frees its place.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Between requests (evictable) or not.
    void SetIdle(bool idle);
    void Release();

   private:
    friend class ConnectionLimiter;
    Slot(std::shared_ptr<ConnectionLimiter> limiter, std::function<void()> closer)
        : limiter_(std::move(limiter)), closer_(std::move(closer)) {}
    std::shared_ptr<ConnectionLimiter> limiter_;
    std::function<void()> closer_;  // closes the connection's socket
    std::optional<uint64_t> idleSince_;
    bool released_ = false;
  };

  explicit ConnectionLimiter(std::size_t cap) : cap_(cap) {}

  // Counts a new connection; closer closes its socket (called at most once,
  // outside the limiter's lock).
  std::unique_ptr<Slot> Add(std::function<void()> closer);
  // True when one more connection may be accepted now: below the cap, or a
  // connection idle between requests was closed to make room.
  bool MakeRoom();
  // Called once (posted by the caller's own means) when a place frees up.
  void WaitForRoom(std::function<void()> resume);

  std::size_t Cap() const { return cap_; }
  std::size_t Count() const;
  std::size_t IdleCount() const;

 private:
  void SetIdle(Slot& slot, bool idle);
  void Release(Slot& slot);

  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  uint64_t idleSequence_ = 0;
  std::map<uint64_t, Slot*> idle_;  // oldest first
  std::vector<std::function<void()>> waiting_;
};

}  // namespace Sorn::Asio
