#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "sorn/core/l10n/LanguagePreference.h"

namespace Sorn::Core {
class ExecutionContext;
}

namespace Sorn::L10n {

// The caller's language, number/date locale and time zone for one request.
// Built once per request on the API thread and shared read-only afterwards.
class LocaleSpec {
 public:
  // Languages "en_us", format locales "c", time zone "Etc/UTC".
  LocaleSpec();
  LocaleSpec(LanguagePreference languages, LanguagePreference formatLocales, std::string timeZone);

  std::error_code languageStatus;
  std::error_code formatStatus;
  LanguagePreference languages;
  LanguagePreference formatLocales;
  std::string timeZone;
};

using LocaleSpecPtr = std::shared_ptr<const LocaleSpec>;

// The locale of a request from its application-context entries
// "accept-language", "format-locale" and "timezone". A malformed list yields
// the default LocaleSpec and L10nCategory::kBadLocaleHeader in ec; otherwise
// ec is left untouched.
LocaleSpecPtr MakeLocaleSpec(const Core::ExecutionContext& context, std::error_code& ec);

}  // namespace Sorn::L10n
