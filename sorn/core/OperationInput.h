#pragma once

#include <memory>

namespace Sorn::Data {
class DataDefinition;
class DataValue;
}  // namespace Sorn::Data

namespace Sorn {

// The native input of an operation without parameters. Every operation's
// input value is a structure named "operation-input"; for this one it has no
// fields. The generated bindings reach it through these getters.
struct OperationInput {
    static const char* GetStructName() { return "operation-input"; }

    // The structure "operation-input" without fields; built once and shared.
    static std::shared_ptr<const Data::DataDefinition> GetDefinition();

    // Reads an input value: a structure with any field (or not a structure at
    // all) clears accepted, without a message.
    static void FromValue(const std::shared_ptr<const Data::DataValue>& value, OperationInput& out, bool& accepted);
};

}  // namespace Sorn
