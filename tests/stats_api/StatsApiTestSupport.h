/*
 * Turns definitions and error values into plain strings and maps that a test can compare with
 * literals. Shape and FieldShapes call each other: Shape descends through optionals, lists and the
 * fields of "map-entry", and stops at the name of any other structure. Messages works apart from
 * them, on values rather than definitions.
 */
#pragma once

// Readers shared by the statistics API tests: the shape of a definition as
// a short text, and the message ids and arguments of an error value.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"

namespace StatsApiTest {

// "string", "long", "double", "opaque", "void", "optional<T>", "list<T>",
// a structure by its id, except "map-entry", written with its fields.
inline std::string Shape(const Sorn::Data::DataDefinitionPtr& def);

// Expects a structure or error definition, since the fields come from one of the two casts. The
// result is sorted by field name, whatever order the definition holds them in.
inline std::map<std::string, std::string> FieldShapes(const Sorn::Data::DataDefinitionPtr& def) {
  std::map<std::string, std::string> out;
  const auto* named = dynamic_cast<const Sorn::Data::StructDefinition*>(def.get());
  const auto* error = dynamic_cast<const Sorn::Data::ErrorDefinition*>(def.get());
  const auto& fields = named ? named->GetFields() : error->GetFields();
  for (const auto& [name, field] : *fields) out[name] = Shape(field);
  return out;
}

// Gives "" both for a definition without a name and for one that is neither a structure nor an
// error.
inline std::string NameOf(const Sorn::Data::DataDefinitionPtr& def) {
  if (const auto* named = dynamic_cast<const Sorn::Data::StructDefinition*>(def.get())) {
    return named->GetName().value_or("");
  }
  if (const auto* error = dynamic_cast<const Sorn::Data::ErrorDefinition*>(def.get())) {
    return error->GetName().value_or("");
  }
  return "";
}

inline std::string Shape(const Sorn::Data::DataDefinitionPtr& def) {
  using namespace Sorn::Data;
  switch (def->GetType()) {
    case kTypeString:
      return "string";
    case kTypeLong:
      return "long";
    case kTypeDouble:
      return "double";
    case kTypeOpaque:
      return "opaque";
    case kTypeVoid:
      return "void";
    case kTypeOptional:
      return "optional<" + Shape(static_cast<const OptionalDefinition&>(*def).GetElementType()) +
             ">";
    case kTypeList:
      return "list<" + Shape(static_cast<const ListDefinition&>(*def).GetElementType()) + ">";
    case kTypeStructure: {
      const std::string name = NameOf(def);
      // Stopping at the name keeps the text short and means a structure that refers to itself is
      // not expanded.
      if (name != "map-entry") return name;
      std::string out = "map-entry{";
      // Each field ends with a comma, the last too: string fields key and value give
      // "map-entry{key:string,value:string,}".
      for (const auto& [field, shape] : FieldShapes(def)) out += field + ":" + shape + ",";
      return out + "}";
    }
    default:
      // An unlisted type yields its number, so a comparison fails with readable text.
      return "kind " + std::to_string(def->GetType());
  }
}

// "id(arg1|arg2)" per message of an error value, in order.
inline std::vector<std::string> Messages(
    const std::shared_ptr<const Sorn::Data::ErrorValue>& error) {
  using namespace Sorn::Data;
  std::vector<std::string> out;
  Sorn::BaseMessageList ignored;
  DataValuePtr messages;
  // A null error and a failed read of "messages" both give an empty list, so callers can't tell
  // them apart.
  if (!error || !error->GetField("messages", messages, ignored)) return out;
  // The casts from here on are unchecked: elements must be structures with a string "id" and a
  // list of strings "args".
  for (const auto& element : static_cast<const ListValue&>(*messages)) {
    const auto& message = static_cast<const StructValue&>(*element);
    DataValuePtr id;
    DataValuePtr args;
    message.GetField("id", id, ignored);
    message.GetField("args", args, ignored);
    std::string text = static_cast<const StringValue&>(*id).GetValue() + "(";
    // A flag is needed because text already holds the id and "(". Arguments x and y give
    // "id(x|y)", none gives "id()".
    bool first = true;
    for (const auto& arg : static_cast<const ListValue&>(*args)) {
      if (!first) text += "|";
      first = false;
      text += static_cast<const StringValue&>(*arg).GetValue();
    }
    out.push_back(text + ")");
  }
  return out;
}

}  // namespace StatsApiTest
