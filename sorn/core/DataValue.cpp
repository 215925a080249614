/*
 * Creates the nodes of value trees, passes them to visitors as their concrete class and destroys
 * nested trees without deep recursion. Optionals, lists and compounds move their children into
 * ReleaseChildren, which works through them in a loop and empties only values that nobody else
 * holds. Accept needs a value owned by a shared pointer, which is what the Create functions
 * return.
 */
#include "sorn/core/DataValue.h"

#include <utility>

namespace Sorn::Data {

namespace {

// The visitor receives a shared pointer to the value's own class, taken from
// the value's self-reference so that the value outlives the visit.
template <typename Kind>
void AcceptAs(const Kind& value, ValueVisitor& visitor) {
  // shared_from_this throws std::bad_weak_ptr for a value that no shared pointer owns. The static
  // cast is enough because each Accept passes *this as its own class.
  visitor.Visit(std::static_pointer_cast<const Kind>(value.shared_from_this()));
}

}  // namespace

DataValue::~DataValue() = default;

// Values without children keep this default and add nothing to the release.
void DataValue::DetachChildren(std::vector<DataValuePtr>& /*out*/) {}

// For a list holding an optional that holds 5, the list's destructor passes in the optional. The
// first turn moves 5 into pending and ends with the emptied optional dying, whose own destructor
// finds nothing to release; the second turn destroys 5.
void DataValue::ReleaseChildren(std::vector<DataValuePtr>&& children) {
  std::vector<DataValuePtr> pending = std::move(children);
  while (!pending.empty()) {
    DataValuePtr child = std::move(pending.back());
    pending.pop_back();
    // Only the last holder may take the children: the value dies with this
    // reset, and every other holder still sees it whole.
    if (child && child.use_count() == 1) {
      // The handles point to const, but the Create functions make the objects themselves
      // non-const, so casting the const away is well defined. DetachChildren may make pending
      // reallocate, which does not affect child because it is a local pointer.
      const_cast<DataValue&>(*child).DetachChildren(pending);
    }
  }
}

ValueVisitor::~ValueVisitor() = default;

std::shared_ptr<VoidValue> VoidValue::Create() { return std::make_shared<VoidValue>(Key{}); }
void VoidValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

std::shared_ptr<IntegerValue> IntegerValue::Create(std::int64_t value) {
  return std::make_shared<IntegerValue>(Key{}, value);
}
void IntegerValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

std::shared_ptr<DoubleValue> DoubleValue::Create(double value) {
  return std::make_shared<DoubleValue>(Key{}, value);
}
void DoubleValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

std::shared_ptr<BooleanValue> BooleanValue::Create(bool value) {
  return std::make_shared<BooleanValue>(Key{}, value);
}
void BooleanValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

std::shared_ptr<BlobValue> BlobValue::Create(const Bytes& value) {
  return std::make_shared<BlobValue>(Key{}, value);
}
void BlobValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

std::shared_ptr<StringValue> StringValue::Create(const std::string& value) {
  return std::make_shared<StringValue>(Key{}, value);
}
void StringValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

std::shared_ptr<SecretValue> SecretValue::Create(const std::string& value) {
  return std::make_shared<SecretValue>(Key{}, value);
}
void SecretValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

// The value is moved out before the member destructors run. Left in place, value_ would destroy
// the next level from inside this destructor, adding native stack frames for every level of
// nesting.
OptionalValue::~OptionalValue() {
  std::vector<DataValuePtr> children;
  DetachChildren(children);
  ReleaseChildren(std::move(children));
}

std::shared_ptr<OptionalValue> OptionalValue::Create() { return std::make_shared<OptionalValue>(Key{}); }

std::shared_ptr<OptionalValue> OptionalValue::Create(const DataValuePtr& value) {
  return std::make_shared<OptionalValue>(Key{}, value);
}

// Passing null still marks the optional as set, so isSet_ and a non-null value_ are separate
// facts. The returned reference is the slot itself, which lets a caller put the real value in
// later, as long as this optional is alive.
DataValuePtr& OptionalValue::SetValue(const DataValuePtr& value) {
  isSet_ = true;
  value_ = value;
  return value_;
}

void OptionalValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

// isSet_ is left as it was, so this suits only a value that is about to be destroyed.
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

std::shared_ptr<ListValue> ListValue::Create(int kind) { return std::make_shared<ListValue>(Key{}, kind); }

void ListValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

void ListValue::DetachChildren(std::vector<DataValuePtr>& out) {
  for (auto& element : static_cast<std::list<DataValuePtr>&>(*this)) {
    if (element) out.push_back(std::move(element));
  }
  // Moving the pointers out leaves null elements behind; clearing them means the destructor finds
  // an empty list.
  clear();
}

CompoundValue::~CompoundValue() {
  std::vector<DataValuePtr> children;
  DetachChildren(children);
  ReleaseChildren(std::move(children));
}

// Adds the field or replaces its value: setting "id" twice keeps the second value. The result
// refers to the stored entry, so a caller can fill it afterwards, but not once the entry has been
// removed.
DataValuePtr& CompoundValue::SetField(const std::string& name, const DataValuePtr& value) {
  DataValuePtr& slot = fields_[name];
  slot = value;
  return slot;
}

// An unknown name adds a message naming the field and leaves out untouched. A field that exists
// with a null value counts as found, so true does not promise a non-null out.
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
  // Removes the names along with the emptied slots, so a second detach has nothing to visit.
  fields_.clear();
}

std::shared_ptr<StructValue> StructValue::Create(const std::string& name) {
  return std::make_shared<StructValue>(Key{}, name);
}
void StructValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

std::shared_ptr<ErrorValue> ErrorValue::Create(const std::string& name) {
  return std::make_shared<ErrorValue>(Key{}, name);
}

// The messages value is stored as given; even a null one creates the "messages" field, so GetField
// then finds it.
std::shared_ptr<ErrorValue> ErrorValue::Create(const std::string& name, const DataValuePtr& messages) {
  auto error = Create(name);
  error->SetField("messages", messages);
  return error;
}

void ErrorValue::Accept(ValueVisitor& visitor) const { AcceptAs(*this, visitor); }

}  // namespace Sorn::Data
