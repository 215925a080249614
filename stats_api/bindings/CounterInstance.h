#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "stats_api/bindings/Package.h"

namespace Com::Morvex::Stats::Provider {

// "com.morvex.stats.provider.counter_instance": one counter a query selects,
// with the (service, operation) filter it reads. Not the statistics engine's
// own selector of the same short name. Shared as const once read.
struct CounterInstance : ::Sorn::Binding::Struct<CounterInstance> {
  std::string counter;
  std::optional<std::int64_t> edition;
  std::optional<std::int64_t> chandle;
  std::map<std::string, std::string> resource_ids;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "CounterInstance",
                                                     "One counter selected by a query."};
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using C = CounterInstance;
    return std::tuple{
        Field{"counter", &C::counter, "A counter id of the counters catalog."},
        Field{"edition", &C::edition, "The counter's edition; only 0 exists."},
        Field{"chandle", &C::chandle, "A number the client chooses; values carry it back."},
        Field{"resource_ids", &C::resource_ids,
              "The keys \"service\" and \"operation\"; \"*\" selects any name."}};
  }
};

}  // namespace Com::Morvex::Stats::Provider
