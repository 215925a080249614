/*
 * Stores and looks up a call's request id under one shared key, in a map of plain strings or in a
 * map of data values. Both getters leave id untouched when they return false.
 */
#include "sorn/core/call/RequestId.h"

#include "sorn/core/data/DataValue.h"

namespace Sorn::Core {

void SetRequestId(std::map<std::string, std::string>& requestValues, const std::string& id) {
  // emplace does nothing when the key exists, which is what keeps the first id.
  requestValues.emplace(kRequestIdKey, id);
}

bool GetRequestId(const std::map<std::string, std::string>& requestValues, std::string& id) {
  const auto it = requestValues.find(kRequestIdKey);
  if (it == requestValues.end()) {
    return false;
  }
  id = it->second;
  return true;
}

void SetRequestIdValue(ValueMap& values, const std::string& id) {
  // Looking first avoids building a string value that emplace would only discard.
  if (values.find(kRequestIdKey) == values.end()) {
    values.emplace(kRequestIdKey, Data::StringValue::Create(id));
  }
}

bool GetRequestIdValue(const ValueMap& values, std::string& id) {
  const auto it = values.find(kRequestIdKey);
  // The null test must precede GetType, and the type test must precede the static cast below,
  // which checks nothing itself.
  if (it == values.end() || !it->second || it->second->GetType() != Data::kTypeString) {
    return false;
  }
  id = std::static_pointer_cast<const Data::StringValue>(it->second)->GetValue();
  return true;
}

}  // namespace Sorn::Core
