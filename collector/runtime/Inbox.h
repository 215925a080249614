#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "collector/runtime/Service.h"
#include "sorn/core/common/Mutex.h"

// Hands items to a Service's loop in batches. Items given by any thread wait
// in one list; only the item that finds the list empty posts a job, and that
// job takes every item gathered until it runs. A consumer that is busy or
// about to run therefore costs its producers no wake-up per item, and the
// loop's own queue holds at most one job of the inbox. Items reach the
// consumer in the order they were given.
//
// A consumer whose every wake-up costs more than its items may gather: the
// first item into an empty list then arms a timer of Gather::delay instead of
// posting, and the list is taken when the timer fires or, sooner, once it
// holds Gather::wakeCount items. Items still reach the consumer in order;
// they wait at most the delay longer.
//
// The list itself has no bound: its producers bound it (each item holds a
// pool buffer, or the producer counts what it lets in).
// Push: any thread. The consumer runs on the loop. The inbox must outlive
// the jobs it posted, as the owner of the loop does.
template <typename T>
class Inbox {
 public:
  using Consumer = std::function<void(std::vector<T>& items)>;

  struct Gather {
    std::chrono::microseconds delay{0};  // 0: every first item posts at once
    std::size_t wakeCount = 1;
  };

  Inbox(Service& loop, Consumer consumer, Gather gather = {})
      : loop_(loop), consumer_(std::move(consumer)), gather_(gather) {}
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  void Push(T item) {
    Sorn::MutexLock lock(mutex_);
    items_.push_back(std::move(item));
    const Jobs jobs = JobsNeeded();
    lock.Unlock();
    Wake(jobs);
  }

  // Any thread: make(element) of every element of the range, in order, under
  // one lock and with at most one wake-up of the consumer for all of them.
  // now: the consumer takes them (and every item gathering before them) as
  // soon as it can, whatever the gathering: someone waits for them.
  template <typename Range, typename Make>
  void PushEach(Range&& range, Make&& make, bool now = false) {
    Sorn::MutexLock lock(mutex_);
    const std::size_t before = items_.size();
    for (auto&& element : range) {
      items_.push_back(make(element));
    }
    if (items_.size() != before) {
      const Jobs jobs = JobsNeeded(now);
      lock.Unlock();
      Wake(jobs);
    }
  }

  // Any thread: copies of the `count` items from `first` on, in order, under
  // one lock and with at most one wake-up of the consumer for all of them.
  void Append(const T* first, std::size_t count) {
    if (count == 0) {
      return;
    }
    Sorn::MutexLock lock(mutex_);
    items_.insert(items_.end(), first, first + count);
    const Jobs jobs = JobsNeeded();
    lock.Unlock();
    Wake(jobs);
  }

  // Any thread: how many items wait, the taken batch not included.
  std::size_t Size() const {
    Sorn::MutexLock lock(mutex_);
    return items_.size();
  }

  // The loop: hands every waiting item to the consumer now, whatever the
  // gathering; a job or timer still pending finds the list empty.
  void DrainNow() { Drain(false); }

 private:
  struct Jobs {
    bool drain = false;  // post a job that takes the list now
    bool timer = false;  // arm the gathering timer
  };

  // Which jobs the list now needs, marked as on their way.
  Jobs JobsNeeded(bool now = false) REQUIRES(mutex_) {
    Jobs jobs;
    if (now || gather_.delay.count() <= 0) {
      jobs.drain = !std::exchange(queued_, true);
      return jobs;
    }
    jobs.timer = !std::exchange(timerArmed_, true);
    jobs.drain = items_.size() >= gather_.wakeCount && !std::exchange(queued_, true);
    return jobs;
  }

  // Posts the jobs; the caller let the lock go first: posting wakes the consumer,
  // which at once wants the lock to take the list; woken while the producer
  // still held it, the consumer went back to sleep on the lock and cost a
  // second pair of context switches.
  void Wake(Jobs jobs) EXCLUDES(mutex_) {
    // Through the timer's own descriptor: arming it from this thread does
    // not wake the loop.
    if (jobs.timer) {
      loop_.PostDelayed(gather_.delay, [this] { Drain(true); });
    }
    if (jobs.drain) {
      loop_.Post([this] { Drain(false); });
    }
  }

  // The loop: takes the whole list, keeping the storage of the last batch
  // for the next one so that a steady flow allocates nothing.
  void Drain(bool timer) {
    {
      Sorn::MutexLock lock(mutex_);
      taken_.swap(items_);
      if (timer) {
        timerArmed_ = false;
      } else {
        queued_ = false;
      }
    }
    if (!taken_.empty()) {
      consumer_(taken_);
    }
    taken_.clear();
  }

  Service& loop_;
  Consumer consumer_;
  const Gather gather_;
  mutable Sorn::Mutex mutex_;
  std::vector<T> items_ GUARDED_BY(mutex_);
  bool queued_ GUARDED_BY(mutex_) = false;      // a posted job will take the list
  bool timerArmed_ GUARDED_BY(mutex_) = false;  // a gathering timer will take the list
  std::vector<T> taken_;                        // the loop only
};
