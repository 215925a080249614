#pragma once

// Sorn::Data::ValueToNativeAdapter: reads a data value into a native object
// without recursion. Like its sibling NativeToValueAdapter, a conversion is a
// set of small entries on a work queue: each entry reads one value into one
// native member and may push further entries for nested members; the queue
// runs the last one pushed until none is left. Native members (list nodes,
// map nodes, optionals) are created in order before their entries run, so the
// reversed run order does not change the result.
//
// Destinations are type-erased pointers to native members that outlive the
// call; each entry knows the type it fills. After the first failure the
// pending work is dropped, so a failed conversion usually adds one message
// and leaves the destination partly filled: callers discard it.
//
// Everything lives for one Adapt call on the calling thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/Deque.h"

namespace Sorn::Data {

// The value as a string value when it is one, else null.
std::shared_ptr<const StringValue> AsStringValue(const DataValuePtr& value);

}  // namespace Sorn::Data

namespace Sorn::Data::ValueToNativeAdapter {

// Entries: {source value, entry, native member to fill}.
using WorkQueue = Deque<DataValuePtr, void*>;
using EntryFunction = void (*)(const DataValuePtr& source, void* const& destination,
                               WorkQueue& queue, Sorn::BaseMessageList& messages);

// Runs `root` on `value` into `destination`, then the queue until it is
// empty. True when no message was appended.
bool Adapt(const DataValuePtr& value, EntryFunction root, void* destination,
           Sorn::BaseMessageList& messages);

// Converts at once: a string value gives its text, any other kind goes
// through the strict conversion (its message on failure).
bool ReadString(const DataValuePtr& value, std::string& destination,
                Sorn::BaseMessageList& messages);

// The value as a list value; any other kind appends "sorn.data.invalid.type"
// and gives null.
std::shared_ptr<const ListValue> CastToList(const DataValuePtr& value,
                                            Sorn::BaseMessageList& messages);

// Appends "sorn.data.invalid.type" and drops the pending work.
void FailInvalidType(WorkQueue& queue, Sorn::BaseMessageList& messages);

// Reads the value of one structure. Holds a compound value (structure, error
// or any other compound), or nothing for an empty string, which stands for an
// empty structure. A non-empty string appends "sorn.data.bad.cast1" with its
// text; any other kind "sorn.data.invalid.type". When the object ends and the
// message list grew since it was made, the pending work is dropped.
class CompoundHelper {
 public:
  CompoundHelper(const DataValuePtr& value, WorkQueue& queue, Sorn::BaseMessageList& messages);
  ~CompoundHelper();
  CompoundHelper(const CompoundHelper&) = delete;
  CompoundHelper& operator=(const CompoundHelper&) = delete;

  bool HasErrors() const { return messages_.size() != before_; }
  // The held compound; null for the empty string.
  const std::shared_ptr<const CompoundValue>& GetValue() const { return compound_; }
  // The value the helper was made with.
  const DataValuePtr& GetSource() const { return source_; }

  // The field `name` of the held compound into out. A required field that is
  // missing appends "sorn.data.error.getfield.unknown"; an optional one is
  // just absent. False when there is nothing to read.
  bool FetchField(const std::string& name, bool required, DataValuePtr& out);

  WorkQueue& GetQueue() { return queue_; }
  Sorn::BaseMessageList& GetMessages() { return messages_; }

 private:
  DataValuePtr source_;
  std::shared_ptr<const CompoundValue> compound_;
  WorkQueue& queue_;
  Sorn::BaseMessageList& messages_;
  std::size_t before_;
};

// Copies every field of `value` whose name is not among `knownSorted`
// (ascending byte order) into `unknownFields`, a structure "unknownFields"
// made on the first such field. Nothing to do without a value.
void CollectUnknownFields(const std::string_view* knownSorted, std::size_t count,
                          const CompoundValue* value, std::shared_ptr<StructValue>& unknownFields);

// Entries over message records (destination: Sorn::BaseMessage* and
// Sorn::BaseMessageList*), reading the value form that BaseMessageToValue
// writes. An empty string stands for an empty list.
void ReadBaseMessage(const DataValuePtr& source, void* const& destination, WorkQueue& queue,
                     Sorn::BaseMessageList& messages);
void ReadBaseMessageList(const DataValuePtr& source, void* const& destination, WorkQueue& queue,
                         Sorn::BaseMessageList& messages);

}  // namespace Sorn::Data::ValueToNativeAdapter
