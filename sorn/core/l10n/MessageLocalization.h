#pragma once

#include <string>
#include <system_error>

#include "sorn/core/l10n/LocaleSpec.h"
#include "sorn/core/l10n/LocalizableMessage.h"
#include "sorn/core/l10n/Localizer.h"

// Rendering of typed messages for a caller's locale. Pure functions over
// immutable localizers and locale specs: any thread.
namespace Sorn::L10n {

// The text of a message for the locale's languages. A language the localizer
// does not offer sets L10nCategory::kLocaleNotSupported and falls back to
// "en_US"; the default message is the template for "en_US", otherwise the
// localizer's template callback decides. Template and format failures stay in
// ec (kNoFormatString gives the empty text). Problems are logged at debug
// level through the localizer's logger, when it has one.
std::string LocalizeMessage(const Localizer& localizer, const PositionalMessage& message,
                            const LocaleSpec& spec, std::error_code& ec);
std::string LocalizeMessage(const Localizer& localizer, const NamedMessageBuilder& message,
                            const LocaleSpec& spec, std::error_code& ec);

// The text of one parameter; an unknown kind reads "_Error_".
std::string ParamToText(const MessageParam& param, const Localizer& localizer,
                        const LocaleSpec& spec, std::error_code& ec);

// Renders the message twice, each with its own error code: for the default
// LocaleSpec into defaultText and for the context's LocaleSpec into
// localizedText. A pass that ends with an error yields the empty text.
void LocalizeDefaultAndRequested(const PositionalMessage& message,
                                 const LocalizationContext& context, std::string& defaultText,
                                 std::string& localizedText);
void LocalizeDefaultAndRequested(const NamedMessageBuilder& message,
                                 const LocalizationContext& context, std::string& defaultText,
                                 std::string& localizedText);

}  // namespace Sorn::L10n
