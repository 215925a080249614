#pragma once

// Which series of the per (service, operation) families each pair of the
// statistics registry counts in (see MetricsWriter), kept from one scrape to
// the next. The registry only grows and its entries never change, and a
// pair's series depends on the pairs before it alone, so each pair is placed
// once, by the first scrape that meets it: later scrapes hash only the names
// of pairs new since, not every service name at the bound. Any thread, with
// mutex held; a scrape holds it while it takes its sums.

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "collector/stats/StatsService.h"
#include "sorn/core/common/Mutex.h"

namespace Admin {

class SeriesPlan {
 public:
  // The place of a pair with a series of its own.
  static constexpr std::uint32_t kOwn = std::numeric_limits<std::uint32_t>::max();

  mutable Sorn::Mutex mutex;

  // Places the registry's first `pairs` pairs (at most its size), for this
  // store and bound of series: from scratch when either differs from the
  // last call's.
  void Extend(const std::shared_ptr<const StatsService>& stats, std::uint64_t maxSeries,
              std::uint64_t pairs) REQUIRES(mutex);
  // Pairs below this may have a series of their own.
  std::uint64_t Own() const REQUIRES(mutex) { return own_; }
  // Per pair placed: kOwn, or the summed series it counts in.
  const std::vector<std::uint32_t>& Places() const REQUIRES(mutex) { return places_; }
  // The summed series in their order: the service of each (the registry's
  // name, or StatsService::kOtherServices).
  const std::vector<std::string_view>& Sums() const REQUIRES(mutex) { return sums_; }

 private:
  // Held for the views into its registry's names.
  std::shared_ptr<const StatsService> stats_ GUARDED_BY(mutex);
  std::uint64_t maxSeries_ GUARDED_BY(mutex) = 0;
  std::uint64_t own_ GUARDED_BY(mutex) = 0;
  std::uint64_t maxSums_ GUARDED_BY(mutex) = 0;
  std::vector<std::uint32_t> places_ GUARDED_BY(mutex);
  std::vector<std::string_view> sums_ GUARDED_BY(mutex);
  absl::flat_hash_map<std::string_view, std::uint32_t> sumOf_ GUARDED_BY(mutex);
  std::uint32_t others_ GUARDED_BY(mutex) = kOwn;  // kOtherServices' sum; kOwn: none yet
};

}  // namespace Admin
