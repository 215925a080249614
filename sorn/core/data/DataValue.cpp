#include "sorn/core/data/DataValue.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace Sorn::Data {

DataValue::~DataValue() = default;

void DataValue::DetachChildren(std::vector<DataValuePtr>& /*out*/) {}

namespace {

// The release loop running on this thread, if any.
thread_local std::vector<DataValuePtr>* t_release = nullptr;

// Drops the pending references one by one; a container that dies here
// queues its own children on `pending` instead of recursing.
void RunRelease(std::vector<DataValuePtr>& pending) {
  t_release = &pending;
  while (!pending.empty()) {
    DataValuePtr child = std::move(pending.back());
    pending.pop_back();
    child.reset();
  }
  t_release = nullptr;
}

}  // namespace

void DataValue::ReleaseChildren(std::vector<DataValuePtr>&& children) {
  if (t_release != nullptr) {
    for (auto& child : children) t_release->push_back(std::move(child));
    return;
  }
  std::vector<DataValuePtr> pending = std::move(children);
  RunRelease(pending);
}

// Only children that hold children of their own go through the queue;
// dropping any other child in place recurses one level at most. A release
// already running on this thread takes them; otherwise this destructor runs
// the loop, and the queue is only allocated for a tree deeper than one level.
void DataValue::ReleaseOwnChildren() {
  if (t_release != nullptr) {
    DetachChildren(*t_release);
    return;
  }
  std::vector<DataValuePtr> pending;
  DetachChildren(pending);
  if (!pending.empty()) RunRelease(pending);
}

namespace {

// A shared pointer is, in this standard library, two words: the object's
// address and the control block's. Which word is which is found once by
// looking at a counted pointer; if it does not look as expected, uncounted
// slots are not used at all.
using Words = std::uintptr_t[2];
static_assert(sizeof(DataValuePtr) == sizeof(Words));
static_assert(sizeof(std::shared_ptr<const void>) == sizeof(Words));

template <typename P>
void ReadWords(const P& pointer, Words& words) {
  std::memcpy(&words, static_cast<const void*>(&pointer), sizeof words);
}

int FindPointerWord() {
  const auto value = VoidValue::Create();
  const std::shared_ptr<const void> hold = std::make_shared<int>(0);
  const DataValuePtr aliased(hold, value.get());
  Words held{};
  Words words{};
  ReadWords(hold, held);
  ReadWords(aliased, words);
  const auto address = reinterpret_cast<std::uintptr_t>(static_cast<const DataValue*>(value.get()));
  for (int i = 0; i < 2; ++i) {
    const int other = 1 - i;
    if (words[i] == address && held[i] == reinterpret_cast<std::uintptr_t>(hold.get()) &&
        words[other] == held[other] && words[other] != 0) {
      return i;
    }
  }
  return -1;
}

int PointerWord() {
  static const int word = FindPointerWord();
  return word;
}

}  // namespace

bool ValueFactory::UncountedSlots() noexcept { return PointerWord() >= 0; }

void ValueFactory::StoreUncounted(DataValuePtr& slot, std::shared_ptr<const void>& hold,
                                  const DataValue* value) const {
  if (!hold) hold = arena_->PlainValues();
  const int word = PointerWord();
  if (word < 0) {
    slot = DataValuePtr(hold, value);
    return;
  }
  // The slot is empty, so nothing is lost by writing over it; its one
  // reference is accounted for by `hold` until ClearSlot drops it.
  Words words{};
  ReadWords(hold, words);
  words[word] = reinterpret_cast<std::uintptr_t>(value);
  std::memcpy(static_cast<void*>(&slot), &words, sizeof words);
}

ValueVisitor::~ValueVisitor() = default;

OptionalValue::~OptionalValue() { ReleaseOwnChildren(); }

std::shared_ptr<OptionalValue> OptionalValue::Create() {
  return std::make_shared<OptionalValue>(Key{});
}

std::shared_ptr<OptionalValue> OptionalValue::Create(const DataValuePtr& value) {
  return std::make_shared<OptionalValue>(Key{}, value);
}

DataValuePtr& OptionalValue::SetValue(const DataValuePtr& value) {
  isSet_ = true;
  value_ = value;
  return value_;
}

void OptionalValue::DetachChildren(std::vector<DataValuePtr>& out) {
  if (value_ && value_->IsContainer()) out.push_back(std::move(value_));
  value_.reset();
}

ListValue::~ListValue() { ReleaseOwnChildren(); }

std::shared_ptr<ListValue> ListValue::CreateDefault() { return Create(kUnspecified); }

std::shared_ptr<ListValue> ListValue::Create(int kind) {
  return std::make_shared<ListValue>(Key{}, kind);
}

void ListValue::DetachChildren(std::vector<DataValuePtr>& out) {
  for (auto& element : static_cast<Elements&>(*this)) {
    // An uncounted slot is plain: checked first, so its value is not read.
    if (ValueFactory::IsUncounted(plainHold_, element)) {
      ValueFactory::ClearSlot(plainHold_, element);
    } else if (element && element->IsContainer()) {
      out.push_back(std::move(element));
    }
  }
  clear();
}

CompoundValue::~CompoundValue() { ReleaseOwnChildren(); }

DataValuePtr& CompoundValue::SetField(const std::string& name, const DataValuePtr& value) {
  DataValuePtr& slot = fields_[name];
  slot = value;
  return slot;
}

bool CompoundValue::GetField(const std::string& name, DataValuePtr& out,
                             Sorn::BaseMessageList& messages) const {
  const auto it = fields_.find(name);
  if (it == fields_.end()) {
    messages.push_back(Sorn::MakeMessage("sorn.data.error.getfield.unknown", name));
    return false;
  }
  out = it->second;
  return true;
}

void CompoundValue::DetachChildren(std::vector<DataValuePtr>& out) {
  for (auto& [name, value] : fields_) {
    if (ValueFactory::IsUncounted(plainHold_, value)) {
      ValueFactory::ClearSlot(plainHold_, value);
    } else if (value && value->IsContainer()) {
      out.push_back(std::move(value));
    }
  }
  fields_.clear();
}

std::shared_ptr<StructValue> StructValue::Create(const std::string& name) {
  return std::make_shared<StructValue>(Key{}, name);
}

std::shared_ptr<ErrorValue> ErrorValue::Create(const std::string& name) {
  return std::make_shared<ErrorValue>(Key{}, name);
}

std::shared_ptr<ErrorValue> ErrorValue::Create(const std::string& name,
                                               const DataValuePtr& messages) {
  auto error = Create(name);
  error->SetField("messages", messages);
  return error;
}

}  // namespace Sorn::Data
