#pragma once

// A door's answers counted by result: a fixed list of results, so that
// /metrics has a bounded label set whatever clients send. The door keeps
// its results as an X-macro list beside its counters and hands this
// template the enumeration and the names (the label values); the
// counters' source (ByResultSource) writes one sample per name, also at 0,
// and the reference lists the names from the same list.
//
//   struct Counters : Metrics::ByResultCounters<Result, kResultNames, SpanCounts> {};
//
// Samples: a struct of the door's other members (PYLO_METRIC_MEMBERS of
// its list), or none. Written by the door's threads, read by any: a relaxed
// add per answer.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Metrics {

struct NoSamples {};

template <typename Result, const auto& kNames, typename Samples = NoSamples>
struct ByResultCounters : Samples {
  static constexpr const auto& kResultNames = kNames;
  static constexpr std::size_t kResultCount = kNames.size();

  std::array<std::atomic<std::uint64_t>, kResultCount> byResult{};

  void Count(Result result) {
    byResult[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  std::uint64_t Counted(Result result) const {
    return byResult[static_cast<std::size_t>(result)].load(std::memory_order_relaxed);
  }
};

}  // namespace Metrics
