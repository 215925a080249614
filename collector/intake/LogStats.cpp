/*
 * Logs the receive pool's counters as one line and repeats it through a chain of delayed posts:
 * each call logs first, then posts the next.
 */
#include "collector/intake/LogStats.h"

#include <sstream>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

std::string FormatBufferStats(const BufferPool::Stats& stats) {
  std::ostringstream out;
  out << "Buffers allocated: " << stats.allocated << ", available: " << stats.available
      << ", processed: " << stats.processed << ", dropped: " << stats.dropped << ".";
  return out.str();
}

void LogStats(Service& mainLoop, std::chrono::microseconds interval,
              std::shared_ptr<BufferPool> pool) {
  PYLO_LOG(GetDefaultLogger(), kInfo) << FormatBufferStats(pool->GetStats());
  // The pool's pointer moves from turn to turn, so the pending post keeps the pool alive; moving
  // it out of the capture needs the lambda to be mutable.
  mainLoop.PostDelayed(interval, [&mainLoop, interval, pool = std::move(pool)]() mutable {
    LogStats(mainLoop, interval, std::move(pool));
  });
}
