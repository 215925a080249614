/*
 * Converts messages into structured data values that carry both finished text and parameters.
 * BuildMessage serves both message types: it localises once for the default locale and once for
 * the caller's, then adds positional parameters as text in args or named ones as typed values in
 * params. Named parameters go through ParamsValue and ParamToValue, which reaches nested messages
 * through NestedMessageToValue and so comes back to ParamsValue. A field without a value is still
 * written, as an unset optional.
 */
#include "sorn/core/l10n/detail/LocalizableMessageValue.h"

#include "sorn/core/data/DataValue.h"
#include "sorn/core/l10n/MessageLocalization.h"

namespace Sorn::L10n {

namespace {

constexpr const char* kParamStruct = "com.morvex.sorn.std.localization_param";
constexpr const char* kNestedStruct = "com.morvex.sorn.std.nested_localizable_message";
constexpr const char* kMessageStruct = "com.morvex.sorn.std.localizable_message";

Data::DataValuePtr Unset() { return Data::OptionalValue::Create(); }
Data::DataValuePtr Set(const Data::DataValuePtr& value) {
  return Data::OptionalValue::Create(value);
}

// The optional "params" map of a named message, or an unset optional.
Data::DataValuePtr ParamsValue(const NamedMessageBuilder& message, const Localizer& localizer,
                               const LocaleSpec& spec, std::error_code& ec) {
  // No parameters are reported as unset, not as a map without entries.
  if (message.params.empty()) {
    return Unset();
  }
  // A map is a ListValue of "map-entry" structs. The entries follow the name order of std::map,
  // and no key can occur twice.
  auto map = Data::ListValue::Create(Data::ListValue::kMap);
  for (const auto& [name, param] : message.params) {
    auto entry = Data::StructValue::Create("map-entry");
    entry->SetField("key", Data::StringValue::Create(name));
    entry->SetField("value", ParamToValue(param, localizer, spec, ec));
    map->push_back(std::move(entry));
  }
  return Set(std::move(map));
}

template <typename Message>
std::shared_ptr<Data::StructValue> BuildMessage(const Message& message,
                                                const LocalizationContext& context,
                                                std::error_code& ec) {
  const LocalizationContext& defaults = GetDefaultLocalizationContext();
  // The localizer and the locale fall back separately, so a context may give just one of them.
  const Localizer& localizer = context.localizer ? *context.localizer : *defaults.localizer;
  const LocaleSpec& spec = context.localeSpec ? *context.localeSpec : *defaults.localeSpec;

  auto value = Data::StructValue::Create(kMessageStruct);
  value->SetField("id", Data::StringValue::Create(message.id));
  // The default text uses the default locale but still the context's localizer, so its templates
  // and formatters apply here too.
  value->SetField("default_message", Data::StringValue::Create(LocalizeMessage(
                                         localizer, message, *defaults.localeSpec, ec)));

  auto args = Data::ListValue::Create(Data::ListValue::kList);
  if constexpr (std::is_same_v<Message, PositionalMessage>) {
    for (const MessageParam& param : message.params) {
      args->push_back(Data::StringValue::Create(ParamToText(param, localizer, spec, ec)));
    }
  }
  value->SetField("args", args);

  const std::string localized = LocalizeMessage(localizer, message, spec, ec);
  // ec is shared by all the steps above, so an error from default_message or from an argument also
  // leaves localized unset.
  value->SetField("localized",
                  !localized.empty() && !ec ? Set(Data::StringValue::Create(localized)) : Unset());

  if constexpr (std::is_same_v<Message, PositionalMessage>) {
    value->SetField("params", Unset());
  } else {
    value->SetField("params", ParamsValue(message, localizer, spec, ec));
  }
  return value;
}

}  // namespace

// Acts as a tagged union: seven optionals start unset, the switch sets those that belong to kind,
// and all seven are written, so the struct has the same fields for each kind.
std::shared_ptr<Data::StructValue> ParamToValue(const MessageParam& param,
                                                const Localizer& localizer, const LocaleSpec& spec,
                                                std::error_code& ec) {
  auto value = Data::StructValue::Create(kParamStruct);
  Data::DataValuePtr s = Unset(), dt = Unset(), i = Unset(), d = Unset(), l = Unset(),
                     format = Unset(), precision = Unset();
  switch (param.kind) {
    case MessageParam::kInteger:
      i = Set(Data::IntegerValue::Create(param.integerValue));
      break;
    case MessageParam::kDouble:
      d = Set(Data::DoubleValue::Create(param.doubleValue));
      // The number is not rounded here; its precision travels beside it.
      precision = Set(Data::IntegerValue::Create(param.precision));
      break;
    case MessageParam::kString:
      s = Set(Data::StringValue::Create(param.stringValue));
      break;
    case MessageParam::kDateTime:
      dt = Set(Data::StringValue::Create(param.dateTime.text));
      // The format goes out by name, such as "SHORT_DATE", and the date keeps its stored text with
      // no time zone applied.
      format = Set(Data::StringValue::Create(param.dateTimeFormat.GetName()));
      break;
    case MessageParam::kNestedNamed:
      if (param.namedMessage) {
        l = Set(NestedMessageToValue(*param.namedMessage, localizer, spec, ec));
      }
      break;
    // kind is a plain int; a value with no case above, kNestedPositional among them, leaves all
    // seven fields unset.
    default:
      break;
  }
  value->SetField("s", s);
  value->SetField("dt", dt);
  value->SetField("i", i);
  value->SetField("d", d);
  value->SetField("l", l);
  value->SetField("format", format);
  value->SetField("precision", precision);
  return value;
}

// A nested message has id and params but no text of its own. The recursion through ParamsValue
// ends at messages whose parameters hold no further nested message.
std::shared_ptr<Data::StructValue> NestedMessageToValue(const NamedMessageBuilder& message,
                                                        const Localizer& localizer,
                                                        const LocaleSpec& spec,
                                                        std::error_code& ec) {
  auto value = Data::StructValue::Create(kNestedStruct);
  value->SetField("id", Data::StringValue::Create(message.id));
  value->SetField("params", ParamsValue(message, localizer, spec, ec));
  return value;
}

std::shared_ptr<Data::StructValue> ToLocalizableMessageValue(const PositionalMessage& message,
                                                             const LocalizationContext& context,
                                                             std::error_code& ec) {
  return BuildMessage(message, context, ec);
}

std::shared_ptr<Data::StructValue> ToLocalizableMessageValue(const NamedMessageBuilder& message,
                                                             const LocalizationContext& context,
                                                             std::error_code& ec) {
  return BuildMessage(message, context, ec);
}

}  // namespace Sorn::L10n
