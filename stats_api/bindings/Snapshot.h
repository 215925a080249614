#pragma once

#include <list>
#include <memory>
#include <optional>

#include "stats_api/bindings/ResourceId.h"
#include "stats_api/bindings/Value.h"

namespace Sorn::Data {
class StructValue;
}

namespace Com::Morvex::Stats::Provider {

// "com.morvex.stats.provider.snapshot": the values of one resource, a
// (service, operation) pair named by its resource ids.
// Shared as const once built; any thread may read it then.
struct Snapshot {
  std::shared_ptr<Sorn::Data::StructValue> unknownFields;
  std::optional<std::list<std::shared_ptr<const ResourceId>>> resource_ids;
  std::list<std::shared_ptr<const Value>> values;
};

}  // namespace Com::Morvex::Stats::Provider
