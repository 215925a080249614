#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "collector/stats/CounterInstance.h"
#include "collector/stats/ResourceIdRegistry.h"
#include "stats_api/bindings/Snapshot.h"
#include "stats_api/bindings/Value.h"

namespace Sorn::Data {
class DataValue;
}

// Conversions of the statistics engine's records into statistics API values.
// Stateless, lock-free, any thread; every call builds new objects.
namespace StatsConv {

// A value naming the instance's counter: its client handle when it has one,
// else the counter name of its kind. `value` and `opaque` are left for the
// caller to fill before the value is shared as const.
std::shared_ptr<Com::Morvex::Stats::Provider::Value> MakeValue(const CounterInstance& instance);

// A "com.morvex.stats.provider.values.simple_histogram" structure: "bins"
// (durations in microseconds) and "values" (their counts), both as doubles in
// ascending order of duration.
std::shared_ptr<const Sorn::Data::DataValue> MakeHistogramValue(
    const std::map<std::int64_t, std::uint64_t>& histogram);

// A snapshot of the values, for the pair of a registry entry; its resource
// ids are [operation, service].
std::shared_ptr<Com::Morvex::Stats::Provider::Snapshot> MakeSnapshot(
    std::list<std::shared_ptr<const Com::Morvex::Stats::Provider::Value>> values,
    const ResourceIdRegistry::Entry& entry);

}  // namespace StatsConv
