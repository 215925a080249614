#pragma once

#include <memory>

#include "sorn/core/validation/NativeToDefinitionAdapter.h"

namespace Sorn::Data {
class DataValue;
}

namespace Sorn {

// The native input of an operation without parameters. Every operation's
// input value is a structure named "operation-input"; for this one it has no
// fields. The generated bindings reach it through these getters.
struct OperationInput {
  static const char* GetStructName() { return "operation-input"; }

  // The builder of its definition: the structure "operation-input" without fields.
  static Data::NativeToDefinitionAdapter::BuilderFunction GetDefinitionBuilder();
  // That definition, built once and shared.
  static std::shared_ptr<const Data::DataDefinition> GetDefinition();

  // Reads an input value: a structure with any field (or anything but a
  // structure or an empty string) clears accepted, without a message.
  static void FromValue(const std::shared_ptr<const Data::DataValue>& value, OperationInput& out,
                        bool& accepted);
};

}  // namespace Sorn
