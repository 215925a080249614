#include "sorn/binding/DefinitionToValue.h"

#include <memory>
#include <optional>

#include "sorn/binding/detail/DataDefinition.h"

namespace Sorn::Data::DefinitionToValueHelper {
namespace {

using ValueQueue = NativeToValueAdapter::WorkQueue;
// The structure's fields and name are those of its schema; the writer below
// fills them (the tests validate what it writes against this definition).
using Record = Binding::Introspection::OperationSvc::DataDefinition;

// The members of a definition that its value shows; null where the kind has
// none.
struct Members {
  const std::optional<std::string>* name = nullptr;
  const std::optional<DefinitionFieldMap>* fields = nullptr;
  const DataDefinition* element = nullptr;
};

const std::optional<std::string>& NoName() {
  static const std::optional<std::string> none;
  return none;
}

// Source: const DataDefinitionPtr*. A null definition appends
// "sorn.data.unset.non.optional.field" (this structure's name) and writes
// nothing; otherwise queues the definition's value into the same slot.
void WriteRequiredDefinition(const void* const& source, DataValuePtr* const& destination,
                             ValueQueue& queue, Sorn::BaseMessageList& messages) {
  const auto& definition = *static_cast<const DataDefinitionPtr*>(source);
  if (!definition) {
    messages.push_back(Sorn::MakeMessage("sorn.data.unset.non.optional.field", GetStructName()));
    return;
  }
  queue.PushBack(definition.get(), &ToValue, destination);
}

// Source: const DataDefinition* (may be null). An unset optional, or a set
// one whose content is the element's data_definition.
void WriteElement(const void* const& source, DataValuePtr* const& destination, ValueQueue& queue,
                  Sorn::BaseMessageList&) {
  auto optional = OptionalValue::Create();
  *destination = optional;
  if (source != nullptr) {
    DataValuePtr& content = optional->SetValue(nullptr);
    queue.PushBack(source, &ToValue, &content);
  }
}

// Source: const std::optional<DefinitionFieldMap>* (may be null). An unset
// optional, or a set one holding the map of field name to data_definition.
void WriteFields(const void* const& source, DataValuePtr* const& destination, ValueQueue& queue,
                 Sorn::BaseMessageList&) {
  auto optional = OptionalValue::Create();
  *destination = optional;
  const auto* fields = static_cast<const std::optional<DefinitionFieldMap>*>(source);
  if (fields == nullptr || !*fields) {
    return;
  }
  auto list = ListValue::Create(ListValue::kMap);
  optional->SetValue(list);
  for (const auto& [name, definition] : **fields) {
    list->push_back(nullptr);
    NativeToValueAdapter::CompoundHelper<StructValue> entry("map-entry", list->back(), queue);
    queue.PushBack(&name, &NativeToValueAdapter::AdaptString, &entry.CreateField("key"));
    queue.PushBack(&definition, &WriteRequiredDefinition, &entry.CreateField("value"));
  }
}

// Source: const DataDefinition*. The name of its type code, so the classes
// that share a code with another kind report that kind's name.
void WriteTypeNameOf(const void* const& source, DataValuePtr* const& destination, ValueQueue&,
                     Sorn::BaseMessageList&) {
  TypeCodeToValue(static_cast<const DataDefinition*>(source)->GetType(), *destination);
}

// Collects the members that a definition's kind shows.
class DefinitionToEntriesVisitor final : public DefinitionVisitor {
 public:
  explicit DefinitionToEntriesVisitor(NativeToValueAdapter::CompoundHelper<StructValue>& helper)
      : helper_(&helper) {}

  void Visit(const std::shared_ptr<const VoidDefinition>&) override { Write({}); }
  void Visit(const std::shared_ptr<const OpaqueDefinition>&) override { Write({}); }
  // Its required fields are not shown.
  void Visit(const std::shared_ptr<const DynamicStructureDefinition>&) override { Write({}); }
  void Visit(const std::shared_ptr<const AnyErrorDefinitionKind>&) override { Write({}); }
  void Visit(const std::shared_ptr<const IntegerDefinition>&) override { Write({}); }
  void Visit(const std::shared_ptr<const DoubleDefinition>&) override { Write({}); }
  void Visit(const std::shared_ptr<const BooleanDefinition>&) override { Write({}); }
  void Visit(const std::shared_ptr<const BinaryDefinitionKind>&) override { Write({}); }
  void Visit(const std::shared_ptr<const StringDefinition>&) override { Write({}); }
  void Visit(const std::shared_ptr<const SecretDefinitionKind>&) override { Write({}); }
  void Visit(const std::shared_ptr<const ErrorDefinition>& def) override {
    Write({&def->GetName(), &def->GetFields(), nullptr});
  }
  void Visit(const std::shared_ptr<const OptionalDefinition>& def) override {
    Write({nullptr, nullptr, def->GetElementType().get()});
  }
  void Visit(const std::shared_ptr<const ListDefinition>& def) override {
    Write({nullptr, nullptr, def->GetElementType().get()});
  }
  void Visit(const std::shared_ptr<const StructDefinition>& def) override {
    Write({&def->GetName(), &def->GetFields(), nullptr});
  }
  void Visit(const std::shared_ptr<const StructRefDefinition>& def) override {
    Write({&def->GetName(), nullptr, nullptr});
  }
  void Visit(const std::shared_ptr<const IsOneOfDefinition>&) override { Write({}); }
  void Visit(const std::shared_ptr<const UnionCaseDefinition>& def) override {
    Write({nullptr, nullptr, def->GetElementType().get()});
  }

 private:
  void Write(const Members& members) {
    helper_->AddField("name", members.name != nullptr ? *members.name : NoName());
    ValueQueue& queue = helper_->GetQueue();
    queue.PushBack(members.element, &WriteElement, &helper_->CreateField("element_definition"));
    queue.PushBack(members.fields, &WriteFields, &helper_->CreateField("fields"));
  }

  NativeToValueAdapter::CompoundHelper<StructValue>* helper_;
};

}  // namespace

const std::string& GetStructName() { return Binding::Id<Record>(); }

NativeToDefinitionAdapter::BuilderFunction GetDefinitionBuilder() {
  return &Binding::BuildDefinition<Record>;
}

NativeToValueAdapter::EntryFunction GetToValue() { return &ToValue; }

void ToValue(const void* const& source, DataValuePtr* const& destination, ValueQueue& queue,
             Sorn::BaseMessageList&) {
  const auto& definition = *static_cast<const DataDefinition*>(source);
  NativeToValueAdapter::CompoundHelper<StructValue> helper(GetStructName(), *destination, queue);
  DefinitionToEntriesVisitor visitor(helper);
  definition.Accept(visitor);
  queue.PushBack(&definition, &WriteTypeNameOf, &helper.CreateField("type"));
}

bool DefinitionToValue(const DataDefinitionPtr& definition, DataValuePtr& out,
                       Sorn::BaseMessageList& messages) {
  return NativeToValueAdapter::Adapt({}, out, &definition, messages, &WriteRequiredDefinition);
}

}  // namespace Sorn::Data::DefinitionToValueHelper
