#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "collector/BufferPool.h"

// "Buffers allocated: A, available: B, processed: C, dropped: D."
std::string FormatBufferStats(const BufferPool::Stats& stats);

// Logs the pool's counters through the default logger now and then again
// every interval on the main service. Main thread.
void LogStats(std::chrono::microseconds interval, std::shared_ptr<BufferPool> pool);
