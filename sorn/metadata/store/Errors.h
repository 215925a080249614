#pragma once

// The standard errors the metadata containers and services answer with:
// each an error value named after its standard error structure, with its
// error_type and, in "messages", the given messages in order. Never fail.
// Any thread.

#include <memory>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn::Provider {

using ErrorPtr = std::shared_ptr<const Data::ErrorValue>;

// "com.morvex.sorn.std.errors.not_found": the answer of every introspection
// and metadata lookup that misses.
ErrorPtr MakeNotFoundError(const BaseMessageList& messages);
// "com.morvex.sorn.std.errors.already_exists".
ErrorPtr MakeAlreadyExistsError(const BaseMessageList& messages);

}  // namespace Sorn::Provider

namespace Sorn::Provider::Metadata {

// "com.morvex.sorn.std.errors.invalid_argument"; no messages for an empty list.
ErrorPtr MakeInvalidArgumentError(const BaseMessageList& messages);
// "com.morvex.sorn.std.errors.unsupported", without messages.
ErrorPtr MakeUnsupportedError();

}  // namespace Sorn::Provider::Metadata
