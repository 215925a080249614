/*
 * Builds definitions, answers their predicates and takes them apart. Each factory passes the
 * protected Key to make_shared, so an object is owned by a shared pointer from birth, as
 * shared_from_this requires. On teardown, a class with children moves them into a vector through
 * DetachChildren and hands it to ReleaseChildren, leaving its own members nothing to destroy
 * recursively.
 */
#include "sorn/core/data/DataDefinition.h"

#include <utility>

#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/detail/TreeWalk.h"

namespace Sorn::Data {

DataDefinition::~DataDefinition() = default;

void DataDefinition::DetachChildren(std::vector<DataDefinitionPtr>& /*out*/) {}

void DataDefinition::ReleaseChildren(std::vector<DataDefinitionPtr>&& children) {
  ReleaseTree(std::move(children));
}

DefinitionVisitor::~DefinitionVisitor() = default;

std::shared_ptr<IsOneOfDefinition> IsOneOfDefinition::Create(const Predicate& predicate) {
  return std::make_shared<IsOneOfDefinition>(Key{}, predicate);
}

// Testing predicate_ first matters: calling an empty std::function throws.
bool IsOneOfDefinition::IsValid(const std::string& text) const {
  return predicate_ && predicate_(text);
}

std::shared_ptr<OptionalDefinition> OptionalDefinition::Create(const DataDefinitionPtr& element) {
  return std::make_shared<OptionalDefinition>(Key{}, element);
}

std::shared_ptr<ListDefinition> ListDefinition::Create(const DataDefinitionPtr& element) {
  return std::make_shared<ListDefinition>(Key{}, element);
}

std::shared_ptr<UnionCaseDefinition> UnionCaseDefinition::Create(const DataDefinitionPtr& element,
                                                                 const std::string& tagField,
                                                                 const CasePredicate& predicate) {
  return std::make_shared<UnionCaseDefinition>(Key{}, element, tagField, predicate);
}

// Passes other ints through unchanged: 2, say, means the field may be set or not.
int UnionCaseDefinition::GetCaseState(const std::string& tagText) const {
  return predicate_ ? predicate_(tagText) : CaseNotAllowed;
}

// GetTarget gives null until SetTarget has run.
std::shared_ptr<StructRefDefinition> StructRefDefinition::Create(const std::string& name) {
  return std::make_shared<StructRefDefinition>(Key{}, name);
}

// Must detach here, while fields_ still exists: in the base destructor the virtual call would
// reach only the empty DataDefinition version.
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
  DetachFields(fields_, out);
}

void DetachFields(std::optional<DefinitionFieldMap>& fields, std::vector<DataDefinitionPtr>& out) {
  if (!fields) return;
  for (auto& [name, def] : *fields) {
    // Null definitions are skipped: {a: X, b: null} adds just X.
    if (def) out.push_back(std::move(def));
  }
  // The optional stays engaged with an empty map, so detaching again adds nothing.
  fields->clear();
}

void TypeCodeToValue(std::int32_t typeCode, std::shared_ptr<const DataValue>& slot) {
  slot = StringValue::Create(GetTypeName(typeCode));
}

}  // namespace Sorn::Data
