/*
 * Builds error values for the standard error structures through one template: the structure type
 * supplies the identifier and its own fields, and the caller's messages are added on top. The
 * public functions differ only in the type they pick.
 */
#include "sorn/metadata/store/Errors.h"

#include "sorn/binding/Binding.h"

namespace Sorn::Provider {
namespace {

// The native error's own value (its error_type), then the messages.
template <typename E>
ErrorPtr MakeWithMessages(const BaseMessageList& messages) {
  auto error = Data::ErrorValue::Create(Binding::Id<E>());
  if (const auto native = Data::ToErrorValue(E())) {
    for (const auto& [name, value] : native->GetFields()) error->SetField(name, value);
  }
  if (!messages.empty()) {
    Data::DataValuePtr list;
    BaseMessageList ignored;
    // Problems met while converting go to a list that is dropped, so that an error can still be
    // answered; if no list results, the "messages" field is left out.
    Data::BaseMessagesToValue(messages, list, ignored);
    if (list) error->SetField("messages", list);
  }
  return error;
}

}  // namespace

ErrorPtr MakeNotFoundError(const BaseMessageList& messages) {
  return MakeWithMessages<Com::Morvex::Sorn::Std::Errors::NotFound>(messages);
}

ErrorPtr MakeAlreadyExistsError(const BaseMessageList& messages) {
  return MakeWithMessages<Com::Morvex::Sorn::Std::Errors::AlreadyExists>(messages);
}

namespace Metadata {

ErrorPtr MakeInvalidArgumentError(const BaseMessageList& messages) {
  return MakeWithMessages<Com::Morvex::Sorn::Std::Errors::InvalidArgument>(messages);
}

ErrorPtr MakeUnsupportedError() {
  return MakeWithMessages<Com::Morvex::Sorn::Std::Errors::Unsupported>({});
}

}  // namespace Metadata
}  // namespace Sorn::Provider
