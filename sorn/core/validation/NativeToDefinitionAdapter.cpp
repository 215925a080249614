/*
 * Builds a definition tree through entries on a work queue, each working on one slot or reference.
 * Adapt calls the root builder directly, then runs whatever it pushed until the queue is empty.
 * Structures meet in the queue's cache: MarkBuilding stores null, MakeStruct replaces it with the
 * result, and ResolveStructRef reads it back. A wrapper is pushed before the entries that fill its
 * cell, because the last one pushed runs first.
 */
#include "sorn/core/validation/NativeToDefinitionAdapter.h"

namespace Sorn::Data::NativeToDefinitionAdapter {
namespace {

// The function's address is the key, so marking, storing and looking up must all use the same
// builder function.
WorkQueue::CacheKey KeyOf(BuilderFunction builder) {
  return reinterpret_cast<WorkQueue::CacheKey>(builder);
}

void WrapOptional(const SrcType& source, DataDefinitionPtr* const& destination, WorkQueue&,
                  Sorn::BaseMessageList&) {
  *destination = OptionalDefinition::Create(*source.cell);
}

void DefineString(const SrcType&, DataDefinitionPtr* const& destination, WorkQueue&,
                  Sorn::BaseMessageList&) {
  *destination = StringDefinition::Create();
}

}  // namespace

DataDefinitionPtr Adapt(BuilderFunction root, Sorn::BaseMessageList& messages) {
  WorkQueue queue;
  DataDefinitionPtr result;
  root(result, queue);
  // Entries may hold the address of result, so it has to stay in place until the run ends.
  queue.Run(messages);
  return result;
}

std::optional<DataDefinitionPtr> FindCached(WorkQueue& queue, BuilderFunction builder) {
  const auto& cache = queue.GetDefinitionCache();
  // Uses find, since operator[] would insert a null entry and make an unseen builder look as if it
  // were being built.
  const auto found = cache.find(KeyOf(builder));
  if (found == cache.end()) {
    return std::nullopt;
  }
  return found->second;
}

void MarkBuilding(WorkQueue& queue, BuilderFunction builder) {
  queue.GetDefinitionCache()[KeyOf(builder)] = nullptr;
}

void MakeStruct(const SrcType& source, DataDefinitionPtr* const& destination, WorkQueue& queue,
                Sorn::BaseMessageList&) {
  *destination = StructDefinition::Create(source.structName, *source.fields);
  queue.GetDefinitionCache()[KeyOf(source.builder)] = *destination;
}

void ResolveStructRef(const SrcType& source, DataDefinitionPtr* const&, WorkQueue& queue,
                      Sorn::BaseMessageList&) {
  const std::optional<DataDefinitionPtr> target = FindCached(queue, source.builder);
  // An unseen builder and one still marked null both leave the reference untouched.
  if (target && *target) {
    source.ref->SetTarget(*target);
  }
}

void DefineOptionalString(const SrcType&, DataDefinitionPtr* const& destination, WorkQueue&,
                          Sorn::BaseMessageList&) {
  *destination = OptionalDefinition::Create(StringDefinition::Create());
}

void DefineMapEntryList(const SrcType& source, DataDefinitionPtr* const& destination, WorkQueue&,
                        Sorn::BaseMessageList&) {
  *destination = ListDefinition::Create(StructDefinition::Create("map-entry", *source.fields));
}

void RunBuilder(const SrcType& source, DataDefinitionPtr* const& destination, WorkQueue& queue,
                Sorn::BaseMessageList&) {
  source.builder(*destination, queue);
}

void QueueString(DataDefinitionPtr& destination, WorkQueue& queue) {
  queue.PushBack(SrcType{}, &DefineString, &destination);
}

void QueueOptionalWrap(const std::shared_ptr<DataDefinitionPtr>& cell,
                       DataDefinitionPtr& destination, WorkQueue& queue) {
  SrcType source;
  // The entry shares ownership of the cell, so the slot inside outlives the caller's own pointer.
  source.cell = cell;
  queue.PushBack(std::move(source), &WrapOptional, &destination);
}

}  // namespace Sorn::Data::NativeToDefinitionAdapter
