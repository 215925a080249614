#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sorn/core/common/DateTime.h"
#include "sorn/core/common/Log.h"
#include "sorn/core/l10n/LanguagePreference.h"

namespace Sorn::L10n {

class LocaleSpec;

// How a date-time parameter asks to be shown. Codes 0..11 name the standard
// formats; 12 (_UNKNOWN) carries the format's own name.
struct DateTimeFormat {
  enum Code : int {
    kShortDate = 0,
    kMedDate,
    kLongDate,
    kFullDate,
    kShortTime,
    kMedTime,
    kLongTime,
    kFullTime,
    kShortDateTime,
    kMedDateTime,
    kLongDateTime,
    kFullDateTime,
    kUnknown = 12,
  };

  int code = kUnknown;
  std::string name;

  // "SHORT_DATE" ... "FULL_DATE_TIME"; for _UNKNOWN (or any code out of
  // range) the own name when it has one, else "_UNKNOWN".
  std::string GetName() const;
};

struct TimezoneSpec {
  std::string name;
};

using MessageTemplateCb =
    std::function<std::string(const std::string& id, std::string_view locale, std::error_code& ec)>;
using IntegerFormatter = std::function<std::string(
    std::int64_t value, const LanguagePreference& formatLocales, std::error_code& ec)>;
using DoubleFormatter =
    std::function<std::string(double value, std::int64_t precision,
                              const LanguagePreference& formatLocales, std::error_code& ec)>;
using DateTimeFormatter = std::function<std::string(
    const DateTime& value, const DateTimeFormat& format, const TimezoneSpec& zone,
    const LanguagePreference& formatLocales, std::error_code& ec)>;

// The locales a service can answer in, where message templates come from and
// how typed parameters become text. Immutable once built and shared as pointer
// to const, so any thread may use it.
class Localizer {
 public:
  // An empty localizer (IsEmpty() is true) until InitDefault.
  Localizer() = default;
  Localizer(std::vector<std::string> availableLocales, MessageTemplateCb messageTemplate,
            IntegerFormatter integerFormatter, DoubleFormatter doubleFormatter,
            DateTimeFormatter dateTimeFormatter, std::shared_ptr<Log::Logger> logger);

  // Makes this the default localizer: {"en_US"}, no message bundle, the
  // default formatters and no logger.
  void InitDefault();

  // True when there is no available locale or any callback is missing.
  bool IsEmpty() const;

  const std::vector<std::string>& GetAvailableLocales() const { return availableLocales_; }
  const MessageTemplateCb& GetMessageTemplateCb() const { return messageTemplate_; }
  const IntegerFormatter& GetIntegerFormatter() const { return integerFormatter_; }
  const DoubleFormatter& GetDoubleFormatter() const { return doubleFormatter_; }
  const DateTimeFormatter& GetDateTimeFormatter() const { return dateTimeFormatter_; }
  const std::shared_ptr<Log::Logger>& GetLogger() const { return logger_; }

 private:
  std::vector<std::string> availableLocales_;
  MessageTemplateCb messageTemplate_;
  IntegerFormatter integerFormatter_;
  DoubleFormatter doubleFormatter_;
  DateTimeFormatter dateTimeFormatter_;
  std::shared_ptr<Log::Logger> logger_;
};

using LocalizerPtr = std::shared_ptr<const Localizer>;

namespace LocalizerHelpers {

// Has no templates: returns the id and sets L10nCategory::kNoFormatString.
MessageTemplateCb GetDefaultMessageTemplateCb();

struct DefaultFormatters {
  IntegerFormatter integer;    // "%lld"
  DoubleFormatter dbl;         // "%f"; the precision is not used
  DateTimeFormatter dateTime;  // the stored ISO 8601 text; format and zone are not used
};
DefaultFormatters GetDefaultFormatter();

LocalizerPtr MakeDefaultLocalizer();

}  // namespace LocalizerHelpers

// The localizer and locale that API values are localised with.
struct LocalizationContext {
  LocalizerPtr localizer;
  std::shared_ptr<const LocaleSpec> localeSpec;
};

// A default localizer with a default LocaleSpec.
LocalizationContext MakeDefaultLocalizationContext();

// One process-wide default context, made on first use and never changed.
const LocalizationContext& GetDefaultLocalizationContext();

}  // namespace Sorn::L10n
