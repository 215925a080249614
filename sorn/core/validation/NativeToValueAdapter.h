#pragma once

// Sorn::Data::NativeToValueAdapter: turns a native object into a data value
// without recursion. A conversion is a set of small entries on a work queue
// (Sorn::Data::Deque): each entry reads its native source and fills one value
// slot, and may push further entries for nested members; the queue runs the
// last one pushed until none is left. Slots are created in order before their
// entries run (list nodes, field map nodes and optional slots keep their
// address), so the reversed run order does not change the result.
//
// Sources are type-erased pointers to native objects that outlive the call;
// each entry knows the type it reads. Everything lives for one Adapt call on
// the calling thread.
//
// The values of one conversion are made in one arena (ValueArena.h) by the
// entries that take their factory from the context (MakerOf): a large result
// then costs a pointer bump per value to build and to release instead of a
// malloc and a free. The values stay shared and immutable as any other; a
// value kept after the rest of the result has gone keeps the arena alive.

#include <memory>
#include <optional>
#include <string>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/Deque.h"

namespace Sorn::L10n {
class Localizer;
class LocaleSpec;
}  // namespace Sorn::L10n

namespace Sorn::Data::NativeToValueAdapter {

// What entries may need to localise what they write, and where they make
// their values.
struct ConverterContext {
  std::shared_ptr<const L10n::Localizer> localizer;
  std::shared_ptr<const L10n::LocaleSpec> localeSpec;
  // Set by Adapt for the run of its queue (callers leave it null).
  ValueArena* arena = nullptr;
  // The one unset optional of the conversion (UnsetOptional).
  DataValuePtr unsetOptional = nullptr;
};

// Entries: {native source, entry, value slot to fill}.
using WorkQueue = Deque<const void*, DataValuePtr*, ConverterContext>;
using EntryFunction = void (*)(const void* const& source, DataValuePtr* const& destination,
                               WorkQueue& queue, Sorn::BaseMessageList& messages);

// The factory of the conversion's values (its arena's).
inline ValueFactory MakerOf(const WorkQueue& queue) {
  return ValueFactory(queue.GetContext().arena);
}

// An unset optional value. Values are immutable once made, so every unset
// member of one conversion shares the same one.
inline DataValuePtr UnsetOptional(WorkQueue& queue) {
  auto& context = queue.GetContext();
  if (!context.unsetOptional) {
    context.unsetOptional = MakerOf(queue).Make<OptionalValue>();
  }
  return context.unsetOptional;
}

// Runs `root` on `source` into `destination`, then the queue until it is
// empty, with the values made in a new arena. True when no message was
// appended.
bool Adapt(const ConverterContext& context, DataValuePtr& destination, const void* source,
           Sorn::BaseMessageList& messages, EntryFunction root);

// Source: const std::string*. Stores a StringValue of it.
void AdaptString(const void* const& source, DataValuePtr* const& destination, WorkQueue& queue,
                 Sorn::BaseMessageList& messages);

// Source: const Sorn::BaseMessage*. Its localizable-message structure
// (BaseMessageToValue).
void AdaptBaseMessage(const void* const& source, DataValuePtr* const& destination, WorkQueue& queue,
                      Sorn::BaseMessageList& messages);
// Source: const Sorn::BaseMessageList*. A list (kind 1) of those structures.
void AdaptBaseMessageList(const void* const& source, DataValuePtr* const& destination,
                          WorkQueue& queue, Sorn::BaseMessageList& messages);

// Writes one compound value: makes it, places it in the destination slot at
// once, and creates its field slots for entries to fill.
template <typename Compound>
class CompoundHelper {
 public:
  CompoundHelper(const std::string& name, DataValuePtr& destination, WorkQueue& queue)
      : value_(Compound::Create(name)), queue_(queue) {
    destination = value_;
  }

  // A named, still empty field slot.
  DataValuePtr& CreateField(const std::string& name) { return value_->SetField(name, nullptr); }

  // An optional string member: an unset OptionalValue, or a set one whose
  // StringValue a queued AdaptString fills. `member` must outlive the call.
  void AddField(const std::string& name, const std::optional<std::string>& member) {
    if (!member) {
      CreateField(name) = OptionalValue::Create();
      return;
    }
    auto optional = OptionalValue::Create();
    DataValuePtr& content = optional->SetValue(nullptr);
    CreateField(name) = optional;
    queue_.PushBack(&*member, &AdaptString, &content);
  }

  WorkQueue& GetQueue() { return queue_; }

 private:
  std::shared_ptr<Compound> value_;
  WorkQueue& queue_;
};

}  // namespace Sorn::Data::NativeToValueAdapter
