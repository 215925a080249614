#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "collector/stats/CounterKind.h"

// One counter selector of a registered statistics query: which counter, and
// which (service, operation) pairs it reads. An empty filter selects every
// name. Not the statistics API structure of the same short name.
// Immutable once handed to StatsService::CreateQuery: any thread may read it.
class CounterInstance {
 public:
  CounterKind kind = CounterKind::Invocations;
  // Index of the counter within Stats (GetStatsIndex of the kind), -1 when none.
  std::int32_t position = 0;
  // Chosen by the client; carried back unchanged in the values this instance yields.
  std::optional<std::int64_t> chandle;
  std::string service;
  std::string operation;

  bool Selects(const std::string& serviceName, const std::string& operationName) const {
    return (service.empty() || service == serviceName) &&
           (operation.empty() || operation == operationName);
  }
  bool IsUnfiltered() const { return service.empty() && operation.empty(); }
};
