/*
 * Converts a native object by running a root entry and then the queue it filled, while an arena is
 * held open for the values. Entries cast their untyped source without a check, so each push must
 * pair a source with the entry that reads its type.
 */
#include "sorn/core/validation/NativeToValueAdapter.h"

#include "sorn/core/data/StdError.h"

namespace Sorn::Data::NativeToValueAdapter {

namespace {

// The builder's hold on the conversion's arena, let go however the run ends.
class ArenaBuild {
 public:
  ArenaBuild() : arena_(ValueArena::Begin()) {}
  ArenaBuild(const ArenaBuild&) = delete;
  ArenaBuild& operator=(const ArenaBuild&) = delete;
  ~ArenaBuild() { arena_->EndBuild(); }
  ValueArena* get() const { return arena_; }

 private:
  ValueArena* arena_;
};

}  // namespace

bool Adapt(const ConverterContext& context, DataValuePtr& destination, const void* source,
           Sorn::BaseMessageList& messages, EntryFunction root) {
  // Success is judged by growth: a list that held two messages and still holds two gives true.
  const std::size_t before = messages.size();
  // Declared before the queue and so destroyed after it, once the queue's context has dropped its
  // shared unset optional.
  const ArenaBuild build;
  WorkQueue queue(context);
  queue.GetContext().arena = build.get();
  root(source, &destination, queue, messages);
  queue.Run(messages);
  return messages.size() == before;
}

void AdaptString(const void* const& source, DataValuePtr* const& destination, WorkQueue& queue,
                 Sorn::BaseMessageList&) {
  *destination = MakerOf(queue).Plain<StringValue>(*static_cast<const std::string*>(source));
}

void AdaptBaseMessage(const void* const& source, DataValuePtr* const& destination, WorkQueue&,
                      Sorn::BaseMessageList&) {
  *destination = BaseMessageToValue(*static_cast<const Sorn::BaseMessage*>(source));
}

void AdaptBaseMessageList(const void* const& source, DataValuePtr* const& destination,
                          WorkQueue& queue, Sorn::BaseMessageList&) {
  auto list = MakerOf(queue).List(ListValue::kList);
  for (const auto& message : *static_cast<const Sorn::BaseMessageList*>(source)) {
    // Three messages are converted as third, second, first, yet each lands in the slot created for
    // it here.
    queue.PushBack(&message, &AdaptBaseMessage, &list->emplace_back());
  }
  *destination = std::move(list);
}

}  // namespace Sorn::Data::NativeToValueAdapter
