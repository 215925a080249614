/*
 * Rebuilds a message record from a data value. BaseMessageFromValue fetches the fields one after
 * another and passes each to ReadString or ReadStringList, which convert through ToNative and
 * report failures in the shared message list. The fields gather in a local record that replaces
 * the caller's only when every one was read.
 */
#include "sorn/core/data/MessageValue.h"

#include "sorn/core/data/DataValueHelper.h"

namespace Sorn {
namespace {

namespace Helper = Data::DataValueHelper;

// The type code check is what makes the static cast valid. The value is dereferenced, so callers
// rule out null first.
const Data::StringValue* AsString(const Data::DataValuePtr& value) {
  return value->GetType() == Data::kTypeString ? static_cast<const Data::StringValue*>(value.get())
                                               : nullptr;
}

// Text is read loosely from a string and strictly from anything else.
bool ReadString(const Data::DataValuePtr& value, std::string& out, BaseMessageList& messages) {
  if (!value) {
    messages.push_back(MakeMessage("sorn.data.invalid.type"));
    return false;
  }
  return AsString(value) != nullptr ? Helper::ToNative<Helper::Loose>(value, out, messages)
                                    : Helper::ToNative<Helper::Strict>(value, out, messages);
}

bool ReadStringList(const Data::DataValuePtr& value, std::vector<std::string>& out,
                    BaseMessageList& messages) {
  out.clear();
  if (value && value->GetType() == Data::kTypeList) {
    for (const auto& element : static_cast<const Data::ListValue&>(*value)) {
      // The slot is added before its element is read, so a failure leaves a partial list; the
      // caller then discards the whole record.
      if (!ReadString(element, out.emplace_back(), messages)) return false;
    }
    return true;
  }
  if (value && AsString(value) != nullptr) {
    // A non-empty string is a list of that one string.
    if (AsString(value)->GetValue().empty()) return true;
    return ReadString(value, out.emplace_back(), messages);
  }
  messages.push_back(MakeMessage("sorn.data.invalid.type"));
  return false;
}

}  // namespace

bool BaseMessageFromValue(const Data::DataValuePtr& value, BaseMessage& out,
                          BaseMessageList& messages) {
  if (value && AsString(value) != nullptr) {
    const std::string& text = AsString(value)->GetValue();
    if (!text.empty()) {
      messages.push_back(MakeMessage("sorn.data.bad.cast1", text));
      return false;
    }
    out = BaseMessage();
    return true;
  }
  // A null value gives a null cast result as well, and so ends in the same message.
  const auto* compound = dynamic_cast<const Data::CompoundValue*>(value.get());
  if (compound == nullptr) {
    messages.push_back(MakeMessage("sorn.data.invalid.type"));
    return false;
  }
  BaseMessage read;
  Data::DataValuePtr field;
  // The chain stops at the first failure, so later fields add no further messages.
  if (!compound->GetField("id", field, messages) || !ReadString(field, read.id, messages) ||
      !compound->GetField("default_message", field, messages) ||
      !ReadString(field, read.default_message, messages) ||
      !compound->GetField("args", field, messages) || !ReadStringList(field, read.args, messages)) {
    return false;
  }
  out = std::move(read);
  return true;
}

}  // namespace Sorn
