#pragma once

// Sorn::Data::NativeToDefinitionAdapter: builds the data definition of a
// native type from its builder function, without recursion. Entries fill
// definition slots and run last pushed first; a ResolveStructRef entry is
// pushed at the front so that it runs after everything else.
//
// Within one Adapt call every structure is built once: the queue's cache maps
// a builder to its finished definition (null while it is being built). A
// structure met again while it is still being built becomes a
// StructRefDefinition of its name, pointed at the finished structure at the
// end, so recursive structures are no ownership cycle.
//
// Everything lives for one Adapt call on the calling thread.

#include <memory>
#include <optional>
#include <string>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/Deque.h"

namespace Sorn::Data::NativeToDefinitionAdapter {

struct SrcType;
using WorkQueue = Deque<SrcType, DataDefinitionPtr*>;
// The builder of a native type's definition; its identity is the cache key.
using BuilderFunction = void (*)(DataDefinitionPtr& destination, WorkQueue& queue);

// What an entry reads.
struct SrcType {
  // A wrapped element's definition, filled before the wrapper reads it.
  std::shared_ptr<DataDefinitionPtr> cell;
  // A structure's field map, filled before the structure is made.
  std::shared_ptr<DefinitionFieldMap> fields;
  std::string structName;
  std::shared_ptr<StructRefDefinition> ref;
  BuilderFunction builder = nullptr;
};

// The definition built by `root`.
DataDefinitionPtr Adapt(BuilderFunction root, Sorn::BaseMessageList& messages);

// Unset: never seen. Set and null: being built. Set and non-null: finished.
std::optional<DataDefinitionPtr> FindCached(WorkQueue& queue, BuilderFunction builder);

// The cache state for a builder that starts building now.
void MarkBuilding(WorkQueue& queue, BuilderFunction builder);

// Entries.
// StructDefinition of {structName, fields} into the slot and the cache.
void MakeStruct(const SrcType& source, DataDefinitionPtr* const& destination, WorkQueue& queue,
                Sorn::BaseMessageList& messages);
// Points `ref` at the finished structure of `builder`.
void ResolveStructRef(const SrcType& source, DataDefinitionPtr* const& destination,
                      WorkQueue& queue, Sorn::BaseMessageList& messages);
// Optional of String.
void DefineOptionalString(const SrcType& source, DataDefinitionPtr* const& destination,
                          WorkQueue& queue, Sorn::BaseMessageList& messages);
// List of the "map-entry" structure made from `fields` ("key", "value").
void DefineMapEntryList(const SrcType& source, DataDefinitionPtr* const& destination,
                        WorkQueue& queue, Sorn::BaseMessageList& messages);
// Runs `builder` into the slot.
void RunBuilder(const SrcType& source, DataDefinitionPtr* const& destination, WorkQueue& queue,
                Sorn::BaseMessageList& messages);

// Pushes the entry that stores the String definition in `destination`.
void QueueString(DataDefinitionPtr& destination, WorkQueue& queue);
// Pushes the entry that wraps the definition in `cell` into an optional in
// `destination`; push it before the entries that fill the cell.
void QueueOptionalWrap(const std::shared_ptr<DataDefinitionPtr>& cell,
                       DataDefinitionPtr& destination, WorkQueue& queue);

}  // namespace Sorn::Data::NativeToDefinitionAdapter
