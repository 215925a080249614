/*
 * Two steps lead from typed text to the API's tagged JSON, both steered by a metamodel type.
 * ParseOptionText decides whether the text is kept as it is or parsed, but does not check the
 * result against the type. ToTagged does that check while it walks value and type together,
 * calling itself for fields, elements, keys and values, and asks Metadata what a user-defined name
 * stands for. The first mismatch ends the walk with a ConversionError, whose text starts with the
 * place reached so far. Nothing is kept between calls.
 */
#include "cli/Convert.h"

#include <algorithm>
#include <cctype>

namespace PyloCli {

namespace {

using nlohmann::json;

// A member that is absent or not a string reads as empty text, which equals none of the names
// compared below, so a malformed type falls through to the callers' last case.
std::string Str(const json& type, const char* member) {
  const auto it = type.find(member);
  return it != type.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into type, so the result lives no longer than type does.
const json& Sub(const json& type, const char* member, const std::string& where) {
  const auto it = type.find(member);
  if (it == type.end() || !it->is_object()) {
    throw ConversionError(where + ": the metadata's type has no " + member);
  }
  return *it;
}

bool IsOptional(const json& type) {
  return type.is_object() && Str(type, "category") == "GENERIC" &&
         Str(type, "generic_type") == "OPTIONAL";
}

[[noreturn]] void Mismatch(const std::string& where, const std::string& expected,
                           const json& value) {
  throw ConversionError(where + ": " + expected + " expected, not " + value.dump());
}

}  // namespace

// Gives "?" for a type it cannot place instead of throwing, as the text goes into error messages.
// A MAP from LONG to a LIST of STRING reads "map<long,list<string>>".
std::string TypeText(const json& type) {
  if (!type.is_object()) return "?";
  const std::string category = Str(type, "category");
  if (category == "BUILTIN") {
    std::string text = Str(type, "primitive_type");
    // The cast matters: std::tolower is undefined for a negative char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  if (category == "USER_DEFINED") return Str(type, "user_defined_type_name");
  if (category == "GENERIC") {
    std::string generic = Str(type, "generic_type");
    for (char& c : generic) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (generic == "map") {
      const auto key = type.find("map_key_type");
      const auto value = type.find("map_value_type");
      return "map<" + (key != type.end() ? TypeText(*key) : "?") + "," +
             (value != type.end() ? TypeText(*value) : "?") + ">";
    }
    const auto element = type.find("element_type");
    return generic + "<" + (element != type.end() ? TypeText(*element) : "?") + ">";
  }
  return "?";
}

json ParseOptionText(const std::string& text, const json& type, const Metadata& metadata,
                     const std::string& where) {
  // The optional wrapper says only that the option may be left out: the
  // text given is the value inside.
  json inner = type;
  while (IsOptional(inner)) inner = Sub(inner, "element_type", where);
  const std::string category = Str(inner, "category");
  if (category == "BUILTIN") {
    const std::string primitive = Str(inner, "primitive_type");
    // Returned before the JSON parse: "5" for a STRING must stay text, since as the number 5
    // ToTagged would refuse it.
    if (primitive == "STRING" || primitive == "DATE_TIME" || primitive == "SECRET" ||
        primitive == "URI" || primitive == "ID") {
      return text;
    }
  }
  if (category == "USER_DEFINED" && metadata.IsEnumeration(Str(inner, "user_defined_type_name"))) {
    return text;
  }
  // Numbers and booleans read as JSON too ("5", "true"); a text that is
  // not a string type but fails to parse is the user's error, not a
  // string: "--limit 5x" must not be sent as "5x".
  json value = json::parse(text, nullptr, false);
  // The parse is told not to throw, so bad input, empty text included, comes back as a discarded
  // value and is reported with its place.
  if (value.is_discarded()) throw ConversionError(where + ": not valid JSON: " + text);
  return value;
}

json ToTagged(const json& value, const json& type, const Metadata& metadata,
              const std::string& where) {
  if (!type.is_object()) throw ConversionError(where + ": the metadata's type is not an object");
  const std::string category = Str(type, "category");
  if (category == "BUILTIN") {
    const std::string primitive = Str(type, "primitive_type");
    if (primitive == "STRING" || primitive == "DATE_TIME" || primitive == "URI" ||
        primitive == "ID") {
      if (!value.is_string()) Mismatch(where, "a text", value);
      return value;
    }
    if (primitive == "SECRET") {
      if (!value.is_string()) Mismatch(where, "a text", value);
      // A brace list of pairs that start with a string builds an object, here {"SECRET": "..."}.
      // The tag is what sets it apart from a plain STRING.
      return json{{"SECRET", value}};
    }
    if (primitive == "BINARY") {
      if (!value.is_string()) Mismatch(where, "base64 text", value);
      return json{{"BINARY", value}};
    }
    if (primitive == "LONG") {
      // 5.0 is refused, and so is an integer too large for 64 bits, because the parser reads both
      // as floating-point.
      if (!value.is_number_integer()) Mismatch(where, "an integer", value);
      return value;
    }
    if (primitive == "DOUBLE") {
      if (!value.is_number()) Mismatch(where, "a number", value);
      // An integer is accepted but stored as a double, so 5 is written as 5.0.
      return json(value.get<double>());
    }
    if (primitive == "BOOLEAN") {
      if (!value.is_boolean()) Mismatch(where, "true or false", value);
      return value;
    }
    if (primitive == "VOID") return nullptr;
    // Opaque and dynamic structures: given in the tagged form already.
    return value;
  }
  if (category == "USER_DEFINED") {
    const std::string name = Str(type, "user_defined_type_name");
    // Either sign is enough. The text itself is not compared with the enumeration's values, which
    // Metadata does not keep.
    if (metadata.IsEnumeration(name) || Str(type, "user_defined_type") == "Enumeration") {
      if (!value.is_string()) Mismatch(where, "one of the names of " + name, value);
      return value;
    }
    const std::vector<Typed>* fields = metadata.Fields(name);
    if (!fields) throw ConversionError(where + ": the metadata does not describe " + name);
    if (!value.is_object()) Mismatch(where, "a JSON object (" + name + ")", value);
    // The loop further down visits the metadata's fields, so without this check a misspelt key
    // would be dropped without a word.
    for (const auto& item : value.items()) {
      const std::string& key = item.key();
      const bool known = std::any_of(fields->begin(), fields->end(),
                                     [&](const Typed& f) { return f.name == key; });
      if (!known) throw ConversionError(where + ": " + name + " has no field \"" + key + "\"");
    }
    json tagged = json::object();
    for (const Typed& field : *fields) {
      const auto it = value.find(field.name);
      // A field left out, or given as null, is an unset optional; the API
      // wants every field present, so it is sent as {"OPTIONAL": null}.
      if (it == value.end() || it->is_null()) {
        if (IsOptional(field.type)) {
          tagged[field.name] = json{{"OPTIONAL", nullptr}};
          continue;
        }
        // A null given for a field that is not optional also ends here, reported as missing.
        throw ConversionError(where + ": the field \"" + field.name + "\" (" +
                              TypeText(field.type) + ") is missing");
      }
      // The place grows with the depth: "spec" becomes "spec.disks", then "spec.disks[0]" for a
      // list's first element.
      tagged[field.name] = ToTagged(*it, field.type, metadata, where + "." + field.name);
    }
    // With a LONG count of 2 and an optional note left out, com.x.spec becomes
    // {"STRUCTURE":{"com.x.spec":{"count":2,"note":{"OPTIONAL":null}}}}.
    return json{{"STRUCTURE", json{{name, tagged}}}};
  }
  if (category == "GENERIC") {
    const std::string generic = Str(type, "generic_type");
    if (generic == "OPTIONAL") {
      // Null has to be caught before the recursion, where an element type such as LONG would
      // refuse it.
      if (value.is_null()) return json{{"OPTIONAL", nullptr}};
      return json{{"OPTIONAL", ToTagged(value, Sub(type, "element_type", where), metadata, where)}};
    }
    // A set is sent as a list too; duplicates are passed on as given.
    if (generic == "LIST" || generic == "SET") {
      if (!value.is_array()) Mismatch(where, "a JSON list", value);
      json list = json::array();
      const json& element = Sub(type, "element_type", where);
      for (std::size_t i = 0; i < value.size(); ++i) {
        list.push_back(
            ToTagged(value[i], element, metadata, where + "[" + std::to_string(i) + "]"));
      }
      return list;
    }
    if (generic == "MAP") {
      if (!value.is_object()) Mismatch(where, "a JSON object (a map)", value);
      const json& keyType = Sub(type, "map_key_type", where);
      const json& valueType = Sub(type, "map_value_type", where);
      json list = json::array();
      for (const auto& [key, element] : value.items()) {
        // JSON object keys are texts: a map keyed by numbers takes them as
        // "1": ..., and they are read back as numbers here.
        json keyValue = key;
        if (Str(keyType, "primitive_type") == "LONG") {
          keyValue = json::parse(key, nullptr, false);
          // A key that is not JSON was parsed to a discarded value, which is no integer either, so
          // "x" and "1.5" both fail here. The message shows the key as typed.
          if (!keyValue.is_number_integer()) Mismatch(where, "integer keys", json(key));
        }
        // For map<long,string>, {"7":"a"} gives
        // [{"STRUCTURE":{"map-entry":{"key":7,"value":"a"}}}].
        list.push_back(json{
            {"STRUCTURE",
             json{{"map-entry",
                   json{{"key", ToTagged(keyValue, keyType, metadata, where + " key")},
                        {"value", ToTagged(element, valueType, metadata, where + "." + key)}}}}}});
      }
      return list;
    }
  }
  // Reached by an unknown category or generic_type; an unknown BUILTIN was already passed through
  // unchanged above.
  throw ConversionError(where + ": the metadata's type " + type.dump() + " is not known");
}

}  // namespace PyloCli
