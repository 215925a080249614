#pragma once

// How one way into the process stands (a listening socket, or a peer the
// service depends on), as its owner last set it, for the admin listener to
// show on /health. The owner sets it from its own thread; any thread reads
// it. The status is an atomic; the reason sits under a mutex taken only when
// the door changes and when /health is read, never on an intake's path.

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "sorn/core/common/Mutex.h"

namespace Sorn {

class DoorState {
 public:
  enum class Status : std::uint8_t {
    kStarting,  // not tried yet
    kUp,
    kDown,      // configured and not working: the reason says why
    kDisabled,  // switched off by the configuration
    kAbsent,    // the address family is not on this host: nothing to offer there
  };

  // name: the part's name on /health ("udp 127.0.0.1:6831", "otlp").
  // vital: whether a door that is down makes the whole service unhealthy;
  // a peer the service only waits for (the identity provider) is shown
  // without failing it.
  explicit DoorState(std::string name, bool vital = true) : name_(std::move(name)), vital_(vital) {}
  DoorState(const DoorState&) = delete;
  DoorState& operator=(const DoorState&) = delete;

  const std::string& Name() const { return name_; }
  bool Vital() const { return vital_; }

  void Set(Status status, std::string reason = {}) {
    {
      MutexLock lock(mutex_);
      reason_ = std::move(reason);
    }
    status_.store(status, std::memory_order_release);
  }
  Status GetStatus() const { return status_.load(std::memory_order_acquire); }
  std::string GetReason() const {
    MutexLock lock(mutex_);
    return reason_;
  }
  // Down and vital.
  bool Failing() const { return vital_ && GetStatus() == Status::kDown; }

  // Failed attempts so far, for a door that is tried again and again.
  std::atomic<std::uint64_t> failures{0};

 private:
  const std::string name_;
  const bool vital_;
  std::atomic<Status> status_{Status::kStarting};
  mutable Mutex mutex_;
  std::string reason_ GUARDED_BY(mutex_);
};

}  // namespace Sorn
