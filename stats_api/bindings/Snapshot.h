#pragma once

#include <list>
#include <memory>
#include <optional>

#include "stats_api/bindings/Package.h"
#include "stats_api/bindings/ResourceId.h"
#include "stats_api/bindings/Value.h"

namespace Com::Morvex::Stats::Provider {

// "com.morvex.stats.provider.snapshot": the values of one resource, a
// (service, operation) pair named by its resource ids.
// Shared as const once built; any thread may read it then.
struct Snapshot : ::Sorn::Binding::Struct<Snapshot> {
  std::optional<std::list<std::shared_ptr<const ResourceId>>> resource_ids;
  std::list<std::shared_ptr<const Value>> values;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "Snapshot",
                                                     "The values of one resource."};
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using S = Snapshot;
    return std::tuple{
        Field{"resource_ids", &S::resource_ids, "The resource: [operation, service]."},
        Field{"values", &S::values, "Its values, one per selecting instance."}};
  }
};

}  // namespace Com::Morvex::Stats::Provider
