// Debug text of data definitions. Like the value text it keeps its own stack
// of pending pieces, so a definition nested to any depth prints on a small
// native stack (validation messages print whole definitions).

#include <string>
#include <variant>
#include <vector>

#include "sorn/core/DataDefinition.h"

namespace Sorn::Data {

namespace {

// Visiting a definition either appends its text at once or schedules pieces; no Visit calls Accept
// on a child. Only the loop in Write does that, which keeps the native stack flat however deep the
// definition is.
class TextWriter final : public DefinitionVisitor {
 public:
  // For an optional list of strings, the first Accept leaves "OPTIONAL<", the list and ">"
  // pending. The loop prints the opening, then visits the list, whose "LIST[", element and "]" go
  // on top of the waiting ">". The result is "OPTIONAL<LIST[STRING]>".
  std::string Write(const DataDefinition& root) {
    root.Accept(*this);
    while (!pending_.empty()) {
      Piece piece = std::move(pending_.back());
      pending_.pop_back();
      if (const auto* literal = std::get_if<const char*>(&piece)) {
        out_ += *literal;
      } else if (const auto* text = std::get_if<const std::string*>(&piece)) {
        out_ += **text;
      } else if (const DataDefinition* def = std::get<const DataDefinition*>(piece)) {
        def->Accept(*this);
      } else {
        // Reached when an element or field definition is null, so an incomplete definition can
        // still be printed.
        out_ += "<unset>";
      }
    }
    // out_ is a member, so without the move it would be copied. The writer is spent afterwards;
    // DefinitionText makes a new one for each call.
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
  // The predicate has no text form, so the restriction does not show.
  void Visit(const std::shared_ptr<const IsOneOfDefinition>&) override { out_ += "STRING"; }
  // Unlike an optional definition, a union case prints without its element.
  void Visit(const std::shared_ptr<const UnionCaseDefinition>&) override { out_ += "OPTIONAL"; }
  // The reference is not followed, so a structure that refers to itself through one still gives
  // finite text.
  void Visit(const std::shared_ptr<const StructRefDefinition>&) override { out_ += "StructRefDefinition"; }

  void Visit(const std::shared_ptr<const OptionalDefinition>& def) override {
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
  // Pieces point into the definition being printed, which the caller holds.
  using Piece = std::variant<const char*, const std::string*, const DataDefinition*>;
  using Pieces = std::vector<Piece>;

  // A structure "a" with one integer field "x" prints as "{sd{ a : { x : INTEGER, } }} ", with the
  // comma after the last field and the closing space included. The pieces keep the addresses of
  // the names after this call returns, so both arguments must refer to the definition's own
  // members and not to temporaries.
  void WriteCompound(const char* opening, const std::optional<std::string>& name,
                     const std::optional<DefinitionFieldMap>& fields) {
    Pieces pieces{opening};
    if (name) {
      pieces.emplace_back(&*name);
    } else {
      pieces.emplace_back("<noname>");
    }
    pieces.emplace_back(" : { ");
    // Absent fields print the same as an empty map.
    if (fields) {
      for (const auto& [fieldName, def] : *fields) {
        pieces.emplace_back(&fieldName);
        pieces.emplace_back(" : ");
        pieces.emplace_back(def.get());
        pieces.emplace_back(", ");
      }
    }
    pieces.emplace_back("} }} ");
    Schedule(std::move(pieces));
  }

  // Pieces run in the given order: the stack takes them from the back.
  void Schedule(Pieces&& pieces) {
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) pending_.push_back(*it);
  }

  std::string out_;
  // The last entry is the next to print.
  std::vector<Piece> pending_;
};

}  // namespace

std::string DefinitionText(const DataDefinition& def) { return TextWriter().Write(def); }

}  // namespace Sorn::Data
