#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "collector/runtime/Logger.h"
#include "sorn/core/common/LineLimiter.h"
#include "stats_types/Types.h"

// The sample window of one stream: the newest `capacity` results, with a
// read cursor apart from them. Reading does not remove a sample (a client
// that attaches with a start time may read it again); a full window makes
// room by removing its oldest sample, so a slow reader loses the oldest
// unread samples and resumes with the oldest one still stored. Only those
// count as dropped and are warned of: an oldest sample already read leaves
// without a word.
// One thread: its stream's (the stream thread in the service).
class Buffer {
 public:
  using ResultPtr = std::shared_ptr<const Com::Morvex::Stats::Provider::Result>;
  using Clock = Sorn::Log::LineLimiter::Clock;

  // A capacity of 0 is taken as 1. The channel is `name` + "-Buffer". The
  // drop warning is written at most once per `dropLinePeriod` (the stream's
  // interval), with the number of samples it stands for: a stalled reader
  // must not flood the log.
  Buffer(std::uint64_t capacity, const std::string& name,
         Clock::duration dropLinePeriod = std::chrono::seconds(1));

  // Appends; a full window then removes its oldest sample. `now` is the
  // caller's clock reading (for the drop line's rate).
  void Push(ResultPtr sample, Clock::time_point now = Clock::now());
  // The sample at the cursor, moving past it; null when every stored sample
  // was read.
  ResultPtr Next();
  // The cursor to the oldest stored sample not older than `fromTimestamp`
  // (seconds since the epoch), or past the end when there is none.
  void Seek(std::int64_t fromTimestamp);
  // Any thread: set once.
  std::uint64_t Capacity() const;
  // "Buffer(size=2 capacity=5 transmitted=7 dropped=0)": dropped counts the
  // samples removed before they were read.
  std::string ToString() const;

 private:
  const std::uint64_t capacity_;
  std::list<ResultPtr> samples_;                            // oldest first
  std::list<ResultPtr>::iterator cursor_ = samples_.end();  // next to deliver, or end
  std::uint64_t transmitted_ = 0;
  std::uint64_t dropped_ = 0;
  Sorn::Log::LineLimiter dropLines_;
  Logger logger_;
};
