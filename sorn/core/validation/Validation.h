#pragma once

// Validation of a data value against a data definition.
//
// ValidateStrict checks an operation's input: besides the kinds, values and
// required fields, a structure or error value may not carry undeclared fields
// (an undeclared field holding an unset optional is tolerated). ValidateLoose
// checks outputs and returned errors and allows undeclared fields. Under a
// dynamic structure or an any-error definition the dynamic mode applies,
// which behaves as the loose one.
//
// Every violation is appended to the caller's list as a catalog message;
// nothing is thrown and the value is never changed. The walk is iterative: a
// nested structure, list element or optional content is a work-stack entry,
// so the depth of a value does not deepen the native stack.
//
// Any thread; definitions and values are immutable, so any number of
// validations may run at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/data/Deque.h"

namespace Sorn::Data {

// Match modes.
struct StrictMatch {};
struct LooseMatch {};
struct DynamicMatch {};
// The one validator mode.
struct ValidatorModePermissive {};

// Whether a value of `valueType` may stand where a definition of
// `definitionType` is due (before the kind's own rules run).
bool IsTypeCompatible(std::int32_t definitionType, std::int32_t valueType);

// No definition: true exactly when there is no value. A definition but no
// value: false. Both: true when the walk appended no message. None of the
// first two cases appends a message.
bool ValidateStrict(const DataDefinitionPtr& definition, const DataValuePtr& value,
                    Sorn::BaseMessageList& messages);
// As ValidateStrict, but undeclared fields are allowed.
bool ValidateLoose(const DataDefinitionPtr& definition, const DataValuePtr& value,
                   Sorn::BaseMessageList& messages);

namespace DataValidatorHelper {

// What a check knows about the value being checked.
struct ValueContext {
  // The caller of a walk holds the whole tree until the walk ends, and the
  // tree is immutable, so the walk passes plain pointers into it.
  const DataValue* value = nullptr;
  // The field map of the structure or error value that holds `value` as a
  // field; null at the top, for list elements and for optional contents.
  const CompoundValue::FieldMap* enclosingFields = nullptr;
  // The name of that field; empty without an enclosing structure. Views into
  // the value's field map and the definition, which outlive the walk.
  std::string_view fieldName;
  // The enclosing structure definition's name ("_dynS" under a dynamic
  // structure, "_dynE" under an any-error definition); empty without one.
  std::string_view structName;
};

// Entries: {definition, step, context of the value}.
using WorkStack = Deque<DataDefinitionPtr, ValueContext>;

// The validator of one value: the definition that accepts it selects the
// check of its kind. Instances exist for the three match modes.
template <typename Match, typename Mode = ValidatorModePermissive>
class DefinitionToEntriesVisitor final : public DefinitionVisitor {
 public:
  DefinitionToEntriesVisitor(const ValueContext& context, WorkStack& stack,
                             Sorn::BaseMessageList& messages)
      : context_(context), stack_(stack), messages_(messages) {}

  void Visit(const std::shared_ptr<const VoidDefinition>& def) override;
  void Visit(const std::shared_ptr<const OpaqueDefinition>& def) override;
  void Visit(const std::shared_ptr<const DynamicStructureDefinition>& def) override;
  void Visit(const std::shared_ptr<const AnyErrorDefinitionKind>& def) override;
  void Visit(const std::shared_ptr<const IntegerDefinition>& def) override;
  void Visit(const std::shared_ptr<const DoubleDefinition>& def) override;
  void Visit(const std::shared_ptr<const BooleanDefinition>& def) override;
  void Visit(const std::shared_ptr<const BinaryDefinitionKind>& def) override;
  void Visit(const std::shared_ptr<const StringDefinition>& def) override;
  void Visit(const std::shared_ptr<const SecretDefinitionKind>& def) override;
  void Visit(const std::shared_ptr<const ErrorDefinition>& def) override;
  void Visit(const std::shared_ptr<const OptionalDefinition>& def) override;
  void Visit(const std::shared_ptr<const ListDefinition>& def) override;
  void Visit(const std::shared_ptr<const StructDefinition>& def) override;
  void Visit(const std::shared_ptr<const StructRefDefinition>& def) override;
  void Visit(const std::shared_ptr<const IsOneOfDefinition>& def) override;
  void Visit(const std::shared_ptr<const UnionCaseDefinition>& def) override;

 private:
  const DataValue& Value() const { return *context_.value; }
  // Type compatibility; a mismatch is reported with the definition's text
  // (made only then; `def` is null for the kinds without a class).
  bool CheckSimple(std::int32_t type, const DataDefinition* def);
  void CheckOptionalContent(const DataDefinitionPtr& element);
  void CheckUnionCase(const UnionCaseDefinition& def, bool isSet);

  ValueContext context_;
  WorkStack& stack_;
  Sorn::BaseMessageList& messages_;
};

extern template class DefinitionToEntriesVisitor<StrictMatch, ValidatorModePermissive>;
extern template class DefinitionToEntriesVisitor<LooseMatch, ValidatorModePermissive>;
extern template class DefinitionToEntriesVisitor<DynamicMatch, ValidatorModePermissive>;

// Checks `context.value` against `definition` in the mode `Match`
// (StrictMatch, LooseMatch or DynamicMatch): simple kinds at once, compound
// kinds by pushing steps onto `stack`.
template <typename Match>
void ValidateValue(const DataDefinitionPtr& definition, const ValueContext& context,
                   WorkStack& stack, Sorn::BaseMessageList& messages);

extern template void ValidateValue<StrictMatch>(const DataDefinitionPtr&, const ValueContext&,
                                                WorkStack&, Sorn::BaseMessageList&);
extern template void ValidateValue<LooseMatch>(const DataDefinitionPtr&, const ValueContext&,
                                               WorkStack&, Sorn::BaseMessageList&);
extern template void ValidateValue<DynamicMatch>(const DataDefinitionPtr&, const ValueContext&,
                                                 WorkStack&, Sorn::BaseMessageList&);

}  // namespace DataValidatorHelper
}  // namespace Sorn::Data
