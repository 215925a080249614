#pragma once

#include <memory>
#include <string>

namespace Sorn::Data {
class StructValue;
}

namespace Com::Morvex::Stats::Provider {

// "com.morvex.stats.provider.resource_id": one resource a snapshot belongs to,
// such as {"service", "SERVICE", "name", <service name>}.
// Shared as const once built; any thread may read it then.
struct ResourceId {
  // Fields of an incoming value that this structure does not declare.
  std::shared_ptr<Sorn::Data::StructValue> unknownFields;
  std::string key;
  std::string type;
  std::string scheme;
  std::string id_value;
};

}  // namespace Com::Morvex::Stats::Provider
