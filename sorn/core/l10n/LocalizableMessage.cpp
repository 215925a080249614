/*
 * Fills the parameter map of a named message. Each typed AddParam overload sets kind together with
 * the members that kind makes valid, then hands the parameter on to the MessageParam overload, the
 * one place that inserts into the map. Returning the builder lets calls be chained.
 */
#include "sorn/core/l10n/LocalizableMessage.h"

namespace Sorn {

NamedMessageBuilder& NamedMessageBuilder::AddParam(const std::string& name,
                                                   L10n::MessageParam param) {
  // emplace leaves an existing entry as it is, so adding "count" as 1 and then as 2 keeps 1.
  params.emplace(name, std::move(param));
  return *this;
}

NamedMessageBuilder& NamedMessageBuilder::AddParam(const std::string& name, const char* text) {
  L10n::MessageParam param;
  param.kind = L10n::MessageParam::kString;
  // A std::string must not be built from a null pointer, so null becomes an empty text.
  param.stringValue = text ? text : "";
  return AddParam(name, std::move(param));
}

NamedMessageBuilder& NamedMessageBuilder::AddParam(const std::string& name, const DateTime& value,
                                                   const L10n::DateTimeFormat& format) {
  L10n::MessageParam param;
  param.kind = L10n::MessageParam::kDateTime;
  param.dateTime = value;
  param.dateTimeFormat = format;
  return AddParam(name, std::move(param));
}

NamedMessageBuilder& NamedMessageBuilder::AddParam(const std::string& name, const DateTime& value) {
  // The format's own name can stay empty because GetName reads it only for codes outside 0..11.
  return AddParam(name, value, L10n::DateTimeFormat{L10n::DateTimeFormat::kFullDateTime, {}});
}

NamedMessageBuilder& NamedMessageBuilder::AddParam(const std::string& name, std::int64_t value) {
  L10n::MessageParam param;
  param.kind = L10n::MessageParam::kInteger;
  param.integerValue = value;
  return AddParam(name, std::move(param));
}

NamedMessageBuilder& NamedMessageBuilder::AddParam(const std::string& name, double value,
                                                   std::int64_t precision) {
  L10n::MessageParam param;
  param.kind = L10n::MessageParam::kDouble;
  param.doubleValue = value;
  param.precision = precision;
  return AddParam(name, std::move(param));
}

NamedMessageBuilder& NamedMessageBuilder::AddParam(const std::string& name, double value) {
  return AddParam(name, value, 2);
}

NamedMessageBuilder& NamedMessageBuilder::AddParam(
    const std::string& name, std::shared_ptr<const NamedMessageBuilder> nested) {
  L10n::MessageParam param;
  param.kind = L10n::MessageParam::kNestedNamed;
  // A null pointer is stored as it is; ParamToText later renders it as "_Error_".
  param.namedMessage = std::move(nested);
  return AddParam(name, std::move(param));
}

}  // namespace Sorn
