#pragma once

// The one table of type codes shared by data values and data definitions,
// with the type names that validation messages, the definition digest and
// introspection print. Constant data: any thread.

#include <cstdint>

namespace Sorn::Data {

enum TypeCode : std::int32_t {
  kTypeVoid = 0,
  kTypeLong = 1,
  kTypeDouble = 2,
  kTypeBoolean = 3,
  kTypeBinary = 4,
  kTypeString = 5,
  kTypeError = 6,
  kTypeOptional = 7,
  kTypeList = 8,
  kTypeStructure = 9,
  kTypeOpaque = 10,
  kTypeSecret = 11,
  kTypeStructureRef = 12,
  kTypeDynamicStructure = 13,
  kTypeAnyError = 14,
  kTypeInternalCompound = 15,
  kTypeUnknown = 16,
};

// Type name of a code 0..16 ("VOID", "LONG", ..., "_UNKNOWN"). Callers pass
// the code of an existing value or definition; any other code gives
// "_UNKNOWN" rather than reading outside the table.
const char* GetTypeName(std::int32_t typeCode);

}  // namespace Sorn::Data
