/*
 * Supplies the locale data and callbacks that localisation works with, together with their
 * built-in defaults. A Localizer only stores what it is given; the code that renders messages
 * fetches the callbacks and calls them. MakeDefaultLocalizer fills one through InitDefault, and
 * GetDefaultLocalizationContext pairs such a localizer with a default LocaleSpec for callers whose
 * context lacks either.
 */
#include "sorn/core/l10n/Localizer.h"

#include <array>
#include <cinttypes>
#include <cstdio>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/l10n/LocaleSpec.h"

namespace Sorn::L10n {

namespace {

// The position is the DateTimeFormat code, so the order must follow the enum: code 0 gives
// SHORT_DATE and 11 gives FULL_DATE_TIME.
constexpr std::array<const char*, 12> kFormatNames = {
    "SHORT_DATE",      "MED_DATE",      "LONG_DATE",      "FULL_DATE",
    "SHORT_TIME",      "MED_TIME",      "LONG_TIME",      "FULL_TIME",
    "SHORT_DATE_TIME", "MED_DATE_TIME", "LONG_DATE_TIME", "FULL_DATE_TIME",
};

}  // namespace

std::string DateTimeFormat::GetName() const {
  if (code >= 0 && code < static_cast<int>(kFormatNames.size())) {
    return kFormatNames[static_cast<std::size_t>(code)];
  }
  return name.empty() ? std::string("_UNKNOWN") : name;
}

Localizer::Localizer(std::vector<std::string> availableLocales, MessageTemplateCb messageTemplate,
                     IntegerFormatter integerFormatter, DoubleFormatter doubleFormatter,
                     DateTimeFormatter dateTimeFormatter, std::shared_ptr<Log::Logger> logger)
    : availableLocales_(std::move(availableLocales)),
      messageTemplate_(std::move(messageTemplate)),
      integerFormatter_(std::move(integerFormatter)),
      doubleFormatter_(std::move(doubleFormatter)),
      dateTimeFormatter_(std::move(dateTimeFormatter)),
      logger_(std::move(logger)) {}

// The assignment replaces the whole object, an earlier logger included, so it has to run before
// the localizer is shared.
void Localizer::InitDefault() {
  LocalizerHelpers::DefaultFormatters formatters = LocalizerHelpers::GetDefaultFormatter();
  *this = Localizer({"en_US"}, LocalizerHelpers::GetDefaultMessageTemplateCb(),
                    std::move(formatters.integer), std::move(formatters.dbl),
                    std::move(formatters.dateTime), nullptr);
}

// The logger is left out because it is optional; messages are localised without one.
bool Localizer::IsEmpty() const {
  return availableLocales_.empty() || !messageTemplate_ || !integerFormatter_ ||
         !doubleFormatter_ || !dateTimeFormatter_;
}

namespace LocalizerHelpers {

MessageTemplateCb GetDefaultMessageTemplateCb() {
  return [](const std::string& id, std::string_view, std::error_code& ec) {
    ec = MakeL10nError(L10nCategory::kNoFormatString);
    // LocalizeAny returns an empty text on this error, so the id returned here does not reach its
    // caller.
    return id;
  };
}

DefaultFormatters GetDefaultFormatter() {
  DefaultFormatters formatters;
  formatters.integer = [](std::int64_t value, const LanguagePreference&, std::error_code&) {
    std::array<char, 32> buffer{};
    const int n = std::snprintf(buffer.data(), buffer.size(), "%" PRId64, value);
    return n > 0 ? std::string(buffer.data()) : std::string();
  };
  formatters.dbl = [](double value, std::int64_t, const LanguagePreference&, std::error_code&) {
    // Wide enough for the largest double in fixed notation.
    std::array<char, 328> buffer{};
    // "%f" writes six decimals, so 2.5 becomes "2.500000". The lowest double needs a sign, 309
    // digits, a point and 6 decimals: 317 characters and the terminator.
    const int n = std::snprintf(buffer.data(), buffer.size(), "%f", value);
    return n > 0 ? std::string(buffer.data()) : std::string();
  };
  formatters.dateTime = [](const DateTime& value, const DateTimeFormat&, const TimezoneSpec&,
                           const LanguagePreference&, std::error_code&) { return value.text; };
  return formatters;
}

LocalizerPtr MakeDefaultLocalizer() {
  auto localizer = std::make_shared<Localizer>();
  localizer->InitDefault();
  return localizer;
}

}  // namespace LocalizerHelpers

LocalizationContext MakeDefaultLocalizationContext() {
  return LocalizationContext{LocalizerHelpers::MakeDefaultLocalizer(),
                             std::make_shared<const LocaleSpec>()};
}

const LocalizationContext& GetDefaultLocalizationContext() {
  // Initialising a function-local static is thread-safe. Both pointers are non-null, which the
  // fallback code relies on when it dereferences them unchecked.
  static const LocalizationContext kDefault = MakeDefaultLocalizationContext();
  return kDefault;
}

}  // namespace Sorn::L10n
