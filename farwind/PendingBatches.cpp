/*
 * Queues span batches under one mutex and feeds them one by one to a callback on an event loop.
 * Push appends, evicts from the front past either bound, and posts RunOne unless queued_ says a
 * job is there already. RunOne takes one batch and posts its successor while more wait, so queued_
 * stays true until the queue is empty.
 */
#include "farwind/detail/PendingBatches.h"

#include "sorn/core/common/Mutex.h"

PendingBatches::PendingBatches(Service& loop, Logger& logger, Work work, std::size_t maxBatches,
                               std::size_t maxSpans)
    : loop_(loop),
      logger_(logger),
      work_(std::move(work)),
      maxBatches_(maxBatches),
      maxSpans_(maxSpans) {}

void PendingBatches::Push(BatchPtr batch) {
  // Read now: the move below leaves `batch` null.
  const std::size_t spans = batch->spans.size();
  Sorn::MutexLock lock(mutex_);
  if (closed_) return;
  batches_.push_back(std::move(batch));
  CountWaiting(1);
  spans_ += spans;
  bool dropped = false;
  // The newest batch always stays, even one larger than the span bound.
  while (batches_.size() > 1 && (batches_.size() > maxBatches_ || spans_ > maxSpans_)) {
    // With a bound of 100 spans and 60 and 30 waiting, a push of 50 makes 140; dropping the 60
    // leaves 80 and ends the loop.
    const std::size_t oldest = batches_.front()->spans.size();
    spans_ -= oldest;
    batches_.pop_front();
    ++unreportedBatches_;
    unreportedSpans_ += oldest;
    droppedBatches_.fetch_add(1);
    CountWaiting(-1);
    if (counters_) counters_->batchesDropped.fetch_add(1, std::memory_order_relaxed);
    dropped = true;
  }
  if (dropped) WarnIfDue(std::chrono::steady_clock::now());
  if (!std::exchange(queued_, true)) {
    loop_.Post([this] { RunOne(); });
  }
}

void PendingBatches::Close() {
  Sorn::MutexLock lock(mutex_);
  closed_ = true;
  // Batches discarded here leave the waiting count but are not counted as dropped.
  CountWaiting(-static_cast<std::int64_t>(batches_.size()));
  batches_.clear();
  spans_ = 0;
}

std::size_t PendingBatches::Size() const {
  Sorn::MutexLock lock(mutex_);
  return batches_.size();
}

void PendingBatches::WarnIfDue(std::chrono::steady_clock::time_point now) {
  if (unreportedBatches_ == 0 || (warned_ && now - lastWarning_ < kWarningInterval)) return;
  PYLO_LOG(logger_, kWarning) << "Dropped " << unreportedBatches_ << " span batches ("
                              << unreportedSpans_
                              << " spans) waiting to be sent: the collector is away or slower "
                                 "than the spans arrive.";
  warned_ = true;
  lastWarning_ = now;
  unreportedBatches_ = 0;
  unreportedSpans_ = 0;
}

void PendingBatches::RunOne() {
  BatchPtr batch;
  {
    Sorn::MutexLock lock(mutex_);
    if (closed_ || batches_.empty()) {
      queued_ = false;
      return;
    }
    batch = std::move(batches_.front());
    batches_.pop_front();
    CountWaiting(-1);
    spans_ -= batch->spans.size();
    // Reports drops held back by the warning interval even if no later Push drops anything.
    WarnIfDue(std::chrono::steady_clock::now());
    if (batches_.empty()) {
      queued_ = false;
    } else {
      loop_.Post([this] { RunOne(); });
    }
  }
  // Runs without the mutex, so slow work does not block Push, Size or Close.
  work_(std::move(batch));
}
