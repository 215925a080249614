#pragma once

#include <memory>
#include <string>

#include "sorn/core/call/MethodResult.h"
#include "sorn/core/provider/AsyncApiMethod.h"

namespace Sorn::Data {
class DataDefinition;
class DataValue;
class ErrorValue;
}  // namespace Sorn::Data

// The checks a method entry applies around an implementation: the input
// strictly against its definition, the output loosely, and a returned error
// against the declared errors. Nothing undeclared or malformed reaches the
// caller: it becomes "com.morvex.sorn.std.errors.internal_server_error".
// Pure functions over immutable values: any thread.
namespace Sorn::Provider {

// True when input matches its definition (result untouched). Otherwise result
// becomes "com.morvex.sorn.std.errors.unexpected_input" when the first problem
// is a missing or undeclared structure field, else
// "com.morvex.sorn.std.errors.invalid_argument", with "sorn.invoke.invalid.input"
// ahead of the validation messages.
bool ValidateMethodInput(const std::string& methodName,
                         const std::shared_ptr<const Data::DataDefinition>& definition,
                         const std::shared_ptr<const Data::DataValue>& input,
                         Core::MethodResultPtr& result);

// The output as result, or an internal_server_error naming the method when it
// does not match its definition.
Core::MethodResultPtr ValidateMethodOutput(
    const std::string& methodName, const std::shared_ptr<const Data::DataDefinition>& definition,
    const std::shared_ptr<const Data::DataValue>& output);

// The error itself when it is declared (or one of the standard errors) and
// matches its definition; otherwise an internal_server_error that carries the
// reason followed by the returned error's own messages.
Core::MethodResultPtr ValidateMethodError(const std::string& methodName,
                                          const ErrorDefinitionList& declared,
                                          const std::shared_ptr<const Data::ErrorValue>& error);

// declared followed by the field-less definitions of the errors any operation
// may answer: unexpected_input, operation_not_found, internal_server_error and
// invalid_argument.
ErrorDefinitionList AddStandardErrorDefinitions(const ErrorDefinitionList& declared);

}  // namespace Sorn::Provider
