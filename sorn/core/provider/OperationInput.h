#pragma once

#include <memory>

#include "sorn/core/validation/NativeToDefinitionAdapter.h"
#include "sorn/core/validation/ValueToNativeAdapter.h"

namespace Sorn::Data {
class DataValue;
}

namespace Sorn {

// The native input of an operation without parameters. Every operation's
// input value is a structure named "operation-input"; for this one it has no
// fields. The generated bindings reach it through these getters.
struct OperationInput {
  // Cleared by the reader when the input structure carries any field.
  bool isValid = true;

  static const char* GetStructName() { return "operation-input"; }

  // The builder of its definition: the structure "operation-input" without fields.
  static Data::NativeToDefinitionAdapter::BuilderFunction GetDefinitionBuilder();
  // That definition, built once and shared.
  static std::shared_ptr<const Data::DataDefinition> GetDefinition();

  // The reader entry (destination: OperationInput*). The value is read as a
  // structure (an empty string stands for one; another kind gets the
  // structure reader's message); a structure with any field clears isValid
  // without a message.
  static Data::ValueToNativeAdapter::EntryFunction GetFromValue();
  // Runs the reader: true when it appended nothing and isValid stayed set.
  static bool FromValue(const std::shared_ptr<const Data::DataValue>& value, OperationInput& out,
                        BaseMessageList& messages);
};

}  // namespace Sorn
