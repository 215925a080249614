#include "sorn/core/validation/Validation.h"

#include <iterator>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "sorn/core/data/DataValueHelper.h"

namespace Sorn::Data {

bool IsTypeCompatible(std::int32_t definitionType, std::int32_t valueType) {
  if (definitionType == valueType) {
    return true;
  }
  switch (definitionType) {
    case kTypeBinary:
    case kTypeSecret:
      // Both travel as text in JSON.
      return valueType == kTypeString;
    case kTypeError:
    case kTypeList:
      return valueType == kTypeStructure;
    case kTypeOptional:
      return valueType != kTypeUnknown;
    default:
      return false;
  }
}

namespace DataValidatorHelper {
namespace {

using FieldMap = CompoundValue::FieldMap;

constexpr const char* kDynamicStructName = "_dynS";
constexpr const char* kAnyErrorStructName = "_dynE";

ValueContext FreshContext(const DataValue* value) { return ValueContext{value, nullptr, {}, {}}; }

// A value as a message quotes it: messages keep only the start of a long
// argument, so only that much of a client's value is written (a wide input
// would otherwise be written whole to be cut).
std::string QuotedValue(const DataValue& value) {
  return ValueText(value, Sorn::kMaxMessageArgumentBytes);
}

// A pointer for the converters that take one; it shares no count (the
// walk's caller holds the tree).
DataValuePtr BorrowedValue(const DataValue* value) { return DataValuePtr(DataValuePtr(), value); }

void TypeMismatchTexts(const std::string& definitionText, const DataValue& value, WorkStack& stack,
                       Sorn::BaseMessageList& messages) {
  messages.push_back(
      Sorn::MakeMessage("sorn.data.type.mismatch", definitionText, QuotedValue(value)));
  stack.ClearPending();
}

void TypeMismatchNames(std::int32_t expectedType, const DataValue& value, WorkStack& stack,
                       Sorn::BaseMessageList& messages) {
  messages.push_back(Sorn::MakeMessage("sorn.data.type.mismatch", GetTypeName(expectedType),
                                       GetTypeName(value.GetType())));
  stack.ClearPending();
}

bool IsUnsetOptional(const DataValuePtr& value) {
  return value && value->GetType() == kTypeOptional &&
         !static_cast<const OptionalValue&>(*value).IsSet();
}

// The fields of a structure or error value against a field map: declared
// fields from the last to the first (queued steps of the first fields run
// first), then, when asked, the undeclared ones.
template <typename Match>
void ValidateFields(const DataDefinition& definition,
                    const std::optional<DefinitionFieldMap>& declared, std::string_view structName,
                    bool checkExtra, const ValueContext& context, WorkStack& stack,
                    Sorn::BaseMessageList& messages) {
  const FieldMap& fields = static_cast<const CompoundValue&>(*context.value).GetFields();
  if (declared) {
    // Both are ordered by the same byte-wise comparison of the names, so one
    // backward pass over the value's fields finds every declared one: a
    // value of its own definition's shape costs one comparison per field.
    auto after = fields.end();  // the value's fields from here on sort after the name
    for (auto it = declared->rbegin(); it != declared->rend(); ++it) {
      const auto& [name, fieldDefinition] = *it;
      auto found = fields.end();
      while (after != fields.begin()) {
        const auto previous = std::prev(after);
        const int order = std::string_view(previous->first).compare(name);
        if (order < 0) break;
        after = previous;
        if (order == 0) {
          found = previous;
          break;
        }
      }
      if (!fieldDefinition) {
        continue;  // only while a definition is being built
      }
      if (found != fields.end() && found->second) {
        ValidateValue<Match>(fieldDefinition,
                             ValueContext{found->second.get(), &fields, name, structName}, stack,
                             messages);
      } else if (fieldDefinition->GetType() != kTypeOptional) {
        messages.push_back(Sorn::MakeMessage("sorn.data.compound.field.missing", name,
                                             definition.ToString(), QuotedValue(*context.value)));
        stack.ClearPending();
        break;
      }
    }
  }
  const std::size_t declaredCount = declared ? declared->size() : 0;
  if (!checkExtra || declaredCount >= fields.size()) {
    return;
  }
  for (const auto& [name, fieldValue] : fields) {
    if ((declared && declared->count(name) != 0) || IsUnsetOptional(fieldValue)) {
      continue;
    }
    messages.push_back(Sorn::MakeMessage("sorn.data.compound.field.extra", name,
                                         definition.ToString(), QuotedValue(*context.value)));
    stack.ClearPending();
    return;
  }
}

// Steps. The optional and list steps carry the element definition; the
// compound steps carry the definition whose fields they check.

template <typename Match>
void ValidateOptionalEntry(const DataDefinitionPtr& element, const ValueContext& context,
                           WorkStack& stack, Sorn::BaseMessageList& messages) {
  const auto& optional = static_cast<const OptionalValue&>(*context.value);
  if (optional.IsSet() && optional.GetValue()) {
    ValidateValue<Match>(element, FreshContext(optional.GetValue().get()), stack, messages);
  }
}

template <typename Match>
void ValidateListEntry(const DataDefinitionPtr& element, const ValueContext& context,
                       WorkStack& stack, Sorn::BaseMessageList& messages) {
  const auto& list = static_cast<const ListValue&>(*context.value);
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it) {
      ValidateValue<Match>(element, FreshContext(it->get()), stack, messages);
    }
  }
}

template <typename Match, typename Definition>
void ValidateCompoundEntry(const DataDefinitionPtr& definition, const ValueContext& context,
                           WorkStack& stack, Sorn::BaseMessageList& messages) {
  const auto& compound = static_cast<const Definition&>(*definition);
  const std::optional<std::string>& name = compound.GetName();
  ValidateFields<Match>(compound, compound.GetFields(),
                        name ? std::string_view(*name) : std::string_view(),
                        std::is_same_v<Match, StrictMatch>, context, stack, messages);
}

template <typename Match>
void ValidateStructEntry(const DataDefinitionPtr& definition, const ValueContext& context,
                         WorkStack& stack, Sorn::BaseMessageList& messages) {
  ValidateCompoundEntry<Match, StructDefinition>(definition, context, stack, messages);
}

// Serves an ErrorValue and a StructValue alike: both are compound values.
template <typename Match>
void ValidateErrorEntry(const DataDefinitionPtr& definition, const ValueContext& context,
                        WorkStack& stack, Sorn::BaseMessageList& messages) {
  ValidateCompoundEntry<Match, ErrorDefinition>(definition, context, stack, messages);
}

// The required fields of a dynamic structure, or of an any-error definition
// (carried as an ErrorDefinition without a name), in the dynamic mode and
// without the extra-field check.
template <typename Definition>
void ValidateDynamicEntry(const DataDefinitionPtr& definition, const ValueContext& context,
                          WorkStack& stack, Sorn::BaseMessageList& messages) {
  const auto& dynamic = static_cast<const Definition&>(*definition);
  const char* structName = std::is_same_v<Definition, DynamicStructureDefinition>
                               ? kDynamicStructName
                               : kAnyErrorStructName;
  ValidateFields<DynamicMatch>(dynamic, dynamic.GetFields(), structName, false, context, stack,
                               messages);
}

bool HasFields(const std::optional<DefinitionFieldMap>& fields) {
  return fields && !fields->empty();
}

}  // namespace

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const VoidDefinition>& def) {
  CheckSimple(def->GetType(), def.get());
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const OpaqueDefinition>&) {}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const DynamicStructureDefinition>& def) {
  if (!IsTypeCompatible(kTypeStructure, Value().GetType())) {
    TypeMismatchNames(kTypeStructure, Value(), stack_, messages_);
  } else if (HasFields(def->GetFields())) {
    stack_.PushBack(def, &ValidateDynamicEntry<DynamicStructureDefinition>, context_);
  }
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const AnyErrorDefinitionKind>& def) {
  if (!IsTypeCompatible(kTypeError, Value().GetType())) {
    TypeMismatchNames(kTypeError, Value(), stack_, messages_);
  } else if (HasFields(def->GetFields())) {
    // The kind has no definition class; an unnamed error definition carries
    // its fields through the work stack.
    stack_.PushBack(ErrorDefinition::CreatePartial(std::nullopt, def->GetFields()),
                    &ValidateDynamicEntry<ErrorDefinition>, context_);
  }
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const IntegerDefinition>& def) {
  CheckSimple(def->GetType(), def.get());
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const DoubleDefinition>& def) {
  CheckSimple(def->GetType(), def.get());
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const BooleanDefinition>& def) {
  CheckSimple(def->GetType(), def.get());
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const BinaryDefinitionKind>&) {
  CheckSimple(kTypeBinary, nullptr);
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const StringDefinition>& def) {
  CheckSimple(def->GetType(), def.get());
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const SecretDefinitionKind>&) {
  CheckSimple(kTypeSecret, nullptr);
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const ErrorDefinition>& def) {
  if (!CheckSimple(def->GetType(), def.get())) {
    return;
  }
  stack_.PushBack(def, &ValidateErrorEntry<Match>, context_);
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const OptionalDefinition>& def) {
  if (!CheckSimple(def->GetType(), def.get())) {
    return;
  }
  CheckOptionalContent(def->GetElementType());
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const ListDefinition>& def) {
  if (!CheckSimple(def->GetType(), def.get())) {
    return;
  }
  const DataDefinitionPtr& element = def->GetElementType();
  if (!element) {
    return;
  }
  if (Value().GetType() == kTypeList) {
    stack_.PushBack(element, &ValidateListEntry<Match>, context_);
  } else if (dynamic_cast<const StructDefinition*>(element.get()) == nullptr) {
    // A lone structure given for a list is checked as its one element,
    // except for lists of structures, which take it as it is.
    ValidateValue<Match>(element, FreshContext(context_.value), stack_, messages_);
  }
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const StructDefinition>& def) {
  if (!CheckSimple(def->GetType(), def.get())) {
    return;
  }
  stack_.PushBack(def, &ValidateStructEntry<Match>, context_);
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const StructRefDefinition>& def) {
  const DataDefinitionPtr target = def->GetTarget();
  if (!target) {
    // An unresolved reference cannot vouch for anything: fail rather than
    // let the value through unchecked.
    TypeMismatchTexts(def->ToString(), Value(), stack_, messages_);
    return;
  }
  target->Accept(*this);
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const IsOneOfDefinition>& def) {
  std::string text;
  if (!DataValueHelper::ToNative<DataValueHelper::Strict>(BorrowedValue(context_.value), text,
                                                          messages_)) {
    return;  // the conversion's message stands; the rest of the walk goes on
  }
  if (!def->IsValid(text)) {
    messages_.push_back(Sorn::MakeMessage("sorn.data.value.unknown", text));
    stack_.ClearPending();
  }
}

template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::Visit(
    const std::shared_ptr<const UnionCaseDefinition>& def) {
  if (!CheckSimple(def->GetType(), def.get())) {
    return;
  }
  CheckOptionalContent(def->GetElementType());
  if (context_.enclosingFields == nullptr) {
    return;
  }
  if (Value().GetType() == kTypeOptional) {
    CheckUnionCase(*def, static_cast<const OptionalValue&>(Value()).IsSet());
  } else if (messages_.empty()) {
    // A bare value is a set field. The method checks always pass a fresh
    // list, so an empty list means the content itself was accepted.
    CheckUnionCase(*def, true);
  }
}

template <typename Match, typename Mode>
bool DefinitionToEntriesVisitor<Match, Mode>::CheckSimple(std::int32_t type,
                                                          const DataDefinition* def) {
  if (IsTypeCompatible(type, Value().GetType())) {
    return true;
  }
  // The kinds without a class are named by their type name.
  TypeMismatchTexts(def != nullptr ? def->ToString() : std::string(GetTypeName(type)), Value(),
                    stack_, messages_);
  return false;
}

// An OptionalValue queues its content; any other value is the content of a
// set optional and is checked at once with this same context.
template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::CheckOptionalContent(
    const DataDefinitionPtr& element) {
  if (!element) {
    return;
  }
  if (Value().GetType() == kTypeOptional) {
    stack_.PushBack(element, &ValidateOptionalEntry<Match>, context_);
  } else {
    element->Accept(*this);
  }
}

// Whether the union-case field may or must be set, given the text of its tag
// field in the enclosing structure.
template <typename Match, typename Mode>
void DefinitionToEntriesVisitor<Match, Mode>::CheckUnionCase(const UnionCaseDefinition& def,
                                                             bool isSet) {
  const std::string& tagField = def.GetTagField();
  const auto tag = context_.enclosingFields->find(tagField);
  if (tag == context_.enclosingFields->end() || !tag->second) {
    messages_.push_back(Sorn::MakeMessage("sorn.data.compound.field.missing", tagField,
                                          def.ToString(), QuotedValue(Value())));
    stack_.ClearPending();
    return;
  }
  DataValuePtr tagValue = tag->second;
  if (tagValue->GetType() == kTypeOptional) {
    const auto& optional = static_cast<const OptionalValue&>(*tagValue);
    if (!optional.IsSet() || !optional.GetValue()) {
      if (isSet) {
        messages_.push_back(Sorn::MakeMessage("sorn.data.union.invalid.case.state.notag",
                                              std::string(context_.structName), tagField,
                                              std::string(context_.fieldName)));
        stack_.ClearPending();
      }
      return;
    }
    tagValue = optional.GetValue();
  }
  std::string tagText;
  if (!DataValueHelper::ToNative<DataValueHelper::Strict>(tagValue, tagText, messages_)) {
    stack_.ClearPending();
    return;
  }
  const int state = def.GetCaseState(tagText);
  const char* id = nullptr;
  if (state == CaseNotAllowed && isSet) {
    id = "sorn.data.union.invalid.case.state.isset";
  } else if (state == CaseRequired && !isSet) {
    id = "sorn.data.union.invalid.case.state.isnotset";
  }
  if (id != nullptr) {
    messages_.push_back(Sorn::MakeMessage(id, std::string(context_.structName), tagField, tagText,
                                          std::string(context_.fieldName)));
    stack_.ClearPending();
  }
}

template class DefinitionToEntriesVisitor<StrictMatch, ValidatorModePermissive>;
template class DefinitionToEntriesVisitor<LooseMatch, ValidatorModePermissive>;
template class DefinitionToEntriesVisitor<DynamicMatch, ValidatorModePermissive>;

namespace {

template <typename Match>
bool Walk(const DataDefinitionPtr& definition, const DataValuePtr& value,
          Sorn::BaseMessageList& messages) {
  if (!definition || !value) {
    return !definition && !value;
  }
  const std::size_t before = messages.size();
  WorkStack stack;
  ValidateValue<Match>(definition, FreshContext(value.get()), stack, messages);
  stack.Run(messages);
  return messages.size() == before;
}

// The definition as a pointer that shares no count. Every definition a walk
// reaches is owned, for the whole walk, by the root definition its caller
// holds (fields, elements and reference targets by their parents; a
// definition made during the walk by the stack entry that carries it), and
// definitions are immutable, so the visit and the entries it queues may
// point at it without taking a count.
template <typename Definition>
std::shared_ptr<const Definition> BorrowedDefinition(const DataDefinition& definition) {
  return std::shared_ptr<const Definition>(std::shared_ptr<const Definition>(),
                                           static_cast<const Definition*>(&definition));
}

// Calls the visitor operation of the definition's class, as Accept does,
// when the class is `Definition`.
template <typename Definition, typename Visitor>
bool VisitAs(const DataDefinition& definition, Visitor& visitor) {
  if (typeid(definition) != typeid(Definition)) return false;
  visitor.Visit(BorrowedDefinition<Definition>(definition));
  return true;
}

}  // namespace

template <typename Match>
void ValidateValue(const DataDefinitionPtr& definition, const ValueContext& context,
                   WorkStack& stack, Sorn::BaseMessageList& messages) {
  DefinitionToEntriesVisitor<Match, ValidatorModePermissive> validator(context, stack, messages);
  const DataDefinition& d = *definition;
  // The type code narrows the class down to one or two; the class itself
  // decides (a code is shared by a plain and a restricted kind).
  bool visited = false;
  switch (d.GetType()) {
    case kTypeVoid:
      visited = VisitAs<VoidDefinition>(d, validator);
      break;
    case kTypeLong:
      visited = VisitAs<IntegerDefinition>(d, validator);
      break;
    case kTypeDouble:
      visited = VisitAs<DoubleDefinition>(d, validator);
      break;
    case kTypeBoolean:
      visited = VisitAs<BooleanDefinition>(d, validator);
      break;
    case kTypeString:
      visited = VisitAs<StringDefinition>(d, validator) || VisitAs<IsOneOfDefinition>(d, validator);
      break;
    case kTypeOptional:
      visited =
          VisitAs<OptionalDefinition>(d, validator) || VisitAs<UnionCaseDefinition>(d, validator);
      break;
    case kTypeList:
      visited = VisitAs<ListDefinition>(d, validator);
      break;
    case kTypeStructure:
      visited = VisitAs<StructDefinition>(d, validator);
      break;
    case kTypeError:
      visited = VisitAs<ErrorDefinition>(d, validator);
      break;
    case kTypeOpaque:
      visited = VisitAs<OpaqueDefinition>(d, validator);
      break;
    default:
      break;
  }
  if (!visited) d.Accept(validator);
}

template void ValidateValue<StrictMatch>(const DataDefinitionPtr&, const ValueContext&, WorkStack&,
                                         Sorn::BaseMessageList&);
template void ValidateValue<LooseMatch>(const DataDefinitionPtr&, const ValueContext&, WorkStack&,
                                        Sorn::BaseMessageList&);
template void ValidateValue<DynamicMatch>(const DataDefinitionPtr&, const ValueContext&, WorkStack&,
                                          Sorn::BaseMessageList&);

}  // namespace DataValidatorHelper

bool ValidateStrict(const DataDefinitionPtr& definition, const DataValuePtr& value,
                    Sorn::BaseMessageList& messages) {
  return DataValidatorHelper::Walk<StrictMatch>(definition, value, messages);
}

bool ValidateLoose(const DataDefinitionPtr& definition, const DataValuePtr& value,
                   Sorn::BaseMessageList& messages) {
  return DataValidatorHelper::Walk<LooseMatch>(definition, value, messages);
}

}  // namespace Sorn::Data
