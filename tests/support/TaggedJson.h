// API calls and answers in tests: the JSON-RPC request of an operation,
// tagged values without their type tags, and the counter values of a
// statistics result.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace Testing {

inline const std::string kInvocations = "operation.invocations.SERVICE.OPERATION";

// A value of a tagged response without its type tags.
inline nlohmann::json Untag(const nlohmann::json& value) {
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(Untag(element));
    return out;
  }
  if (!value.is_object()) return value;
  if (value.size() == 1) {
    const std::string tag = value.begin().key();
    const nlohmann::json& inner = value.begin().value();
    if (tag == "OPTIONAL") return Untag(inner);
    if ((tag == "STRUCTURE" || tag == "ERROR") && inner.is_object() && inner.size() == 1) {
      return Untag(inner.begin().value());
    }
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, inner] : value.items()) out[key] = Untag(inner);
  return out;
}

inline const std::string kErrorCounts = "operation.errors.SERVICE.OPERATION";

// "service/operation" -> the value of one counter, from an untagged
// statistics result.
inline std::map<std::string, double> CounterValues(const nlohmann::json& result,
                                                   const std::string& counter) {
  std::map<std::string, double> out;
  if (!result.is_object() || !result.contains("snapshots")) return out;
  for (const auto& snapshot : result["snapshots"]) {
    const nlohmann::json& ids = snapshot["resource_ids"];  // [operation, service]
    const std::string pair = ids.back()["id_value"].get<std::string>() + "/" +
                             ids.front()["id_value"].get<std::string>();
    for (const auto& value : snapshot["values"]) {
      if (value["metric"] == counter) out[pair] = value["value"].get<double>();
    }
  }
  return out;
}

// "service/operation" -> invocations, from an untagged statistics result.
inline std::map<std::string, double> Invocations(const nlohmann::json& result) {
  return CounterValues(result, kInvocations);
}

// A JSON-RPC "invoke" call of an API operation; security, when given, is
// the call's security context.
inline nlohmann::json Request(const std::string& service, const std::string& operation,
                              const nlohmann::json& input, const nlohmann::json& security = nullptr,
                              const std::string& id = "7") {
  nlohmann::json ctx = {{"appCtx", nlohmann::json::object()}};
  if (!security.is_null()) ctx["securityCtx"] = security;
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "invoke"},
          {"params",
           {{"serviceId", service}, {"operationId", operation}, {"input", input}, {"ctx", ctx}}}};
}

}  // namespace Testing
