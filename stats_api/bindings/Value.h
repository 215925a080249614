#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stats_api/bindings/Package.h"

namespace Com::Morvex::Stats::Provider {

// "com.morvex.stats.provider.value": one statistic reading. A value names its
// counter either by the client's handle (chandle) or by the counter name
// (metric); a counting counter fills `value`, the durations and span counters
// fill `opaque` with a payload structure.
// Shared as const once built; any thread may read it then.
struct Value : ::Sorn::Binding::Struct<Value> {
  std::optional<std::int64_t> chandle;
  std::optional<std::string> metric;
  std::optional<std::int64_t> raw;
  std::optional<double> value;
  std::optional<::Sorn::Data::DataValuePtr> opaque;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "Value", "One statistic reading."};
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using V = Value;
    return std::tuple{
        Field{"chandle", &V::chandle, "The counter instance's handle, when it had one."},
        Field{"metric", &V::metric, "The counter id, when the instance had no handle."},
        Field{"raw", &V::raw, "Not set by this service."},
        Field{"value", &V::value, "The reading of a counting counter."},
        Field{"opaque", &V::opaque, "A histogram or span payload structure."}};
  }
};

}  // namespace Com::Morvex::Stats::Provider
