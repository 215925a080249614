#pragma once

// What every generated error class has (scripts/bindgen.py writes the
// classes of a schema's errors from it): the getters of its name and
// definition, and the virtual converters through which an error is always
// converted as its most derived class. Also the error value of a native
// error, which is how the framework answers with one.

#include <memory>
#include <string>

#include "sorn/binding/detail/Adapters.h"
#include "sorn/binding/detail/Native.h"
#include "sorn/core/l10n/Localizer.h"

namespace Sorn::Binding {

template <typename Self, typename Base>
class ErrorClass : public Base {
 public:
  static const std::string& GetStructName() { return Id<Self>(); }
  static Data::NativeToDefinitionAdapter::BuilderFunction GetDefinitionBuilder() {
    return &BuildDefinition<Self>;
  }
  static Data::DataDefinitionPtr GetDefinition() { return DefinitionOf<Self>(); }
  Data::NativeToValueAdapter::EntryFunction GetToValue() const override {
    return &WriteStruct<Self>;
  }
  Data::ValueToNativeAdapter::EntryFunction GetFromValue() const override {
    return &ReadStruct<Self>;
  }

 protected:
  // Each class starts with its own error_type.
  template <typename Code>
  explicit ErrorClass(Code code) : Base(code) {}
};

}  // namespace Sorn::Binding

namespace Sorn::Data {

// The error value of a native error, converted through its own class with
// the given (default: a fresh default) localization; null when the
// conversion failed.
std::shared_ptr<const ErrorValue> ToErrorValue(const Specializable& error,
                                               const L10n::LocalizationContext& context);
std::shared_ptr<const ErrorValue> ToErrorValue(const Specializable& error);

}  // namespace Sorn::Data

namespace Sorn::Std {

// The error value of standard error E with only its error_type set.
template <typename E>
std::shared_ptr<const Data::ErrorValue> MakeError() {
  return Data::ToErrorValue(E());
}

}  // namespace Sorn::Std
