#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Sorn::Data {
class DataValue;
class StructValue;
}  // namespace Sorn::Data

namespace Com::Morvex::Stats::Provider {

// "com.morvex.stats.provider.value": one statistic reading. A value names its
// counter either by the client's handle (chandle) or by the counter name
// (metric); a counting counter fills `value`, the durations and span counters
// fill `opaque` with a payload structure.
// Shared as const once built; any thread may read it then.
struct Value {
  std::shared_ptr<Sorn::Data::StructValue> unknownFields;
  std::optional<std::int64_t> chandle;
  std::optional<std::string> metric;
  std::optional<std::int64_t> raw;
  std::optional<double> value;
  std::optional<std::shared_ptr<const Sorn::Data::DataValue>> opaque;
};

}  // namespace Com::Morvex::Stats::Provider
