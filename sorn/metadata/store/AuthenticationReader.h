#pragma once

// The reader of the "authentication" member of a metadata file: per
// component block ("product", then "component") the packages, services and
// operations with the authentication schemes each accepts. It appends a
// message for every problem to the caller's list and answers false when the
// content cannot be used; each component block read completely is handed
// to the handler. Keeps no state: any thread.

#include <functional>
#include <memory>
#include <string>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/metadata/store/detail/Json.h"
#include "sorn/metadata/types/Authentication.h"

namespace Sorn::Provider::Metadata::Authentication {

using ComponentHandler = std::function<void(
    const std::string& name,
    const std::shared_ptr<const ::Com::Morvex::Sorn::Metadata::Authentication::ComponentInfo>&)>;

// A parse error held by the document is reported as
// "sorn.metadata.authentication.parse.error" {code, offset}.
bool ReadMetadataDocument(const JsonDocument& document, const ComponentHandler& handler,
                          BaseMessageList& messages);

}  // namespace Sorn::Provider::Metadata::Authentication
