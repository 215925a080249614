#include "sorn/core/validation/NativeToValueAdapter.h"

#include "sorn/core/validation/DefinitionToValue.h"

namespace Sorn::Data::NativeToValueAdapter {

bool Adapt(const ConverterContext& context, DataValuePtr& destination, const void* source,
           Sorn::BaseMessageList& messages, EntryFunction root) {
  const std::size_t before = messages.size();
  WorkQueue queue(context);
  root(source, &destination, queue, messages);
  queue.Run(messages);
  return messages.size() == before;
}

void AdaptString(const void* const& source, DataValuePtr* const& destination, WorkQueue&,
                 Sorn::BaseMessageList&) {
  *destination = StringValue::Create(*static_cast<const std::string*>(source));
}

void AdaptRequiredDefinition(const void* const& source, DataValuePtr* const& destination,
                             WorkQueue& queue, Sorn::BaseMessageList& messages) {
  const auto& definition = *static_cast<const DataDefinitionPtr*>(source);
  if (!definition) {
    messages.push_back(Sorn::MakeMessage("sorn.data.unset.non.optional.field",
                                         DefinitionToValueHelper::GetStructName()));
    return;
  }
  queue.PushBack(definition.get(), DefinitionToValueHelper::GetToValue(), destination);
}

}  // namespace Sorn::Data::NativeToValueAdapter
