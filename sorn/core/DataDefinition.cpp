/*
 * Creates the nodes of data definitions and takes nested ones apart without deep recursion. A
 * definition that holds others gives its children to ReleaseChildren, either from its own
 * destructor or through DetachChildren when an enclosing release reaches it first. ReleaseChildren
 * keeps the waiting children in a vector, so nesting depth costs heap memory and not native stack.
 * Definitions may be shared, so children are taken only from a node whose last holder is letting
 * go.
 */
#include "sorn/core/DataDefinition.h"

#include <utility>

#include "sorn/core/DataValue.h"

namespace Sorn::Data {

DataDefinition::~DataDefinition() = default;

// The default for definitions without children: adding nothing lets ReleaseChildren call this on a
// definition of whatever kind.
void DataDefinition::DetachChildren(std::vector<DataDefinitionPtr>& /*out*/) {}

// For an optional of a list of strings, the optional's destructor passes in the list. The loop
// moves the string definition out of the list and into pending, the emptied list dies at the end
// of that turn, and the string definition dies in the next one.
void DataDefinition::ReleaseChildren(std::vector<DataDefinitionPtr>&& children) {
  std::vector<DataDefinitionPtr> pending = std::move(children);
  while (!pending.empty()) {
    // The entry leaves the stack before the count is read, so a count of 1 means this local
    // pointer is the only holder left.
    DataDefinitionPtr child = std::move(pending.back());
    pending.pop_back();
    // Only the last holder may take the children; shared sub-definitions
    // stay whole for their other holders.
    if (child && child.use_count() == 1) {
      // Changing a const definition is acceptable here because nobody else can see it and it is
      // destroyed at the end of this turn.
      const_cast<DataDefinition&>(*child).DetachChildren(pending);
    }
  }
}

DefinitionVisitor::~DefinitionVisitor() = default;


std::shared_ptr<IsOneOfDefinition> IsOneOfDefinition::Create(const Predicate& predicate) {
  return std::make_shared<IsOneOfDefinition>(Key{}, predicate);
}

// Without a predicate no text is valid.
bool IsOneOfDefinition::IsValid(const std::string& text) const { return predicate_ && predicate_(text); }

namespace {

// Moves one owned child out for non-recursive release.
void DetachOne(DataDefinitionPtr& child, std::vector<DataDefinitionPtr>& out) {
  // A null child adds no entry, and the slot is null afterwards in both cases, so detaching twice
  // is harmless.
  if (child) out.push_back(std::move(child));
  child.reset();
}

// Releases an element chain (optional of list of ...) level by level.
void ReleaseElement(DataDefinitionPtr& element) {
  // The element is already null when an enclosing release has detached it; the list then stays
  // empty and the destructor does no further work.
  std::vector<DataDefinitionPtr> children;
  DetachOne(element, children);
  DataDefinition::ReleaseChildren(std::move(children));
}

}  // namespace

OptionalDefinition::~OptionalDefinition() { ReleaseElement(element_); }

std::shared_ptr<OptionalDefinition> OptionalDefinition::Create(const DataDefinitionPtr& element) {
  return std::make_shared<OptionalDefinition>(Key{}, element);
}

void OptionalDefinition::DetachChildren(std::vector<DataDefinitionPtr>& out) { DetachOne(element_, out); }

ListDefinition::~ListDefinition() { ReleaseElement(element_); }

std::shared_ptr<ListDefinition> ListDefinition::Create(const DataDefinitionPtr& element) {
  return std::make_shared<ListDefinition>(Key{}, element);
}

void ListDefinition::DetachChildren(std::vector<DataDefinitionPtr>& out) { DetachOne(element_, out); }

UnionCaseDefinition::~UnionCaseDefinition() { ReleaseElement(element_); }

std::shared_ptr<UnionCaseDefinition> UnionCaseDefinition::Create(const DataDefinitionPtr& element,
                                                                 const std::string& tagField,
                                                                 const CasePredicate& predicate) {
  return std::make_shared<UnionCaseDefinition>(Key{}, element, tagField, predicate);
}

// The predicate's answer is returned unchanged; without a predicate no tag text allows the case.
int UnionCaseDefinition::GetCaseState(const std::string& tagText) const {
  return predicate_ ? predicate_(tagText) : CaseNotAllowed;
}

void UnionCaseDefinition::DetachChildren(std::vector<DataDefinitionPtr>& out) { DetachOne(element_, out); }

std::shared_ptr<StructDefinition> StructDefinition::Create(const std::string& name,
                                                           const DefinitionFieldMap& fields) {
  // Both arguments arrive as set optionals, so an empty field map stays distinct from an absent
  // one.
  return CreatePartial(name, fields);
}

std::shared_ptr<StructDefinition> StructDefinition::CreatePartial(std::optional<std::string> name,
                                                                  std::optional<DefinitionFieldMap> fields) {
  return std::make_shared<StructDefinition>(Key{}, std::move(name), std::move(fields));
}

std::shared_ptr<ErrorDefinition> ErrorDefinition::Create(const std::string& name,
                                                         const DefinitionFieldMap& fields) {
  return CreatePartial(name, fields);
}

std::shared_ptr<ErrorDefinition> ErrorDefinition::CreatePartial(std::optional<std::string> name,
                                                                std::optional<DefinitionFieldMap> fields) {
  return std::make_shared<ErrorDefinition>(Key{}, std::move(name), std::move(fields));
}

std::shared_ptr<StructRefDefinition> StructRefDefinition::Create(const std::string& name) {
  return std::make_shared<StructRefDefinition>(Key{}, name);
}

// A virtual call in a destructor does not reach derived overrides, so this runs the class's own
// DetachChildren while fields_ still exists.
DynamicStructureDefinition::~DynamicStructureDefinition() {
  std::vector<DataDefinitionPtr> children;
  DetachChildren(children);
  ReleaseChildren(std::move(children));
}

DataDefinitionPtr DynamicStructureDefinition::Create() { return Create(DefinitionFieldMap{}); }

DataDefinitionPtr DynamicStructureDefinition::Create(const DefinitionFieldMap& requiredFields) {
  return std::make_shared<DynamicStructureDefinition>(Key{}, requiredFields);
}

void DynamicStructureDefinition::DetachChildren(std::vector<DataDefinitionPtr>& out) {
  if (!fields_) return;
  for (auto& [name, def] : *fields_) DetachOne(def, out);
  // Drops the entries left with null definitions; a later call from the destructor finds an empty
  // map.
  fields_->clear();
}

void TypeCodeToValue(std::int32_t typeCode, std::shared_ptr<const DataValue>& slot) {
  // The slot receives the type's name as a string value, not the numeric code, and whatever it
  // held before is replaced.
  slot = StringValue::Create(GetTypeName(typeCode));
}

}  // namespace Sorn::Data
