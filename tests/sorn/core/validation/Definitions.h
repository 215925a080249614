#pragma once

// Short names for the definitions the validation tests build.

#include "sorn/core/data/DataDefinition.h"

namespace Sorn::Data::Testing {

inline DataDefinitionPtr Str() { return StringDefinition::Create(); }
inline DataDefinitionPtr Int() { return IntegerDefinition::Create(); }

}  // namespace Sorn::Data::Testing
