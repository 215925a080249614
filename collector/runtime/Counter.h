#pragma once

#include <atomic>
#include <cstdint>

// Adds to a counter that only the calling thread writes and any thread may
// read: a plain load and store, no locked instruction on the hot path.
inline void AddOwned(std::atomic<std::uint64_t>& counter, std::uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
