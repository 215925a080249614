/*
 * Fills native objects from data values by running small read steps off a work queue. Success is
 * judged by the message list and not by return codes: Adapt and CompoundHelper note its length at
 * the start, and growth means failure. An empty string passes for an empty structure or list, so
 * the readers test for a string value before they cast to a compound or list.
 */
#include "sorn/core/validation/ValueToNativeAdapter.h"

#include <algorithm>

#include "sorn/core/data/DataValueHelper.h"
#include "sorn/core/data/MessageValue.h"

namespace Sorn::Data {

std::shared_ptr<const StringValue> AsStringValue(const DataValuePtr& value) {
  return std::dynamic_pointer_cast<const StringValue>(value);
}

}  // namespace Sorn::Data

namespace Sorn::Data::ValueToNativeAdapter {

bool Adapt(const DataValuePtr& value, EntryFunction root, void* destination,
           Sorn::BaseMessageList& messages) {
  // Messages already in the list do not count against this call: with 2 on entry, the result is
  // true only if there are still 2 at the end.
  const std::size_t before = messages.size();
  WorkQueue queue;
  root(value, destination, queue, messages);
  queue.Run(messages);
  return messages.size() == before;
}

bool ReadString(const DataValuePtr& value, std::string& destination,
                Sorn::BaseMessageList& messages) {
  if (const auto text = AsStringValue(value)) {
    destination.assign(text->View());
    return true;
  }
  // A null also fails the string cast, so it gets its own message here and never reaches the
  // strict conversion.
  if (!value) {
    messages.push_back(MakeMessage("sorn.data.invalid.type"));
    return false;
  }
  return DataValueHelper::ToNative<DataValueHelper::Strict>(value, destination, messages);
}

std::shared_ptr<const ListValue> CastToList(const DataValuePtr& value,
                                            Sorn::BaseMessageList& messages) {
  auto list = std::dynamic_pointer_cast<const ListValue>(value);
  if (!list) {
    messages.push_back(MakeMessage("sorn.data.invalid.type"));
  }
  return list;
}

void FailInvalidType(WorkQueue& queue, Sorn::BaseMessageList& messages) {
  messages.push_back(MakeMessage("sorn.data.invalid.type"));
  queue.ClearPending();
}

CompoundHelper::CompoundHelper(const DataValuePtr& value, WorkQueue& queue,
                               Sorn::BaseMessageList& messages)
    : source_(value), queue_(queue), messages_(messages), before_(messages.size()) {
  if (const auto text = AsStringValue(value)) {
    if (!text->View().empty()) {
      messages_.push_back(MakeMessage("sorn.data.bad.cast1", text->GetValue()));
    }
    // For an empty string compound_ stays null with no message, so HasErrors() is false while
    // FetchField gives false even for required fields.
    return;
  }
  compound_ = std::dynamic_pointer_cast<const CompoundValue>(value);
  if (!compound_) {
    messages_.push_back(MakeMessage("sorn.data.invalid.type"));
  }
}

CompoundHelper::~CompoundHelper() {
  // Steps pushed while the helper lived have not run yet, so clearing here stops them from filling
  // members of a failed structure.
  if (HasErrors()) {
    queue_.ClearPending();
  }
}

bool CompoundHelper::FetchField(const std::string& name, bool required, DataValuePtr& out) {
  // One failure makes later fetches through this helper do nothing, which keeps follow-up messages
  // out of the list.
  if (!compound_ || HasErrors()) {
    return false;
  }
  if (required) {
    return compound_->GetField(name, out, messages_) && out;
  }
  // The lookup's complaint goes to a throwaway list, otherwise an absent optional field would make
  // HasErrors() true.
  Sorn::BaseMessageList absent;
  return compound_->GetField(name, out, absent) && out;
}

void CollectUnknownFields(const std::string_view* knownSorted, std::size_t count,
                          const CompoundValue* value, std::shared_ptr<StructValue>& unknownFields) {
  if (!value) {
    return;
  }
  // Both sides are in ascending byte order: one merge walk.
  std::size_t known = 0;
  // With known names a, c and fields a, b, c: a matches, b moves the index on to c and is copied,
  // c matches. The index never goes back, so unsorted names would be misjudged.
  for (const auto& [name, field] : value->GetFields()) {
    while (known < count && knownSorted[known] < name) {
      ++known;
    }
    if (known < count && knownSorted[known] == name) {
      continue;
    }
    if (!unknownFields) {
      unknownFields = StructValue::Create("unknownFields");
    }
    unknownFields->SetField(name, field);
  }
}

void ReadBaseMessage(const DataValuePtr& source, void* const& destination, WorkQueue& queue,
                     Sorn::BaseMessageList& messages) {
  if (!BaseMessageFromValue(source, *static_cast<Sorn::BaseMessage*>(destination), messages)) {
    queue.ClearPending();
  }
}

void ReadBaseMessageList(const DataValuePtr& source, void* const& destination, WorkQueue& queue,
                         Sorn::BaseMessageList& messages) {
  auto& out = *static_cast<Sorn::BaseMessageList*>(destination);
  out.clear();
  if (const auto text = AsStringValue(source); text && text->View().empty()) {
    return;
  }
  const auto list = CastToList(source, messages);
  if (!list) {
    queue.ClearPending();
    return;
  }
  // Sized in full before a slot's address is taken, since the queued entries keep pointers into
  // the list.
  out.resize(list->size());
  auto slot = out.begin();
  for (const auto& element : *list) {
    queue.PushBack(element, &ReadBaseMessage, &*slot++);
  }
}

}  // namespace Sorn::Data::ValueToNativeAdapter
