/*
 * Checks what goes into and comes out of an operation, and turns mismatches into standard error
 * results. Input is checked before the implementation runs, its output or error afterwards.
 * Validation collects messages in a list, and a message naming the method is then put in front, so
 * the reader sees the general reason before the details.
 */
#include "sorn/core/provider/MethodChecks.h"

#include <string_view>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/MessageValue.h"
#include "sorn/core/provider/StdErrorNames.h"
#include "sorn/core/validation/Validation.h"

namespace Sorn::Provider {

namespace {

using namespace StdErrors;

// Validation message ids that start with this choose unexpected_input over invalid_argument.
constexpr std::string_view kCompoundFieldPrefix = "sorn.data.compound.field";

Core::MethodResultPtr InternalServerError(const BaseMessageList& messages) {
  return Core::MethodResult::CreateError(Data::MakeStdError(kInternalServerError, messages));
}

// Appends the error value's own messages; all of them or, when any element
// cannot be read, none.
void AppendOwnMessages(const Data::ErrorValue& error, BaseMessageList& messages) {
  const auto it = error.GetFields().find("messages");
  if (it == error.GetFields().end() || !it->second) {
    return;
  }
  if (const auto text = std::dynamic_pointer_cast<const Data::StringValue>(it->second);
      text && text->GetValue().empty()) {
    return;
  }
  const auto list = std::dynamic_pointer_cast<const Data::ListValue>(it->second);
  if (!list) {
    return;
  }
  // Collected apart so that an unreadable element leaves the caller's list untouched; what was
  // wrong with that element is not reported.
  BaseMessageList own;
  BaseMessageList problems;
  for (const Data::DataValuePtr& element : *list) {
    BaseMessage message;
    if (!BaseMessageFromValue(element, message, problems)) {
      return;
    }
    own.push_back(std::move(message));
  }
  messages.insert(messages.end(), own.begin(), own.end());
}

}  // namespace

bool ValidateMethodInput(const std::string& methodName, const Data::DataDefinitionPtr& definition,
                         const Data::DataValuePtr& input, Core::MethodResultPtr& result) {
  BaseMessageList messages;
  if (Data::ValidateStrict(definition, input, messages)) {
    return true;
  }
  // Must be worked out before the general message is inserted, which would otherwise be the front
  // one. Only the first message counts: if a field problem comes second, the answer is
  // invalid_argument.
  const bool fieldProblem =
      !messages.empty() && std::string_view(messages.front().id).starts_with(kCompoundFieldPrefix);
  messages.insert(messages.begin(), MakeMessage("sorn.invoke.invalid.input", methodName));
  result = Core::MethodResult::CreateError(
      Data::MakeStdError(fieldProblem ? kUnexpectedInput : kInvalidArgument, messages));
  return false;
}

Core::MethodResultPtr ValidateMethodOutput(const std::string& methodName,
                                           const Data::DataDefinitionPtr& definition,
                                           const Data::DataValuePtr& output) {
  BaseMessageList messages;
  // A null definition or output skips validation, so the error then carries the invalid.output
  // message alone.
  if (definition && output && Data::ValidateLoose(definition, output, messages)) {
    return Core::MethodResult::CreateOutput(output);
  }
  messages.insert(messages.begin(), MakeMessage("sorn.invoke.invalid.output", methodName));
  return InternalServerError(messages);
}

Core::MethodResultPtr ValidateMethodError(const std::string& methodName,
                                          const ErrorDefinitionList& declared,
                                          const std::shared_ptr<const Data::ErrorValue>& error) {
  // No error value means no name to report, hence the empty second argument.
  if (!error) {
    return InternalServerError(
        {MakeMessage("sorn.bindings.method.impl.unexpected", methodName, std::string())});
  }
  std::shared_ptr<const Data::ErrorDefinition> match;
  // Declared definitions come first in the list, so one with the same name as a standard error is
  // the one checked against.
  for (const auto& candidate : AddStandardErrorDefinitions(declared)) {
    if (candidate && candidate->GetType() == Data::kTypeError && candidate->GetName() &&
        *candidate->GetName() == error->GetName()) {
      // Copies the pointer, since the temporary list is gone after the loop.
      match = candidate;
      break;
    }
  }
  BaseMessageList messages;
  if (!match) {
    messages.push_back(
        MakeMessage("sorn.bindings.method.impl.unexpected", methodName, error->GetName()));
    AppendOwnMessages(*error, messages);
    return InternalServerError(messages);
  }
  // On failure this fills messages; the reason then goes in front and the error's own messages
  // behind.
  if (Data::ValidateLoose(match, error, messages)) {
    return Core::MethodResult::CreateError(error);
  }
  messages.insert(messages.begin(),
                  MakeMessage("sorn.invoke.invalid.error", methodName, *match->GetName()));
  AppendOwnMessages(*error, messages);
  return InternalServerError(messages);
}

ErrorDefinitionList AddStandardErrorDefinitions(const ErrorDefinitionList& declared) {
  // Built on the first call and shared, which the language makes safe between threads; each caller
  // gets a list of its own.
  static const ErrorDefinitionList kStandard = {
      Data::ErrorDefinition::Create(kUnexpectedInput, {}),
      Data::ErrorDefinition::Create(kOperationNotFound, {}),
      Data::ErrorDefinition::Create(kInternalServerError, {}),
      Data::ErrorDefinition::Create(kInvalidArgument, {}),
  };
  ErrorDefinitionList all = declared;
  all.insert(all.end(), kStandard.begin(), kStandard.end());
  return all;
}

}  // namespace Sorn::Provider
