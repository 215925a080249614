#include "sorn/core/data/DataValue.h"

#include <utility>

namespace Sorn::Data {

DataValue::~DataValue() = default;

void DataValue::DetachChildren(std::vector<DataValuePtr>& /*out*/) {}

namespace {

// The release loop running on this thread, if any.
thread_local std::vector<DataValuePtr>* t_release = nullptr;

// Drops the pending references one by one; a container that dies here
// queues its own children on `pending` instead of recursing. Containers
// queue their children last first, so that they are taken first to last:
// a tree built in one go (in an arena, in reading order) is then released
// in the order of its memory, which the processor prefetches, instead of
// backwards through it (more than half of the release time of a large request).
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

ValueVisitor::~ValueVisitor() = default;

const std::string& StringValue::Made() const {
  const std::string* made = made_.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  // Two threads may both make it; the loser's copy stays with the arena
  // until it goes, which bounds the waste by the number of racing threads.
  const std::string* fresh = Pool()->KeepText(kept_);
  if (made_.compare_exchange_strong(made, fresh, std::memory_order_acq_rel,
                                    std::memory_order_acquire)) {
    return *fresh;
  }
  return *made;
}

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

ListPages::~ListPages() = default;

ListValue::~ListValue() { ReleaseOwnChildren(); }

std::shared_ptr<ListValue> ListValue::CreateDefault() { return Create(kUnspecified); }

std::shared_ptr<ListValue> ListValue::Create(int kind) {
  return std::make_shared<ListValue>(Key{}, kind);
}

void ListValue::DetachChildren(std::vector<DataValuePtr>& out) {
  auto& elements = static_cast<Elements&>(*this);
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (*it && (*it)->IsContainer()) out.push_back(std::move(*it));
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
  for (auto it = fields_.end(); it != fields_.begin();) {
    DataValuePtr& value = (--it)->second;
    if (value && value->IsContainer()) out.push_back(std::move(value));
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
