/*
 * Derives the languages, format locales and time zone of one request from three text entries of
 * its context. MakeLocaleSpec reads the entries, fills in for missing ones, parses both lists with
 * ParseAcceptLanguage and wraps the result in a shared pointer to const. The default constants
 * pass through the same parser as request text, so both are stored in the same lower-case form.
 */
#include "sorn/core/l10n/LocaleSpec.h"

#include "sorn/core/common/ExecutionContext.h"

namespace Sorn::L10n {

namespace {

constexpr const char* kDefaultLanguage = "en_US";
constexpr const char* kDefaultFormatLocale = "C";
constexpr const char* kDefaultTimeZone = "Etc/UTC";

LanguagePreference ParseConstant(const char* text) {
  std::error_code ignored;
  return ParseAcceptLanguage(text, ignored);
}

std::string EntryText(const Core::ExecutionContext::AppContext& app, const char* key) {
  // A missing key reads as an empty string, so MakeLocaleSpec treats absent and empty entries
  // alike.
  const auto it = app.find(key);
  return it == app.end() ? std::string() : it->second.Get();
}

}  // namespace

LocaleSpec::LocaleSpec()
    : languages(ParseConstant(kDefaultLanguage)),
      formatLocales(ParseConstant(kDefaultFormatLocale)),
      timeZone(kDefaultTimeZone) {}

LocaleSpec::LocaleSpec(LanguagePreference languages, LanguagePreference formatLocales,
                       std::string timeZone)
    : languages(std::move(languages)),
      formatLocales(std::move(formatLocales)),
      timeZone(std::move(timeZone)) {}

LocaleSpecPtr MakeLocaleSpec(const Core::ExecutionContext& context, std::error_code& ec) {
  const auto& app = context.GetApplicationContext();
  const std::string accept = EntryText(app, "accept-language");
  const std::string format = EntryText(app, "format-locale");
  const std::string zone = EntryText(app, "timezone");

  if (accept.empty() && format.empty() && zone.empty()) {
    // Most calls say nothing of locales: their settings (the defaults) are
    // made once and shared, as they never change.
    static const LocaleSpecPtr defaults = std::make_shared<const LocaleSpec>();
    return defaults;
  }

  std::string languageText;
  std::string formatText;
  // A format locale of "de" alone leaves the languages at en_US, whereas an accept-language of
  // "de" alone sets both lists.
  if (!format.empty()) {
    languageText = accept.empty() ? kDefaultLanguage : accept;
    formatText = format;
  } else if (!accept.empty()) {
    languageText = accept;
    formatText = accept;
  } else {
    languageText = kDefaultLanguage;
    formatText = kDefaultFormatLocale;
  }

  std::error_code parseEc;
  LanguagePreference languages = ParseAcceptLanguage(languageText, parseEc);
  // Both calls can share parseEc because a successful parse leaves it untouched, so a failure of
  // the first list survives the second.
  LanguagePreference formatLocales = ParseAcceptLanguage(formatText, parseEc);
  if (parseEc) {
    ec = parseEc;
    // One bad list discards the whole request locale, its time zone included.
    return std::make_shared<const LocaleSpec>();
  }
  return std::make_shared<const LocaleSpec>(std::move(languages), std::move(formatLocales),
                                            zone.empty() ? std::string(kDefaultTimeZone) : zone);
}

}  // namespace Sorn::L10n
