#pragma once

// The statistics store's part of /metrics: the registry's size and bounds,
// the spans and batches it could not count, the live queries
// (StatsService's PYLO_STATS_METRICS). The per (service, operation)
// families are declared here too (kPairFamilies); the admin listener
// writes them last, paging through the store.

#include <memory>

#include "collector/stats/StatsService.h"
#include "sorn/metrics/Source.h"

inline constexpr auto kStatsPairRows = PYLO_METRIC_ROWS(PYLO_STATS_PAIR_METRICS);
inline constexpr auto kStatsPairFamilies = PYLO_METRIC_FAMILIES(kStatsPairRows);

std::shared_ptr<const Metrics::Source> MakeStatsMetrics(std::shared_ptr<const StatsService> stats);
