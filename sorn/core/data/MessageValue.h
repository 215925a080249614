#pragma once

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataValue.h"

// The value side of message records. Writing a record as a value is
// Sorn::Data::BaseMessageToValue (StdError.h); this reads one back, as the
// error check of method results does with an error's "messages". Any thread.
namespace Sorn {

// Reads a "com.morvex.sorn.std.localizable_message" structure: "id" and
// "default_message" as strings, "args" as a list of strings (an empty string
// stands for an empty structure or list, as in every binding reader). On a
// missing field or a value of the wrong kind one message is appended, out is
// left unchanged and false is returned.
bool BaseMessageFromValue(const Data::DataValuePtr& value, BaseMessage& out,
                          BaseMessageList& messages);

}  // namespace Sorn
