/*
 * Writes a definition as text by running steps from a stack on which the last one pushed runs
 * first. PushOwnStep lets the visitor pick the step for a definition's kind and pushes it. That
 * step writes its own piece at once and pushes whatever must follow, so the text comes out depth
 * first. Children are pushed as WriteField, which leads back to PushOwnStep. Because bytes are
 * written as steps run, changing the order of pushes or writes changes the text.
 */
#include "sorn/core/validation/RawDefinitionAdapter.h"

#include <optional>

namespace Sorn::Data::RawDefinitionAdapter {
namespace {

using StepFunction = void (*)(const SrcType&, std::ostream* const&, WorkStack&,
                              Sorn::BaseMessageList&);

// Selects the step of a definition's kind.
class DefinitionToEntriesVisitor final : public DefinitionVisitor {
 public:
  // Null until Accept has called one of the overloads below; each of them sets it.
  StepFunction step = nullptr;

  void Visit(const std::shared_ptr<const VoidDefinition>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const OpaqueDefinition>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const DynamicStructureDefinition>&) override {
    step = &WriteDynamicStructure;
  }
  void Visit(const std::shared_ptr<const AnyErrorDefinitionKind>&) override {
    step = &WriteAnyError;
  }
  void Visit(const std::shared_ptr<const IntegerDefinition>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const DoubleDefinition>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const BooleanDefinition>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const BinaryDefinitionKind>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const StringDefinition>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const SecretDefinitionKind>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const ErrorDefinition>&) override { step = &WriteError; }
  void Visit(const std::shared_ptr<const OptionalDefinition>&) override { step = &WriteOptional; }
  void Visit(const std::shared_ptr<const ListDefinition>&) override { step = &WriteList; }
  void Visit(const std::shared_ptr<const StructDefinition>&) override { step = &WriteStruct; }
  void Visit(const std::shared_ptr<const StructRefDefinition>&) override { step = &WriteStructRef; }
  void Visit(const std::shared_ptr<const IsOneOfDefinition>&) override { step = &WriteTypeName; }
  void Visit(const std::shared_ptr<const UnionCaseDefinition>&) override { step = &WriteUnionCase; }
};

// Pushes the step of the source's own kind; it runs next.
void PushOwnStep(const SrcType& source, std::ostream* out, WorkStack& stack) {
  if (!source.definition) {
    return;  // only while a definition is being built
  }
  DefinitionToEntriesVisitor visitor;
  source.definition->Accept(visitor);
  stack.PushBack(source, visitor.step, out);
}

void WriteName(std::ostream& out, std::int32_t type) { out << GetTypeName(type); }

// The element of an optional, list or union case follows its type name.
template <typename Definition>
void WriteWrapper(const SrcType& source, std::ostream* out, WorkStack& stack) {
  const auto& wrapper = static_cast<const Definition&>(*source.definition);
  WriteName(*out, wrapper.GetType());
  // The null field name makes WriteField go straight to the element's own text.
  stack.PushBack(SrcType{nullptr, wrapper.GetElementType()}, &WriteField, out);
}

// "<", the fields in ascending name order, ">"; nothing without fields.
void WriteFields(const std::optional<DefinitionFieldMap>& fields, const SrcType& source,
                 std::ostream* out, WorkStack& stack) {
  // An unset field map and an empty one give the same text, with no brackets.
  if (!fields || fields->empty()) {
    return;
  }
  *out << '<';
  // Pushed before the fields so that it runs after them and everything they push. With fields a
  // and b the pushes are close, b, a, and the run order is a with its whole content, b with its
  // content, then close.
  stack.PushBack(source, &WriteClose, out);
  // Last field pushed first, so the first field is taken first.
  for (auto it = fields->rbegin(); it != fields->rend(); ++it) {
    // Points at the key inside the parent's field map, so the parent definition must live until
    // this step has run.
    stack.PushBack(SrcType{&it->first, it->second}, &WriteField, out);
  }
}

// Type name and name are written before any field step can run. A structure named P with one
// string field x gives the structure type name followed by P<xSTRING>; without a name, the bracket
// follows the type name directly.
template <typename Definition>
void WriteNamedCompound(const SrcType& source, std::ostream* out, WorkStack& stack) {
  const auto& compound = static_cast<const Definition&>(*source.definition);
  WriteName(*out, compound.GetType());
  if (compound.GetName()) {
    *out << *compound.GetName();
  }
  WriteFields(compound.GetFields(), source, out, stack);
}

}  // namespace

void Adapt(const DataDefinitionPtr& definition, std::ostream& out,
           Sorn::BaseMessageList& messages) {
  WorkStack stack;
  // Only pushes the first step; the writing happens in Run. A null definition pushes nothing, so
  // the output stays untouched.
  QueueDefinition(SrcType{nullptr, definition}, &out, stack, messages);
  stack.Run(messages);
}

// Unlike WriteField, this ignores the source's field name.
void QueueDefinition(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                     Sorn::BaseMessageList&) {
  PushOwnStep(source, out, stack);
}

void WriteField(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                Sorn::BaseMessageList&) {
  // The name has to go out here, ahead of the step pushed below, which writes the type. A field
  // whose definition is null leaves just its name.
  if (source.fieldName != nullptr) {
    *out << *source.fieldName;
  }
  PushOwnStep(source, out, stack);
}

// Serves the kinds whose text is their type name alone, taking the code from the definition
// itself. A restricted string shares the plain string's code and therefore gives the same text.
void WriteTypeName(const SrcType& source, std::ostream* const& out, WorkStack&,
                   Sorn::BaseMessageList&) {
  WriteName(*out, source.definition->GetType());
}

void WriteOptional(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                   Sorn::BaseMessageList&) {
  // The template argument must be the class for which the visitor selected this step, because
  // WriteWrapper casts to it without a check. The same holds for the list, union case, structure
  // and error steps.
  WriteWrapper<OptionalDefinition>(source, out, stack);
}

void WriteList(const SrcType& source, std::ostream* const& out, WorkStack& stack,
               Sorn::BaseMessageList&) {
  WriteWrapper<ListDefinition>(source, out, stack);
}

// A union case has the type code of an optional, so it reads the same as an optional of the same
// element.
void WriteUnionCase(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                    Sorn::BaseMessageList&) {
  WriteWrapper<UnionCaseDefinition>(source, out, stack);
}

void WriteStruct(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                 Sorn::BaseMessageList&) {
  WriteNamedCompound<StructDefinition>(source, out, stack);
}

void WriteError(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                Sorn::BaseMessageList&) {
  WriteNamedCompound<ErrorDefinition>(source, out, stack);
}

// Writes no name, so the field list comes right after the type name.
void WriteDynamicStructure(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                           Sorn::BaseMessageList&) {
  const auto& dynamic = static_cast<const DynamicStructureDefinition&>(*source.definition);
  WriteName(*out, dynamic.GetType());
  WriteFields(dynamic.GetFields(), source, out, stack);
}

void WriteAnyError(const SrcType& source, std::ostream* const& out, WorkStack& stack,
                   Sorn::BaseMessageList&) {
  // The kind has no definition class of its own; its required fields travel
  // in an unnamed error definition, like a dynamic structure's.
  WriteName(*out, kTypeAnyError);
  // With a definition of another class, the text is the type name alone.
  if (const auto* carrier = dynamic_cast<const ErrorDefinition*>(source.definition.get())) {
    WriteFields(carrier->GetFields(), source, out, stack);
  }
}

// Pushes no further step, which is what ends a recursive structure. If Node has a field next that
// refers to Node, the text after next is the reference's type name, Node and the closing bracket.
void WriteStructRef(const SrcType& source, std::ostream* const& out, WorkStack&,
                    Sorn::BaseMessageList&) {
  const auto& ref = static_cast<const StructRefDefinition&>(*source.definition);
  WriteName(*out, ref.GetType());
  if (ref.GetName()) {
    *out << *ref.GetName();
  }
}

// Pushed once for each bracket that WriteFields opens, which keeps the pairs matched.
void WriteClose(const SrcType&, std::ostream* const& out, WorkStack&, Sorn::BaseMessageList&) {
  *out << '>';
}

}  // namespace Sorn::Data::RawDefinitionAdapter
