#pragma once

// The batches waiting for one export sender, bounded. While the collector is
// slow or away the sender falls behind; past the bound the oldest waiting
// batch is dropped and counted, and one warning a minute at most says how
// many went, so memory stays flat however long the collector is away.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/thrift/jaeger_types.h"
#include "farwind/ExportCounters.h"
#include "sorn/core/common/Mutex.h"

class PendingBatches {
 public:
  using BatchPtr = std::shared_ptr<const jaegertracing::thrift::Batch>;
  using Work = std::function<void(BatchPtr)>;

  static constexpr std::size_t kMaxBatches = 1024;
  static constexpr std::size_t kMaxSpans = 65536;
  static constexpr std::chrono::minutes kWarningInterval{1};

  // `work` runs on `loop` for each batch in arrival order, one batch per
  // posted job so that a stopped loop stops between batches. The loop and
  // the logger must outlive the jobs (their owner owns all three).
  PendingBatches(Service& loop, Logger& logger, Work work, std::size_t maxBatches = kMaxBatches,
                 std::size_t maxSpans = kMaxSpans);
  PendingBatches(const PendingBatches&) = delete;
  PendingBatches& operator=(const PendingBatches&) = delete;

  // Any thread.
  void Push(BatchPtr batch);
  // Any thread: nothing is taken or run after this.
  void Close();

  // Any thread.
  std::size_t Size() const;
  std::uint64_t DroppedBatches() const { return droppedBatches_.load(); }
  // Before the first Push: counts waiting and dropped batches there too.
  void SetCounters(ExportCounters* counters) { counters_ = counters; }

 private:
  void RunOne();
  void WarnIfDue(std::chrono::steady_clock::time_point now) REQUIRES(mutex_);

  Service& loop_;
  Logger& logger_;
  Work work_;
  const std::size_t maxBatches_;
  const std::size_t maxSpans_;

  mutable Sorn::Mutex mutex_;
  std::deque<BatchPtr> batches_ GUARDED_BY(mutex_);
  std::size_t spans_ GUARDED_BY(mutex_) = 0;  // spans of the waiting batches
  bool queued_ GUARDED_BY(mutex_) = false;    // a job of ours is on the loop
  bool closed_ GUARDED_BY(mutex_) = false;
  std::uint64_t unreportedBatches_ GUARDED_BY(mutex_) = 0;
  std::uint64_t unreportedSpans_ GUARDED_BY(mutex_) = 0;
  bool warned_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastWarning_ GUARDED_BY(mutex_){};
  std::atomic<std::uint64_t> droppedBatches_{0};
  ExportCounters* counters_ = nullptr;
  // The change of the waiting count.
  void CountWaiting(std::int64_t change) REQUIRES(mutex_) {
    if (counters_) counters_->batchesWaiting.fetch_add(change, std::memory_order_relaxed);
  }
};
