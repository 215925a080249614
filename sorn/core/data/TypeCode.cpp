/*
 * Maps numeric type codes to their printed names through a fixed table.
 */
#include "sorn/core/data/detail/TypeCode.h"

#include <array>

namespace Sorn::Data {

namespace {

// The position is the type code, so order matters: code 1 reads LONG.
constexpr std::array<const char*, 17> kTypeNames = {
    "VOID",          "LONG",
    "DOUBLE",        "BOOLEAN",
    "BINARY",        "STRING",
    "ERROR",         "OPTIONAL",
    "LIST",          "STRUCTURE",
    "OPAQUE",        "SECRET",
    "STRUCTURE_REF", "DYNAMIC_STRUCTURE",
    "ANY_ERROR",     "INTERNALC",
    "_UNKNOWN",
};

}  // namespace

const char* GetTypeName(std::int32_t typeCode) {
  // Codes -1 and 17 both fall outside and get the unknown name.
  if (typeCode < 0 || static_cast<std::size_t>(typeCode) >= kTypeNames.size()) {
    return kTypeNames[kTypeUnknown];
  }
  return kTypeNames[static_cast<std::size_t>(typeCode)];
}

}  // namespace Sorn::Data
