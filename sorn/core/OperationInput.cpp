/*
 * Supplies the schema and the input check for operations that take no parameters; the check only
 * ever clears its flag, so the caller must set it to true beforehand.
 */
#include "sorn/core/OperationInput.h"

#include "sorn/core/DataDefinition.h"
#include "sorn/core/DataValue.h"

namespace Sorn {

std::shared_ptr<const Data::DataDefinition> OperationInput::GetDefinition() {
    // The function-local static is initialised once, even when several threads make the first call
    // together.
    static const std::shared_ptr<const Data::DataDefinition> kDefinition =
        Data::StructDefinition::Create(GetStructName(), {});
    return kDefinition;
}

void OperationInput::FromValue(const std::shared_ptr<const Data::DataValue>& value, OperationInput&, bool& accepted) {
    const auto structure = std::dynamic_pointer_cast<const Data::StructValue>(value);
    // The cast also yields null for a null value, which is therefore rejected too.
    if (!structure || !structure->GetFields().empty()) {
        accepted = false;
    }
}

}  // namespace Sorn
