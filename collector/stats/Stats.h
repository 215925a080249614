#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The cumulative counters of one (service, operation) pair. They start at 0
// and are never reset. Plain value: guarded by whoever holds it.
struct Stats {
  std::uint64_t invocations = 0;
  std::uint64_t errors = 0;
  std::uint64_t timeMs = 0;

  // The counter at a position of the counter table (0, 1, 2); 0 for any other.
  std::uint64_t At(std::int32_t position) const {
    switch (position) {
      case 0:
        return invocations;
      case 1:
        return errors;
      case 2:
        return timeMs;
      default:
        return 0;
    }
  }

  friend bool operator==(const Stats&, const Stats&) = default;
};

// Every pair's counters copied at one moment: services, and operations within
// each, in ascending byte-wise order of name.
using StatsSnapshot =
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, Stats>>>>;
