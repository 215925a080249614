#include "stats_api/detail/Buffer.h"

#include <algorithm>
#include <utility>

Buffer::Buffer(std::uint64_t capacity, const std::string& name, Clock::duration dropLinePeriod)
    : capacity_(std::max<std::uint64_t>(capacity, 1)),
      dropLines_(1, dropLinePeriod),
      logger_(name + "-Buffer") {}

void Buffer::Push(ResultPtr sample, Clock::time_point now) {
  const bool atEnd = cursor_ == samples_.end();
  samples_.push_back(std::move(sample));
  if (atEnd) cursor_ = std::prev(samples_.end());
  if (samples_.size() <= capacity_) return;
  // The oldest sample leaves either way; it is lost only when the reader
  // had not come to it. One already delivered stays stored only for a
  // later seek, and a reader that keeps up must not read of losses.
  const bool unread = cursor_ == samples_.begin();
  if (unread) ++cursor_;
  samples_.pop_front();
  if (!unread) return;
  ++dropped_;
  std::uint64_t unlogged = 0;
  if (dropLines_.Admit(unlogged, now)) {
    PYLO_LOG(logger_, kWarning) << "A new sample is dropped! " << ToString() << " (" << unlogged + 1
                                << " dropped since the last warning)";
  }
}

Buffer::ResultPtr Buffer::Next() {
  if (cursor_ == samples_.end()) return nullptr;
  ResultPtr sample = *cursor_++;
  ++transmitted_;
  PYLO_LOG(logger_, kDebug) << "Get a result with timestamp: " << sample->timestamp.text;
  return sample;
}

void Buffer::Seek(std::int64_t fromTimestamp) {
  if (samples_.empty()) return;
  cursor_ = std::find_if(samples_.begin(), samples_.end(), [&](const ResultPtr& sample) {
    return sample->timestamp.seconds >= fromTimestamp;
  });
}

std::uint64_t Buffer::Capacity() const { return capacity_; }

std::string Buffer::ToString() const {
  return "Buffer(size=" + std::to_string(samples_.size()) +
         " capacity=" + std::to_string(capacity_) + " transmitted=" + std::to_string(transmitted_) +
         " dropped=" + std::to_string(dropped_) + ")";
}
