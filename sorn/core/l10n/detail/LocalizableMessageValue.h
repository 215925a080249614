#pragma once

#include <memory>
#include <system_error>

#include "sorn/core/l10n/LocaleSpec.h"
#include "sorn/core/l10n/LocalizableMessage.h"
#include "sorn/core/l10n/Localizer.h"

namespace Sorn::Data {
class StructValue;
}

// The API structures of typed messages: "com.morvex.sorn.std.localizable_message"
// and the parameter and nested-message structures it carries. Pure functions
// over immutable inputs: any thread.
namespace Sorn::L10n {

// "com.morvex.sorn.std.localization_param": the optional fields "s", "dt",
// "i", "d", "l", "format" and "precision", set by the parameter's kind.
std::shared_ptr<Data::StructValue> ParamToValue(const MessageParam& param,
                                                const Localizer& localizer, const LocaleSpec& spec,
                                                std::error_code& ec);

// "com.morvex.sorn.std.nested_localizable_message": "id" and optional
// "params", a map of name to parameter structure when there are parameters.
std::shared_ptr<Data::StructValue> NestedMessageToValue(const NamedMessageBuilder& message,
                                                        const Localizer& localizer,
                                                        const LocaleSpec& spec,
                                                        std::error_code& ec);

// "com.morvex.sorn.std.localizable_message" with "id", the English
// "default_message", "args" (positional parameter texts), "localized" (set
// when the caller's locale gave a text without error) and "params" (named
// parameters). One error code serves the whole build.
std::shared_ptr<Data::StructValue> ToLocalizableMessageValue(const PositionalMessage& message,
                                                             const LocalizationContext& context,
                                                             std::error_code& ec);
std::shared_ptr<Data::StructValue> ToLocalizableMessageValue(const NamedMessageBuilder& message,
                                                             const LocalizationContext& context,
                                                             std::error_code& ec);

}  // namespace Sorn::L10n
