/*
 * Turns a native error into an error value by running the error's own writer through the value
 * adapter. The result is null when the conversion fails or when the writer produced something
 * other than an error value.
 */
#include "sorn/binding/detail/ErrorClass.h"

namespace Sorn::Data {

std::shared_ptr<const ErrorValue> ToErrorValue(const Specializable& error,
                                               const L10n::LocalizationContext& context) {
  DataValuePtr value;
  BaseMessageList messages;
  if (!NativeToValueAdapter::Adapt({context.localizer, context.localeSpec}, value, &error, messages,
                                   error.GetToValue())) {
    return nullptr;
  }
  return std::dynamic_pointer_cast<const ErrorValue>(value);
}

std::shared_ptr<const ErrorValue> ToErrorValue(const Specializable& error) {
  return ToErrorValue(error, L10n::MakeDefaultLocalizationContext());
}

}  // namespace Sorn::Data
