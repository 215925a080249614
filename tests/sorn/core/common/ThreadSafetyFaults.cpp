// Compiled by ThreadSafetyCheck.cmake, never linked: once as it stands, which
// must compile, and once per PYLO_FAULT_* with that fault planted, which the
// project's clang flags must refuse.
#include "sorn/core/common/Mutex.h"

namespace ThreadSafetyFaultsCases {

class Counter {
 public:
  int Read() EXCLUDES(mutex_) {
#if defined(PYLO_FAULT_UNLOCKED_READ)
    return count_;
#else
    Sorn::MutexLock lock(mutex_);
    return count_;
#endif
  }

  void Add() EXCLUDES(mutex_) {
    Sorn::MutexLock lock(mutex_);
    AddLocked();
    changed_.NotifyAll();
#if defined(PYLO_FAULT_EXCLUDED_HELD)
    Read();
#endif
  }

  void AddThenLetGo() EXCLUDES(mutex_) {
    Sorn::MutexLock lock(mutex_);
    ++count_;
    lock.Unlock();
#if defined(PYLO_FAULT_WRITE_AFTER_UNLOCK)
    ++count_;
#endif
  }

  void AddUnlocked() {
#if defined(PYLO_FAULT_REQUIRES_NOT_HELD)
    AddLocked();
#endif
  }

  void Store(int value) EXCLUDES(mutex_) {
#if defined(PYLO_FAULT_UNLOCKED_POINTEE)
    *slot_ = value;
#else
    Sorn::MutexLock lock(mutex_);
    *slot_ = value;
#endif
  }

  void WaitForAny() EXCLUDES(mutex_) {
    Sorn::MutexLock lock(mutex_);
    while (count_ == 0) {
      changed_.Wait(mutex_);
    }
  }

 private:
  void AddLocked() REQUIRES(mutex_) { ++count_; }

  Sorn::Mutex mutex_;
  Sorn::CondVar changed_;
  int count_ GUARDED_BY(mutex_) = 0;
  int storage_ = 0;
  int* slot_ PT_GUARDED_BY(mutex_) = &storage_;
};

}  // namespace ThreadSafetyFaultsCases
