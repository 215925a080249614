#pragma once

// From what a user types to what the API reads: an option's text (a plain
// value, or JSON for structures, lists and maps) becomes a plain JSON value,
// which the metamodel type then turns into the API's tagged form
// ({"STRUCTURE":{name:{...}}}, {"OPTIONAL":...}, map entries, ...).

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/Metadata.h"

namespace PyloCli {

struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The option's text as a plain JSON value for a value of the metamodel type:
// strings, dates and enumerations as given; numbers and booleans parsed;
// every other kind parsed as JSON. Throws ConversionError.
nlohmann::json ParseOptionText(const std::string& text, const nlohmann::json& type,
                               const Metadata& metadata, const std::string& where);

// value (plain JSON; null for an absent optional) in the tagged form of
// type. Throws ConversionError naming where.
nlohmann::json ToTagged(const nlohmann::json& value, const nlohmann::json& type,
                        const Metadata& metadata, const std::string& where);

// The metamodel type as a short text ("string", "optional<long>",
// "com.x.spec", "list<com.x.filter>").
std::string TypeText(const nlohmann::json& type);

}  // namespace PyloCli
