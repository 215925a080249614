/*
 * Turns an error reported by native code into the error value a caller receives.
 * ResolveResultError prefers an explicit error and otherwise asks NativeError::ToValue, which has
 * MessagesValue localise the pending messages. The stored error is const, so messages go into a
 * fresh copy of it.
 */
#include "sorn/core/l10n/NativeError.h"

#include "sorn/core/data/DataValue.h"
#include "sorn/core/l10n/detail/LocalizableMessageValue.h"

namespace Sorn::Data {

namespace {

template <typename Message>
DataValuePtr MessagesValue(const std::vector<Message>& messages,
                           const L10n::LocalizationContext& context, bool& ok) {
  auto list = ListValue::Create(ListValue::kList);
  for (const Message& message : messages) {
    std::error_code ec;
    list->push_back(L10n::ToLocalizableMessageValue(message, context, ec));
    // One failure clears the flag for good but does not stop the loop: when the second of three
    // fails, the list still gets three entries and ok is false.
    ok = ok && !ec;
  }
  return list;
}

}  // namespace

std::pair<std::shared_ptr<const ErrorValue>, bool> NativeError::ToValue(
    const L10n::LocalizationContext& context) const {
  if (!error) {
    return {nullptr, false};
  }
  if (namedMessages.empty() && positionalMessages.empty()) {
    return {error, true};
  }
  auto copy = ErrorValue::Create(error->GetName());
  for (const auto& [name, value] : error->GetFields()) {
    copy->SetField(name, value);
  }
  bool ok = true;
  copy->SetField("messages", namedMessages.empty() ? MessagesValue(positionalMessages, context, ok)
                                                   : MessagesValue(namedMessages, context, ok));
  return {std::move(copy), ok};
}

}  // namespace Sorn::Data

namespace Sorn::Provider {

std::shared_ptr<const Data::ErrorValue> ResolveResultError(
    const std::shared_ptr<const Data::ErrorValue>& error,
    const std::optional<Data::NativeError>& native, const L10n::LocalizationContext& context) {
  if (error) {
    return error;
  }
  if (native) {
    // The flag is dropped here, so a value whose messages had localisation trouble is still
    // answered.
    const auto value = native->ToValue(context).first;
    if (value && value->GetType() == Data::kTypeError) {
      return value;
    }
  }
  return nullptr;
}

}  // namespace Sorn::Provider
