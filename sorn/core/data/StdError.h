#pragma once

// Standard error values and the value form of message records. MakeStdError
// and BaseMessagesToValue are declared with the values (DataValue.h); this
// header adds the conversion of one record. Any thread.

#include <memory>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn::Data {

// The "com.morvex.sorn.std.localizable_message" structure of one record:
// "id" and "default_message" as strings, "args" as a list (kind 1) of strings.
// No "params" and no "localized": localisation adds those.
std::shared_ptr<StructValue> BaseMessageToValue(const Sorn::BaseMessage& message);

}  // namespace Sorn::Data
