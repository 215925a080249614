#pragma once

// The standard message types of the package "com.morvex.sorn.std": the
// localizable message carried in every error's "messages", its named
// parameter and the nested message a parameter may hold (the three refer to
// each other in a cycle). Bound like every other structure; the localizable
// message adds a completion step that fills the texts the record lacks from
// the conversion's Localizer.

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sorn/binding/detail/Adapters.h"
#include "sorn/core/l10n/LocalizableMessage.h"

namespace Com::Morvex::Sorn::Std {

inline constexpr ::Sorn::Binding::Scope kScope{"com.morvex.sorn.std", ""};

struct NestedLocalizableMessage;
struct LocalizationParam;

using LocalizationParams = std::map<std::string, std::shared_ptr<const LocalizationParam>>;

struct LocalizationParamEnumerations {
  struct DateTimeFormat : ::Sorn::Binding::Enum<DateTimeFormat> {
    static constexpr std::string_view kNames[] = {
        "SHORT_DATE",     "MED_DATE",       "LONG_DATE", "FULL_DATE",       "SHORT_TIME",
        "MED_TIME",       "LONG_TIME",      "FULL_TIME", "SHORT_DATE_TIME", "MED_DATE_TIME",
        "LONG_DATE_TIME", "FULL_DATE_TIME", "_UNKNOWN"};
    using Enum::Enum;
  };
};

struct LocalizationParam : ::Sorn::Binding::Struct<LocalizationParam> {
  std::optional<std::string> s;
  std::optional<::Sorn::DateTime> dt;
  std::optional<long long> i;
  std::optional<double> d;
  ::Sorn::OptionalPtr<const NestedLocalizableMessage> l;
  std::optional<LocalizationParamEnumerations::DateTimeFormat> format;
  std::optional<long long> precision;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "LocalizationParam",
                                                     "One named, typed argument of a message."};
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using P = LocalizationParam;
    return std::tuple{Field{"s", &P::s, "A text argument."},
                      Field{"dt", &P::dt, "A date-time argument (ISO 8601)."},
                      Field{"i", &P::i, "An integer argument."},
                      Field{"d", &P::d, "A floating-point argument."},
                      Field{"l", &P::l, "A message argument."},
                      Field{"format", &P::format, "How to format dt."},
                      Field{"precision", &P::precision, "The precision to format d with."}};
  }
};

struct NestedLocalizableMessage : ::Sorn::Binding::Struct<NestedLocalizableMessage> {
  std::string id;
  std::optional<LocalizationParams> params;

  static constexpr ::Sorn::Binding::StructDecl kDecl{
      kScope, "NestedLocalizableMessage", "A message used as an argument of another message."};
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using M = NestedLocalizableMessage;
    return std::tuple{Field{"id", &M::id, "The identifier of the message template."},
                      Field{"params", &M::params, "Named arguments."}};
  }
};

struct LocalizableMessage : ::Sorn::Binding::Struct<LocalizableMessage> {
  std::string id;
  std::string default_message;
  std::list<std::string> args;
  std::optional<LocalizationParams> params;
  std::optional<std::string> localized;

  static constexpr ::Sorn::Binding::StructDecl kDecl{kScope, "LocalizableMessage",
                                                     "A message shown to a person."};
  static auto Fields() {
    using ::Sorn::Binding::Field;
    using M = LocalizableMessage;
    return std::tuple{
        Field{"id", &M::id, "The identifier of the message template."},
        Field{"default_message", &M::default_message, "The text in the default language."},
        Field{"args", &M::args, "Positional arguments, in order."},
        Field{"params", &M::params, "Named arguments."},
        Field{"localized", &M::localized, "The text in the caller's language."}};
  }

  // Queued before the fields, so it runs after all of them: fills
  // "default_message" (when the record has none) and "localized" from the
  // conversion's Localizer, unless the conversion already failed or the
  // record has both.
  static void QueueCompletion(const LocalizableMessage& record, ::Sorn::Data::DataValuePtr& slot,
                              ::Sorn::Binding::WriteQueue& queue);

  // The message in the framework's typed forms.
  ::Sorn::NamedMessageBuilder ToNamedMessage() const;
  ::Sorn::L10n::PositionalMessage ToPositionalMessage() const;
};

}  // namespace Com::Morvex::Sorn::Std
