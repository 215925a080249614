/*
 * Turns a message and a locale into text. LocalizeAny picks the locale, finds a template (the
 * message's own default text or the localizer's callback) and passes it to the Render overload for
 * the message type, which converts the parameters with ParamToText and fills the template.
 * ParamToText calls LocalizeMessage for nested messages, so one ec runs through the whole tree.
 * Fallback text may come back with ec set; LocalizeDefaultAndRequested drops such text.
 */
#include "sorn/core/l10n/MessageLocalization.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/common/Format.h"

namespace Sorn::L10n {

namespace {

// Compared character by character with the spelling from the available list, so a locale listed as
// "en-us" does not count as English here.
constexpr const char* kEnglish = "en_US";
// The framework's debug level of Sorn::Log::Logger.
constexpr unsigned kDebugLevel = 1;

// The same number means different errors in different categories, so both parts are compared.
bool Is(const std::error_code& ec, const std::error_category& category, int value) {
  return ec.value() == value && ec.category() == category;
}

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) {
      joined += ',';
    }
    joined += item;
  }
  return joined;
}

// Writes the debug record of a localisation problem when the call ends,
// whatever its outcome.
class LogL10nError {
 public:
  // Keeps references, not copies, so that the destructor sees the final values of chosen and ec.
  // All five objects must therefore outlive this one.
  LogL10nError(const Localizer& localizer, const std::string& id, const LocaleSpec& spec,
               const std::string& chosen, const std::error_code& ec)
      : localizer_(localizer), id_(id), spec_(spec), chosen_(chosen), ec_(ec) {}
  LogL10nError(const LogL10nError&) = delete;
  LogL10nError& operator=(const LogL10nError&) = delete;

  ~LogL10nError() {
    const auto& logger = localizer_.GetLogger();
    if (!ec_ || !logger) {
      return;
    }
    if (Is(ec_, L10nCategory::Get(), L10nCategory::kNoFormatString)) {
      return;
    }
    if (Is(ec_, L10nCategory::Get(), L10nCategory::kLocaleNotSupported)) {
      SORN_LOG(logger, kDebugLevel) << "(L10n)LocaleNotSupported: id=" << id_
                                    << ";requested=" << Join(spec_.languages.languages)
                                    << ";available=" << Join(localizer_.GetAvailableLocales());
      return;
    }
    SORN_LOG(logger, kDebugLevel) << "(L10n)MsgExtractor failed for id:" << id_
                                  << ",locale:" << chosen_ << ",error:" << ErrorCodeToString(ec_);
  }

 private:
  const Localizer& localizer_;
  const std::string& id_;
  const LocaleSpec& spec_;
  const std::string& chosen_;
  const std::error_code& ec_;
};

// Accepts digits only, over the whole name: "10" gives 10, while "", "-1", "2x" and numbers too
// large for the type give nothing.
std::optional<unsigned long long> DecimalName(const std::string& name) {
  unsigned long long value = 0;
  const char* end = name.data() + name.size();
  const auto [ptr, err] = std::from_chars(name.data(), end, value);
  if (name.empty() || err != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// A named template that uses "{}" cannot be filled by name; it is filled
// positionally with the parameters ordered by their names read as numbers
// (names that are not numbers follow, in name order).
std::string FormatNamedAsPositional(const std::string& tmpl,
                                    const std::map<std::string, std::string>& texts) {
  std::vector<std::pair<const std::string*, const std::string*>> ordered;
  for (const auto& [name, text] : texts) {
    ordered.emplace_back(&name, &text);
  }
  // The map holds names in text order, 1, 10, 2; this makes it 1, 2, 10. Being stable, the sort
  // keeps names that are not numbers in map order behind them.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    const auto na = DecimalName(*a.first);
    const auto nb = DecimalName(*b.first);
    if (na && nb) {
      return *na < *nb;
    }
    return na.has_value() && !nb.has_value();
  });
  std::vector<std::string> args;
  args.reserve(ordered.size());
  for (const auto& entry : ordered) {
    args.push_back(*entry.second);
  }
  // Render has already set kEmptyNamedSpecifier in ec, and that code stays the one reported.
  std::error_code ignored;
  return FormatImplContainer(tmpl, args, ignored);
}

std::string Render(const std::string& tmpl, const PositionalMessage& message,
                   const Localizer& localizer, const LocaleSpec& spec, std::error_code& ec) {
  std::vector<std::string> texts;
  texts.reserve(message.params.size());
  for (const MessageParam& param : message.params) {
    // A parameter that fails still takes its place in texts, so later ones keep their numbers:
    // "{2}" stays the second parameter.
    texts.push_back(ParamToText(param, localizer, spec, ec));
  }
  return FormatImplContainer(tmpl, texts, ec);
}

std::string Render(const std::string& tmpl, const NamedMessageBuilder& message,
                   const Localizer& localizer, const LocaleSpec& spec, std::error_code& ec) {
  std::map<std::string, std::string> texts;
  for (const auto& [name, param] : message.params) {
    texts.emplace(name, ParamToText(param, localizer, spec, ec));
  }
  // A separate code keeps a parameter's error in ec from being taken for a formatting failure,
  // which would discard a filled text.
  std::error_code formatEc;
  std::string text = FormatNamed(tmpl, texts, formatEc);
  if (!formatEc) {
    return text;
  }
  if (Is(formatEc, FormatCategory::Get(), FormatCategory::kEmptyNamedSpecifier)) {
    ec = formatEc;
    return FormatNamedAsPositional(tmpl, texts);
  }
  // Other formatting errors are all reported as a missing argument, and the template comes back
  // unfilled.
  ec = std::error_code(FormatCategory::kNamedArgumentNotFound, FormatCategory::Get());
  return tmpl;
}

template <typename Message>
std::string LocalizeAny(const Localizer& localizer, const Message& message, const LocaleSpec& spec,
                        std::error_code& ec) {
  std::string chosen = FindBestLocale(spec.languages, localizer.GetAvailableLocales());
  // Declared after chosen, so it is destroyed first and can still read it; it covers each return
  // path below.
  const LogL10nError logOnExit(localizer, message.id, spec, chosen, ec);
  // No match is not the end: en_US is tried, and ec keeps the error unless a later step overwrites
  // it.
  if (chosen.empty()) {
    ec = MakeL10nError(L10nCategory::kLocaleNotSupported);
    chosen = kEnglish;
  }
  std::string tmpl;
  // The default text counts as the en_US template and is preferred to the callback, which is then
  // not called.
  if (!message.defaultMessage.empty() && chosen == kEnglish) {
    tmpl = message.defaultMessage;
  } else if (const auto& templateCb = localizer.GetMessageTemplateCb()) {
    tmpl = templateCb(message.id, chosen, ec);
  } else {
    ec = MakeL10nError(L10nCategory::kNoFormatString);
  }
  // ec decides here, not the template: without a format string the result is empty, with an
  // unknown id it is the id itself. Other errors, kLocaleNotSupported included, go on to
  // rendering.
  if (Is(ec, L10nCategory::Get(), L10nCategory::kNoFormatString)) {
    return {};
  }
  if (Is(ec, L10nCategory::Get(), L10nCategory::kUnknownMessageId)) {
    return message.id;
  }
  return Render(tmpl, message, localizer, spec, ec);
}

template <typename Message>
void LocalizeBoth(const Message& message, const LocalizationContext& context,
                  std::string& defaultText, std::string& localizedText) {
  const LocalizationContext& defaults = GetDefaultLocalizationContext();
  const Localizer& localizer = context.localizer ? *context.localizer : *defaults.localizer;
  const LocaleSpec& spec = context.localeSpec ? *context.localeSpec : *defaults.localeSpec;
  // Each text has its own code, so a failure in one locale does not blank the other.
  std::error_code defaultEc;
  defaultText = LocalizeMessage(localizer, message, *defaults.localeSpec, defaultEc);
  if (defaultEc) {
    defaultText.clear();
  }
  std::error_code localizedEc;
  localizedText = LocalizeMessage(localizer, message, spec, localizedEc);
  if (localizedEc) {
    localizedText.clear();
  }
}

}  // namespace

std::string LocalizeMessage(const Localizer& localizer, const PositionalMessage& message,
                            const LocaleSpec& spec, std::error_code& ec) {
  return LocalizeAny(localizer, message, spec, ec);
}

std::string LocalizeMessage(const Localizer& localizer, const NamedMessageBuilder& message,
                            const LocaleSpec& spec, std::error_code& ec) {
  return LocalizeAny(localizer, message, spec, ec);
}

// Dispatches on kind. A missing formatter, a null nested message or an unknown kind leaves the
// switch and gives "_Error_" without touching ec.
std::string ParamToText(const MessageParam& param, const Localizer& localizer,
                        const LocaleSpec& spec, std::error_code& ec) {
  switch (param.kind) {
    case MessageParam::kInteger:
      if (const auto& format = localizer.GetIntegerFormatter()) {
        return format(param.integerValue, spec.formatLocales, ec);
      }
      break;
    case MessageParam::kDouble:
      if (const auto& format = localizer.GetDoubleFormatter()) {
        return format(param.doubleValue, param.precision, spec.formatLocales, ec);
      }
      break;
    case MessageParam::kString:
      return param.stringValue;
    case MessageParam::kDateTime:
      if (const auto& format = localizer.GetDateTimeFormatter()) {
        return format(param.dateTime, param.dateTimeFormat, TimezoneSpec{spec.timeZone},
                      spec.formatLocales, ec);
      }
      break;
    case MessageParam::kNestedNamed:
      if (param.namedMessage) {
        // The nested message uses the same locale, and its error lands in the outer message's ec.
        return LocalizeMessage(localizer, *param.namedMessage, spec, ec);
      }
      break;
    case MessageParam::kNestedPositional:
      if (param.positionalMessage) {
        return LocalizeMessage(localizer, *param.positionalMessage, spec, ec);
      }
      break;
    default:
      break;
  }
  return "_Error_";
}

void LocalizeDefaultAndRequested(const PositionalMessage& message,
                                 const LocalizationContext& context, std::string& defaultText,
                                 std::string& localizedText) {
  LocalizeBoth(message, context, defaultText, localizedText);
}

void LocalizeDefaultAndRequested(const NamedMessageBuilder& message,
                                 const LocalizationContext& context, std::string& defaultText,
                                 std::string& localizedText) {
  LocalizeBoth(message, context, defaultText, localizedText);
}

}  // namespace Sorn::L10n
