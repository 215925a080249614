#pragma once

#include <memory>
#include <utility>

#include "sorn/core/common/Mutex.h"

namespace Sorn {

// A shared pointer that writers replace while readers on other threads take
// copies of it: the publication point of copy-on-write state.
//
// Not std::atomic<std::shared_ptr>: the standard library this is built with
// (GCC 12) releases that type's internal lock after a load with relaxed
// order, so nothing orders a reader's copy before the next writer's store,
// and the thread sanitizer rightly reports it. A mutex held only for the
// pointer copy costs about as much and is ordered for every tool.
template <typename T>
class SharedSnapshot {
 public:
  SharedSnapshot() = default;
  explicit SharedSnapshot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSnapshot(const SharedSnapshot&) = delete;
  SharedSnapshot& operator=(const SharedSnapshot&) = delete;

  std::shared_ptr<T> load() const {
    Sorn::MutexLock lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    {
      Sorn::MutexLock lock(mutex_);
      value_.swap(value);
    }
    // The replaced state is released outside the lock: its destructor may
    // take long or take locks of its own.
  }

  // Replaces the pointer with desired when it still is expected; otherwise
  // expected receives the current pointer.
  bool compare_exchange_strong(std::shared_ptr<T>& expected, std::shared_ptr<T> desired) {
    std::shared_ptr<T> replaced;
    Sorn::MutexLock lock(mutex_);
    if (value_ != expected) {
      replaced = std::exchange(expected, value_);
      return false;
    }
    value_.swap(desired);
    return true;
  }

 private:
  mutable Sorn::Mutex mutex_;
  std::shared_ptr<T> value_ GUARDED_BY(mutex_);
};

}  // namespace Sorn
