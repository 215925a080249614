#pragma once

// The standard errors of the package "com.morvex.sorn.std.errors": the
// ErrorType enumeration, the common error structure {messages, data,
// error_type} (unauthenticated adds "challenge") and one native class per
// error id. Bound with the same tables as every structure; errors differ in
// that they are error values and error definitions, are converted through
// their most derived class (Sorn::Data::Specializable), read every field as
// required and keep no unknown fields.

#include <list>
#include <memory>
#include <optional>
#include <string>

#include "sorn/binding/detail/Adapters.h"
#include "sorn/binding/detail/StdMessages.h"
#include "sorn/core/l10n/Localizer.h"

namespace Com::Morvex::Sorn::Std::Errors {

inline constexpr ::Sorn::Binding::Scope kScope{"com.morvex.sorn.std.errors", ""};

struct ErrorEnumerations {
  struct Type : ::Sorn::Binding::Enum<Type> {
    static constexpr std::string_view kNames[] = {"ERROR",
                                                  "ALREADY_EXISTS",
                                                  "ALREADY_IN_DESIRED_STATE",
                                                  "CANCELED",
                                                  "CONCURRENT_CHANGE",
                                                  "FEATURE_IN_USE",
                                                  "INTERNAL_SERVER_ERROR",
                                                  "INVALID_ARGUMENT",
                                                  "INVALID_ELEMENT_CONFIGURATION",
                                                  "INVALID_ELEMENT_TYPE",
                                                  "INVALID_REQUEST",
                                                  "NOT_ALLOWED_IN_CURRENT_STATE",
                                                  "NOT_FOUND",
                                                  "OPERATION_NOT_FOUND",
                                                  "RESOURCE_BUSY",
                                                  "RESOURCE_IN_USE",
                                                  "RESOURCE_INACCESSIBLE",
                                                  "SERVICE_UNAVAILABLE",
                                                  "TIMED_OUT",
                                                  "UNABLE_TO_ALLOCATE_RESOURCE",
                                                  "UNAUTHENTICATED",
                                                  "UNAUTHORIZED",
                                                  "UNEXPECTED_INPUT",
                                                  "UNSUPPORTED",
                                                  "UNVERIFIED_PEER",
                                                  "_UNKNOWN"};
    // The codes the framework names, each the place of its name in kNames.
    enum Code : std::int32_t {
      ERROR = ::Sorn::Binding::CodeOf(kNames, "ERROR"),
      ALREADY_EXISTS = ::Sorn::Binding::CodeOf(kNames, "ALREADY_EXISTS"),
      ALREADY_IN_DESIRED_STATE = ::Sorn::Binding::CodeOf(kNames, "ALREADY_IN_DESIRED_STATE"),
      CANCELED = ::Sorn::Binding::CodeOf(kNames, "CANCELED"),
      INVALID_ARGUMENT = ::Sorn::Binding::CodeOf(kNames, "INVALID_ARGUMENT"),
      NOT_ALLOWED_IN_CURRENT_STATE =
          ::Sorn::Binding::CodeOf(kNames, "NOT_ALLOWED_IN_CURRENT_STATE"),
      NOT_FOUND = ::Sorn::Binding::CodeOf(kNames, "NOT_FOUND"),
      RESOURCE_BUSY = ::Sorn::Binding::CodeOf(kNames, "RESOURCE_BUSY"),
      SERVICE_UNAVAILABLE = ::Sorn::Binding::CodeOf(kNames, "SERVICE_UNAVAILABLE"),
      UNABLE_TO_ALLOCATE_RESOURCE = ::Sorn::Binding::CodeOf(kNames, "UNABLE_TO_ALLOCATE_RESOURCE"),
      UNAUTHENTICATED = ::Sorn::Binding::CodeOf(kNames, "UNAUTHENTICATED"),
      UNAUTHORIZED = ::Sorn::Binding::CodeOf(kNames, "UNAUTHORIZED"),
      UNSUPPORTED = ::Sorn::Binding::CodeOf(kNames, "UNSUPPORTED"),
      _UNKNOWN = ::Sorn::Binding::CodeOf(kNames, "_UNKNOWN"),
    };
    using Enum::Enum;
  };
  // Unknown types read as the last name.
  static_assert(Type::_UNKNOWN == std::size(Type::kNames) - 1);
};

// The getters every error class has, and its virtual converters.
template <typename Self, typename Base>
class ErrorClass : public Base {
 public:
  static const std::string& GetStructName() { return ::Sorn::Binding::Id<Self>(); }
  static ::Sorn::Data::NativeToDefinitionAdapter::BuilderFunction GetDefinitionBuilder() {
    return &::Sorn::Binding::BuildDefinition<Self>;
  }
  static ::Sorn::Data::DataDefinitionPtr GetDefinition() {
    return ::Sorn::Binding::DefinitionOf<Self>();
  }
  ::Sorn::Data::NativeToValueAdapter::EntryFunction GetToValue() const override {
    return ToValueEntry<Self>();
  }
  ::Sorn::Data::ValueToNativeAdapter::EntryFunction GetFromValue() const override {
    return FromValueEntry<Self>();
  }

 protected:
  // Each class starts with its own error_type.
  explicit ErrorClass(ErrorEnumerations::Type::Code code) : Base(code) {}

 private:
  template <typename S>
  static ::Sorn::Data::NativeToValueAdapter::EntryFunction ToValueEntry() {
    return &::Sorn::Binding::WriteStruct<S>;
  }
  template <typename S>
  static ::Sorn::Data::ValueToNativeAdapter::EntryFunction FromValueEntry() {
    return &::Sorn::Binding::ReadStruct<S>;
  }
};

// The common part of every error.
class ErrorBase : public ::Sorn::Data::Specializable {
 public:
  std::list<std::shared_ptr<const LocalizableMessage>> messages;
  std::optional<::Sorn::Data::DynamicStructure> data;
  std::optional<ErrorEnumerations::Type> error_type;

  static constexpr bool kIsError = true;
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using E = ErrorBase;
    return std::tuple{Field{"messages", &E::messages, "What went wrong, in order."},
                      Field{"data", &E::data, "Additional data of any shape."},
                      Field{"error_type", &E::error_type, "The kind of the error."}};
  }

 protected:
  explicit ErrorBase(ErrorEnumerations::Type::Code code)
      : error_type(ErrorEnumerations::Type(code)) {}
};

class Error : public ErrorClass<Error, ErrorBase> {
 public:
  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "Error", "The generic error."};
  Error() : ErrorClass(ErrorEnumerations::Type::ERROR) {}

 protected:
  explicit Error(ErrorEnumerations::Type::Code code) : ErrorClass(code) {}
};

// One standard error class per id: its declaration and its error_type.
#define SORN_STD_ERROR(Class, Code, Doc)                                     \
  class Class : public ErrorClass<Class, Error> {                            \
   public:                                                                   \
    static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, #Class, Doc}; \
    Class() : ErrorClass(ErrorEnumerations::Type::Code) {}                   \
  }

SORN_STD_ERROR(AlreadyExists, ALREADY_EXISTS, "The resource already exists.");
SORN_STD_ERROR(AlreadyInDesiredState, ALREADY_IN_DESIRED_STATE,
               "The resource is already in the desired state.");
SORN_STD_ERROR(Canceled, CANCELED, "The operation was canceled.");
SORN_STD_ERROR(InvalidArgument, INVALID_ARGUMENT, "An argument is invalid.");
SORN_STD_ERROR(NotAllowedInCurrentState, NOT_ALLOWED_IN_CURRENT_STATE,
               "The operation is not allowed in the current state.");
SORN_STD_ERROR(NotFound, NOT_FOUND, "A resource was not found.");
SORN_STD_ERROR(ResourceBusy, RESOURCE_BUSY, "The resource is busy.");
SORN_STD_ERROR(ServiceUnavailable, SERVICE_UNAVAILABLE, "The service is unavailable.");
SORN_STD_ERROR(UnableToAllocateResource, UNABLE_TO_ALLOCATE_RESOURCE,
               "A resource could not be allocated.");
SORN_STD_ERROR(Unauthorized, UNAUTHORIZED, "The caller may not do this.");
SORN_STD_ERROR(Unsupported, UNSUPPORTED, "The operation is not supported.");

#undef SORN_STD_ERROR

class Unauthenticated : public ErrorClass<Unauthenticated, Error> {
 public:
  std::optional<std::string> challenge;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "Unauthenticated",
                                                     "The caller is not authenticated."};
  Unauthenticated() : ErrorClass(ErrorEnumerations::Type::UNAUTHENTICATED) {}
  static auto Fields() {
    return std::tuple_cat(
        Error::Fields(), std::tuple{::Sorn::Binding::Field{"challenge", &Unauthenticated::challenge,
                                                           "How to authenticate."}});
  }
};

}  // namespace Com::Morvex::Sorn::Std::Errors

namespace Sorn::Data {

// The error value of a native standard error, converted through its own
// class with the given (default: a fresh default) localization; null when
// the conversion failed.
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
