/*
 * Supplies the steps that definition building and value conversion put on their work queues. A
 * definition step keeps the address of the slot it fills, so that slot must stay in place until
 * the queue has run. The two rule steps build definitions holding a predicate over a text, which
 * is evaluated later, when a tag or value is checked.
 */
#include "sorn/binding/detail/Adapters.h"

namespace Sorn::Binding {

void Fail(BaseMessageList& messages, WriteQueue& queue, BaseMessage message) {
  messages.push_back(std::move(message));
  queue.ClearPending();
}

void Fail(BaseMessageList& messages, ReadQueue& queue, BaseMessage message) {
  messages.push_back(std::move(message));
  queue.ClearPending();
}

// Reads the element through the cell only when the step runs, so the step that fills the cell has
// to run first.
void WrapList(const Data::NativeToDefinitionAdapter::SrcType& source,
              Data::DataDefinitionPtr* const& destination, DefineQueue&, BaseMessageList&) {
  *destination = Data::ListDefinition::Create(*source.cell);
}

void MakeError(const Data::NativeToDefinitionAdapter::SrcType& source,
               Data::DataDefinitionPtr* const& destination, DefineQueue& queue, BaseMessageList&) {
  *destination = Data::ErrorDefinition::Create(source.structName, *source.fields);
  // The key is the builder's address, so the same builder can be matched to this finished
  // definition later.
  queue.GetDefinitionCache()[reinterpret_cast<DefineQueue::CacheKey>(source.builder)] =
      *destination;
}

void QueueBuilder(Data::NativeToDefinitionAdapter::BuilderFunction builder,
                  Data::DataDefinitionPtr& destination, DefineQueue& queue) {
  Data::NativeToDefinitionAdapter::SrcType source;
  source.builder = builder;
  queue.PushBack(std::move(source), &Data::NativeToDefinitionAdapter::RunBuilder, &destination);
}

namespace {

// True for a text among `texts`; "_UNKNOWN" and texts found nowhere are false.
bool IsAnyOf(std::span<const std::string_view> texts, const std::string& text) {
  for (const auto& candidate : texts) {
    // Tested before the comparison: {"RED", "_UNKNOWN"} accepts "RED" but refuses the text
    // "_UNKNOWN", and entries after the sentinel are never reached.
    if (candidate == "_UNKNOWN") return false;
    if (candidate == text) return true;
  }
  return false;
}

}  // namespace

void QueueUnionCase(const UnionCase& rule, const std::shared_ptr<Data::DataDefinitionPtr>& cell,
                    Data::DataDefinitionPtr& destination, DefineQueue& queue) {
  Data::NativeToDefinitionAdapter::SrcType source;
  source.cell = cell;
  queue.PushBack(
      std::move(source),
      [rule](const Data::NativeToDefinitionAdapter::SrcType& src,
             Data::DataDefinitionPtr* const& slot, DefineQueue&, BaseMessageList&) {
        *slot = Data::UnionCaseDefinition::Create(
            *src.cell, std::string(rule.tag), [selecting = rule.selecting](const std::string& tag) {
              // The texts are views, so their characters must outlive the definition that keeps
              // this predicate.
              return IsAnyOf(selecting, tag) ? Data::CaseRequired : Data::CaseNotAllowed;
            });
      },
      &destination);
}

void QueueIsOneOf(const IsOneOf& rule, Data::DataDefinitionPtr& destination, DefineQueue& queue) {
  queue.PushBack(
      Data::NativeToDefinitionAdapter::SrcType{},
      [rule](const Data::NativeToDefinitionAdapter::SrcType&, Data::DataDefinitionPtr* const& slot,
             DefineQueue&, BaseMessageList&) {
        *slot = Data::IsOneOfDefinition::Create(
            [allowed = rule.allowed](const std::string& text) { return IsAnyOf(allowed, text); });
      },
      &destination);
}

}  // namespace Sorn::Binding
