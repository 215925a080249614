#include "sorn/core/data/DataValue.h"

#include <utility>

#include "sorn/core/data/TreeWalk.h"

namespace Sorn::Data {

DataValue::~DataValue() = default;

void DataValue::DetachChildren(std::vector<DataValuePtr>& /*out*/) {}

void DataValue::ReleaseChildren(std::vector<DataValuePtr>&& children) {
  ReleaseTree(std::move(children));
}

ValueVisitor::~ValueVisitor() = default;

OptionalValue::~OptionalValue() {
  std::vector<DataValuePtr> children;
  DetachChildren(children);
  ReleaseChildren(std::move(children));
}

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
  if (value_) out.push_back(std::move(value_));
  value_.reset();
}

ListValue::~ListValue() {
  std::vector<DataValuePtr> children;
  DetachChildren(children);
  ReleaseChildren(std::move(children));
}

std::shared_ptr<ListValue> ListValue::CreateDefault() { return Create(kUnspecified); }

std::shared_ptr<ListValue> ListValue::Create(int kind) {
  return std::make_shared<ListValue>(Key{}, kind);
}

void ListValue::DetachChildren(std::vector<DataValuePtr>& out) {
  for (auto& element : static_cast<std::list<DataValuePtr>&>(*this)) {
    if (element) out.push_back(std::move(element));
  }
  clear();
}

CompoundValue::~CompoundValue() {
  std::vector<DataValuePtr> children;
  DetachChildren(children);
  ReleaseChildren(std::move(children));
}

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
    if (value) out.push_back(std::move(value));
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
