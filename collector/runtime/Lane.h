#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <boost/lockfree/spsc_queue.hpp>

#include "collector/runtime/Inbox.h"
#include "collector/runtime/Service.h"
#include "sorn/core/common/Mutex.h"

// Hands items from one producer thread to a Service's loop without a lock
// both take: the items go through a single-producer/single-consumer ring
// (boost::lockfree::spsc_queue), and the wake-ups through two flags that
// each side swaps. It batches and gathers like Inbox (the same Gather), and
// items reach the consumer in the order they were given.
//
// The ring has a fixed capacity. It is no bound of its own (the producer
// bounds what it gives: every item holds a pool buffer): when it is full,
// later items go to a spill list under a mutex until the consumer has taken
// that list, after the ring's items, so nothing is refused and the order
// holds. A ring large enough for the usual backlog keeps the mutex off the
// path; GetSpilled counts how often it was needed.
//
// Lost wake-ups: the producer publishes its items before it swaps a flag to
// true, and the consumer swaps that flag back to false before it looks at
// the items. Whichever swap comes second sees the other's value: either
// the producer finds the flag down and posts a new job, or the job it
// relies on has yet to swap it, and then sees the items.
//
// Busy polling (a `poll` interval given): a consumer that found items looks
// again on its own after that interval, its flag kept up meanwhile, so that
// under a steady flow the producer never wakes it. Waking another thread
// is a system call and a scheduler's round trip: on a virtual machine it
// took a quarter of the receiving thread's time for small datagrams. The
// producer wakes only a consumer that found nothing at its last look; the
// item that waits longest then waits about the interval more.
//
// PushEach: one thread for the lane's whole life. The consumer runs on the
// loop. The lane must outlive the jobs it posted, as the owner of the loop
// does.
template <typename T>
class Lane {
 public:
  using Consumer = std::function<void(std::vector<T>& items)>;
  using Gather = typename Inbox<T>::Gather;
  static constexpr std::size_t kDefaultCapacity = 32768;

  Lane(Service& loop, Consumer consumer, Gather gather = {},
       std::size_t capacity = kDefaultCapacity, std::chrono::microseconds poll = {})
      : loop_(loop),
        consumer_(std::move(consumer)),
        gather_(gather),
        poll_(poll),
        ring_(capacity) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // The producer's thread: make(element) of every element of the range, in
  // order, with at most one wake-up of the consumer for all of them.
  template <typename Range, typename Make>
  void PushEach(Range&& range, Make&& make) {
    std::size_t given = 0;
    for (auto&& element : range) {
      Put(make(element));
      ++given;
    }
    if (given > 0) {
      Wake();
    }
  }

  // The loop: hands every waiting item to the consumer now, whatever the
  // gathering; a job or timer still pending finds nothing (or what came
  // after).
  void DrainNow() { Drain(); }

  // Any thread: how many items went through the spill list.
  std::uint64_t GetSpilled() const { return spilledTotal_.load(std::memory_order_relaxed); }

 private:
  // The producer's thread. Once one item spilled, the next go to the spill
  // list as well until the consumer has taken it: a later item in the ring
  // could otherwise overtake it.
  void Put(T item) {
    if (!spilling_) {
      if (ring_.push(item)) {
        return;
      }
      spilling_ = true;
    }
    Sorn::MutexLock lock(spillMutex_);
    if (spill_.empty() && ring_.push(item)) {
      // The consumer took every spilled item together with the ring's
      // items before them: the ring is in order again.
      spilling_ = false;
      return;
    }
    spill_.push_back(std::move(item));
    spillWaiting_.store(true, std::memory_order_release);
    spilledTotal_.store(spilledTotal_.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  }

  // The producer's thread, after its items are in.
  void Wake() {
    if (poll_.count() > 0) {
      // Ordered after the items went in, as the consumer's swap is before
      // it looks: a flag seen up belongs to a look still to come.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (queued_.load(std::memory_order_relaxed)) {
        return;
      }
    }
    if (gather_.delay.count() <= 0) {
      if (!queued_.exchange(true, std::memory_order_acq_rel)) {
        loop_.Post([this] { DrainJob(queued_); });
      }
      return;
    }
    if (!timerArmed_.exchange(true, std::memory_order_acq_rel)) {
      loop_.PostDelayed(gather_.delay, [this] { DrainJob(timerArmed_); });
    }
    // The ring's fill as the producer sees it: never more than is there.
    const std::size_t waiting =
        ring_.write_available() < capacity_ ? capacity_ - ring_.write_available() : 0;
    if ((spilling_ || waiting >= gather_.wakeCount) &&
        !queued_.exchange(true, std::memory_order_acq_rel)) {
      loop_.Post([this] { DrainJob(queued_); });
    }
  }

  void DrainJob(std::atomic<bool>& flag) {
    flag.exchange(false, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (Drain() && poll_.count() > 0 && !queued_.exchange(true, std::memory_order_acq_rel)) {
      loop_.PostDelayed(poll_, [this] { DrainJob(queued_); });
    }
  }

  // The loop. The ring is read again under the spill list's mutex: items
  // the producer put in the ring before it spilled are then in view, and
  // go first. Returns whether there were any.
  bool Drain() {
    auto take = [this](T& item) { taken_.push_back(std::move(item)); };
    ring_.consume_all(take);
    if (spillWaiting_.load(std::memory_order_acquire)) {
      Sorn::MutexLock lock(spillMutex_);
      ring_.consume_all(take);
      for (auto& item : spill_) {
        taken_.push_back(std::move(item));
      }
      spill_.clear();
      spillWaiting_.store(false, std::memory_order_relaxed);
    }
    const bool took = !taken_.empty();
    if (took) {
      consumer_(taken_);
    }
    taken_.clear();
    return took;
  }

  Service& loop_;
  Consumer consumer_;
  const Gather gather_;
  const std::chrono::microseconds poll_;
  boost::lockfree::spsc_queue<T> ring_;
  const std::size_t capacity_ = ring_.write_available();
  std::atomic<bool> queued_{false};      // a posted job will take the items
  std::atomic<bool> timerArmed_{false};  // a gathering timer will take the items
  bool spilling_ = false;                // the producer's own
  Sorn::Mutex spillMutex_;
  std::vector<T> spill_ GUARDED_BY(spillMutex_);
  std::atomic<bool> spillWaiting_{false};  // set with spillMutex_ held
  std::atomic<std::uint64_t> spilledTotal_{0};
  std::vector<T> taken_;  // the loop only
};
