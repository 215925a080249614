/*
 * Describes and reads the input of an operation without parameters. The builder yields a structure
 * definition without fields, and the reader clears isValid when a value has some. FromValue joins
 * the reader's outcome and that flag into one answer.
 */
#include "sorn/core/provider/OperationInput.h"

#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn {

namespace {

// With no fields there is nothing nested to build, so the work queue stays unused.
void BuildDefinition(Data::DataDefinitionPtr& destination,
                     Data::NativeToDefinitionAdapter::WorkQueue&) {
  destination = Data::StructDefinition::Create(OperationInput::GetStructName(), {});
}

}  // namespace

Data::NativeToDefinitionAdapter::BuilderFunction OperationInput::GetDefinitionBuilder() {
  return &BuildDefinition;
}

std::shared_ptr<const Data::DataDefinition> OperationInput::GetDefinition() {
  static const std::shared_ptr<const Data::DataDefinition> kDefinition = [] {
    BaseMessageList ignored;
    return Data::NativeToDefinitionAdapter::Adapt(GetDefinitionBuilder(), ignored);
  }();
  return kDefinition;
}

Data::ValueToNativeAdapter::EntryFunction OperationInput::GetFromValue() {
  return [](const Data::DataValuePtr& source, void* const& destination,
            Data::ValueToNativeAdapter::WorkQueue& queue, BaseMessageList& messages) {
    const Data::ValueToNativeAdapter::CompoundHelper helper(source, queue, messages);
    if (!helper.HasErrors() && helper.GetValue() && !helper.GetValue()->GetFields().empty()) {
      // Nothing here sets the flag back to true, so an object used for a second read keeps an
      // earlier false. Start each read with a fresh one.
      static_cast<OperationInput*>(destination)->isValid = false;
    }
  };
}

bool OperationInput::FromValue(const Data::DataValuePtr& value, OperationInput& out,
                               BaseMessageList& messages) {
  return Data::ValueToNativeAdapter::Adapt(value, GetFromValue(), &out, messages) && out.isValid;
}

}  // namespace Sorn
