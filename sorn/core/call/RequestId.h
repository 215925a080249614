#pragma once

#include <map>
#include <memory>
#include <string>

#include "sorn/core/data/DataValue.h"

namespace Sorn::Core {

// The key under which a call's request id is kept, in an activation's request
// values and in the request reader's value map.
inline constexpr const char* kRequestIdKey = "request_id";

// Stores id unless a request id is already present (the first one stays).
void SetRequestId(std::map<std::string, std::string>& requestValues, const std::string& id);
// True and the id when present.
bool GetRequestId(const std::map<std::string, std::string>& requestValues, std::string& id);

// The field map of structure and error values.
using ValueMap = Data::CompoundValue::FieldMap;
// Stores a string value of id unless a request id is already present.
void SetRequestIdValue(ValueMap& values, const std::string& id);
// True and the text only when the entry is present and holds a string value.
bool GetRequestIdValue(const ValueMap& values, std::string& id);

}  // namespace Sorn::Core
