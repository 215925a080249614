#include "sorn/core/provider/OperationInput.h"

#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn {

namespace {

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

void OperationInput::FromValue(const std::shared_ptr<const Data::DataValue>& value, OperationInput&,
                               bool& accepted) {
  // Like every binding reader, an empty string stands for an empty structure.
  if (const auto text = std::dynamic_pointer_cast<const Data::StringValue>(value);
      text && text->GetValue().empty()) {
    return;
  }
  const auto structure = std::dynamic_pointer_cast<const Data::StructValue>(value);
  if (!structure || !structure->GetFields().empty()) {
    accepted = false;
  }
}

}  // namespace Sorn
