#pragma once

#include <string>

#include "stats_api/bindings/Package.h"

namespace Com::Morvex::Stats::Provider {

// "com.morvex.stats.provider.resource_id": one resource a snapshot belongs to,
// such as {"service", "SERVICE", "name", <service name>}.
// Shared as const once built; any thread may read it then.
struct ResourceId : ::Sorn::Binding::Struct<ResourceId> {
  std::string key;
  std::string type;
  std::string scheme;
  std::string id_value;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "ResourceId",
                                                     "One resource a snapshot belongs to."};
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using R = ResourceId;
    return std::tuple{Field{"key", &R::key, "The resource's role: \"service\" or \"operation\"."},
                      Field{"type", &R::type, "The resource type: \"SERVICE\" or \"OPERATION\"."},
                      Field{"scheme", &R::scheme, "How id_value names it: \"name\"."},
                      Field{"id_value", &R::id_value, "The resource's name."}};
  }
};

}  // namespace Com::Morvex::Stats::Provider
