// Debug text of data definitions. Like the value text it keeps its own stack
// of pending pieces, so a definition nested to any depth prints on a small
// native stack (validation messages print whole definitions).

#include <string>
#include <vector>

#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/detail/TreeWalk.h"

namespace Sorn::Data {

namespace {

// A leaf kind appends its fixed word to out_ at once; a kind with parts schedules text and child
// pointers, and each child comes back through Accept into a Visit here. A list of optional
// integers ends as LIST[OPTIONAL<INTEGER>].
class DefinitionWriter final : public DefinitionVisitor {
 public:
  std::string Write(const DataDefinition& root) {
    pieces_.Write(root, out_, [this](const DataDefinition& def) { def.Accept(*this); });
    // out_ is a member, so a plain return would copy it; the move leaves the writer spent, good
    // for one Write.
    return std::move(out_);
  }

  // An opaque definition reads like a void one.
  void Visit(const std::shared_ptr<const VoidDefinition>&) override { out_ += "VOID"; }
  void Visit(const std::shared_ptr<const OpaqueDefinition>&) override { out_ += "VOID"; }
  void Visit(const std::shared_ptr<const DynamicStructureDefinition>&) override {
    out_ += "DynamicStructureDefinition";
  }
  void Visit(const std::shared_ptr<const AnyErrorDefinitionKind>&) override { out_ += "ANY_ERROR"; }
  void Visit(const std::shared_ptr<const IntegerDefinition>&) override { out_ += "INTEGER"; }
  void Visit(const std::shared_ptr<const DoubleDefinition>&) override { out_ += "DOUBLE"; }
  void Visit(const std::shared_ptr<const BooleanDefinition>&) override { out_ += "BOOLEAN"; }
  void Visit(const std::shared_ptr<const BinaryDefinitionKind>&) override { out_ += "BINARY"; }
  void Visit(const std::shared_ptr<const StringDefinition>&) override { out_ += "STRING"; }
  void Visit(const std::shared_ptr<const SecretDefinitionKind>&) override { out_ += "SECRET"; }
  // Same word as a StringDefinition, so the text cannot tell the two apart.
  void Visit(const std::shared_ptr<const IsOneOfDefinition>&) override { out_ += "STRING"; }
  void Visit(const std::shared_ptr<const UnionCaseDefinition>&) override { out_ += "OPTIONAL"; }
  // Prints a fixed word and reads nothing from the definition.
  void Visit(const std::shared_ptr<const StructRefDefinition>&) override {
    out_ += "StructRefDefinition";
  }

  void Visit(const std::shared_ptr<const OptionalDefinition>& def) override {
    // The closing bracket has to wait for the element's text, so all three pieces are scheduled
    // together instead of being appended to out_ here.
    Schedule({"OPTIONAL<", def->GetElementType().get(), ">"});
  }
  void Visit(const std::shared_ptr<const ListDefinition>& def) override {
    Schedule({"LIST[", def->GetElementType().get(), "]"});
  }
  void Visit(const std::shared_ptr<const StructDefinition>& def) override {
    WriteCompound("{sd{ ", def->GetName(), def->GetFields());
  }
  void Visit(const std::shared_ptr<const ErrorDefinition>& def) override {
    WriteCompound("{ed{ ", def->GetName(), def->GetFields());
  }

 private:
  using Pieces = TextPieces<DataDefinition>::Pieces;

  // A structure named a with one integer field x gives "{sd{ a : { x : INTEGER, } }} "; the
  // separator follows the last field too.
  void WriteCompound(const char* opening, const std::optional<std::string>& name,
                     const std::optional<DefinitionFieldMap>& fields) {
    Pieces pieces{opening};
    if (name) {
      pieces.emplace_back(*name);
    } else {
      pieces.emplace_back("<noname>");
    }
    pieces.emplace_back(" : { ");
    // An absent field map and an empty one print alike, with nothing between the inner braces.
    if (fields) {
      for (const auto& [fieldName, def] : *fields) {
        pieces.emplace_back(fieldName);
        pieces.emplace_back(" : ");
        pieces.emplace_back(def.get());
        pieces.emplace_back(", ");
      }
    }
    pieces.emplace_back("} }} ");
    Schedule(std::move(pieces));
  }

  void Schedule(Pieces&& pieces) { pieces_.Schedule(std::move(pieces)); }

  std::string out_;
  TextPieces<DataDefinition> pieces_;
};

}  // namespace

// Each call makes a fresh writer, so calls share no state.
std::string DefinitionText(const DataDefinition& def) { return DefinitionWriter().Write(def); }

}  // namespace Sorn::Data
