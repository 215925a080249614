/*
 * Builds error values from message records: MakeStdError has BaseMessagesToValue write the records
 * as a list, one structure each from BaseMessageToValue, and passes that list to a new ErrorValue.
 */
#include "sorn/core/data/StdError.h"

#include <utility>

namespace Sorn::Data {

std::shared_ptr<StructValue> BaseMessageToValue(const Sorn::BaseMessage& message) {
  auto value = StructValue::Create("com.morvex.sorn.std.localizable_message");
  auto args = ListValue::Create(ListValue::kList);
  // Argument order is kept, and a record without arguments still gets an args field, holding an
  // empty list.
  for (const auto& arg : message.args) args->push_back(StringValue::Create(arg));
  value->SetField("args", std::move(args));
  value->SetField("default_message", StringValue::Create(message.default_message));
  value->SetField("id", StringValue::Create(message.id));
  return value;
}

bool BaseMessagesToValue(const Sorn::BaseMessageList& messages, DataValuePtr& out,
                         Sorn::BaseMessageList& /*conversionMessages*/) {
  // Records are flat, so the list is written in one pass; nothing in it can
  // fail.
  auto list = ListValue::Create(ListValue::kList);
  for (const auto& message : messages) list->push_back(BaseMessageToValue(message));
  out = std::move(list);
  return true;
}

std::shared_ptr<ErrorValue> MakeStdError(const std::string& name,
                                         const Sorn::BaseMessageList& messages) {
  DataValuePtr list;
  // Needed only to complete the call: the conversion never writes to it.
  Sorn::BaseMessageList dropped;
  BaseMessagesToValue(messages, list, dropped);
  return ErrorValue::Create(name, list);
}

}  // namespace Sorn::Data
