/*
 * Logs the buffer pool's counters at once and then after each interval, through a task that posts
 * its own successor on the main service.
 */
#include "collector/LogStats.h"

#include <sstream>

#include "collector/Logger.h"
#include "collector/Service.h"

std::string FormatBufferStats(const BufferPool::Stats& stats) {
  std::ostringstream out;
  out << "Buffers allocated: " << stats.allocated << ", available: " << stats.available
      << ", processed: " << stats.processed << ", dropped: " << stats.dropped << ".";
  return out.str();
}

void LogStats(std::chrono::microseconds interval, std::shared_ptr<BufferPool> pool) {
  PYLO_LOG(GetDefaultLogger(), kInfo) << FormatBufferStats(pool->GetStats());
  // The waiting task shares ownership of the pool, which therefore outlives its other owners.
  GetMainService().PostDelayed(interval, [interval, pool = std::move(pool)]() mutable {
    LogStats(interval, std::move(pool));
  });
}
