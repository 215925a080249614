#pragma once

// Sorn::Data::DefinitionToValueHelper: makes a data definition look like a
// native structure to the binding machinery, so that introspection can
// describe operations. A definition becomes a
// "com.morvex.sorn.std.introspection.operation.data_definition" value, the
// structure generated from sorn/binding/detail/DataDefinition.toml (its name
// and definition are that structure's; how a definition fills it is here):
//   "type"               the type name of its type code,
//   "name"               optional: the name of a structure, error or reference,
//   "element_definition" optional: the element of an optional, list or union case,
//   "fields"             optional: a map (list kind 3 of "map-entry") from
//                        each field name of a structure or error to its
//                        data_definition.
// A structure reference is written by name and never followed, so recursive
// structures end. Definitions and values are walked with the adapters' work
// queues, never recursively.
//
// Runs on the thread that runs the adapter.

#include <string>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/validation/NativeToDefinitionAdapter.h"
#include "sorn/core/validation/NativeToValueAdapter.h"

namespace Sorn::Data::DefinitionToValueHelper {

// "com.morvex.sorn.std.introspection.operation.data_definition".
const std::string& GetStructName();

// The builder of the data_definition structure's own definition.
NativeToDefinitionAdapter::BuilderFunction GetDefinitionBuilder();
// The writer entry: source is a const DataDefinition* (not null).
NativeToValueAdapter::EntryFunction GetToValue();

void ToValue(const void* const& source, DataValuePtr* const& destination,
             NativeToValueAdapter::WorkQueue& queue, Sorn::BaseMessageList& messages);

// The data_definition value of `definition` in `out`; false, with
// "sorn.data.unset.non.optional.field", for a null definition anywhere in it.
bool DefinitionToValue(const DataDefinitionPtr& definition, DataValuePtr& out,
                       Sorn::BaseMessageList& messages);

}  // namespace Sorn::Data::DefinitionToValueHelper
