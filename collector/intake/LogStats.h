#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "collector/intake/BufferPool.h"

// "Buffers allocated: A, available: B, processed: C, dropped: D."
std::string FormatBufferStats(const BufferPool::Stats& stats);

class Service;

// Logs the pool's counters through the default logger now and then again
// every interval on mainLoop, which must outlive the process's use of it.
// Main thread.
void LogStats(Service& mainLoop, std::chrono::microseconds interval,
              std::shared_ptr<BufferPool> pool);
