/*
 * Checks the type definitions that describe data: their type codes, printed text, visitor dispatch
 * and ownership. Definitions are built from the inside out through Create functions and held by
 * shared pointers, so a container keeps its element types alive. A structure reference is the
 * exception: it is created first, given its target later, and does not own it, which lets
 * recursive types be released. The last test builds a very deep chain to show that printing and
 * destruction do not depend on stack depth.
 */
#include "sorn/core/data/DataDefinition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorn/core/data/DataValue.h"

namespace Sorn::Data {
namespace {

TEST(DataDefinitionTest, TypeNames) {
  // The position in this list is the type code, so the order matters.
  const std::vector<std::string> names = {"VOID",          "LONG",
                                          "DOUBLE",        "BOOLEAN",
                                          "BINARY",        "STRING",
                                          "ERROR",         "OPTIONAL",
                                          "LIST",          "STRUCTURE",
                                          "OPAQUE",        "SECRET",
                                          "STRUCTURE_REF", "DYNAMIC_STRUCTURE",
                                          "ANY_ERROR",     "INTERNALC",
                                          "_UNKNOWN"};
  // Code 16 is a real entry whose name is also the answer for codes outside the table.
  for (std::int32_t code = 0; code < 17; ++code) {
    EXPECT_EQ(GetTypeName(code), names[static_cast<std::size_t>(code)]) << code;
  }
  // Outside the table: no read past it.
  EXPECT_STREQ(GetTypeName(17), "_UNKNOWN");
  // Codes are signed, so the lower bound needs a check as well; -1 would otherwise read before the
  // table.
  EXPECT_STREQ(GetTypeName(-1), "_UNKNOWN");

  DataValuePtr slot;
  // The slot starts out null and receives a string value holding the type's name, not a value of
  // that type.
  TypeCodeToValue(kTypeStructureRef, slot);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->GetType(), kTypeString);
  EXPECT_EQ(slot->ToString(), "STRUCTURE_REF");
}

TEST(DataDefinitionTest, TextAndTypeOfEachKind) {
  const auto str = StringDefinition::Create();
  const auto optListInt =
      OptionalDefinition::Create(ListDefinition::Create(IntegerDefinition::Create()));
  // Given as b then a, but the structure text below lists a first: fields print in key order,
  // whatever order they were passed in.
  const DefinitionFieldMap fields = {{"b", optListInt}, {"a", str}};

  struct Case {
    DataDefinitionPtr def;
    std::int32_t type;
    std::string text;
  };
  // Type code and text are separate facts: an opaque definition has code 10 but prints VOID, and a
  // one-of prints as a plain STRING. A union case prints OPTIONAL without its element type. Null
  // elements print as <unset>, and a partial structure without fields looks the same as one with
  // none. The blank after the closing braces of structures and errors is part of the text, so it
  // also appears before the comma in nested ones.
  const std::vector<Case> cases = {
      {VoidDefinition::Create(), 0, "VOID"},
      {OpaqueDefinition::Create(), 10, "VOID"},
      {IntegerDefinition::Create(), 1, "INTEGER"},
      {DoubleDefinition::Create(), 2, "DOUBLE"},
      {BooleanDefinition::Create(), 3, "BOOLEAN"},
      {str, 5, "STRING"},
      {IsOneOfDefinition::Create([](const std::string&) { return true; }), 5, "STRING"},
      {UnionCaseDefinition::Create(str, "tag", [](const std::string&) { return 1; }), 7,
       "OPTIONAL"},
      {OptionalDefinition::Create(str), 7, "OPTIONAL<STRING>"},
      {OptionalDefinition::Create(OptionalDefinition::Create(str)), 7,
       "OPTIONAL<OPTIONAL<STRING>>"},
      {ListDefinition::Create(IntegerDefinition::Create()), 8, "LIST[INTEGER]"},
      {ListDefinition::Create(StructRefDefinition::Create("t")), 8, "LIST[StructRefDefinition]"},
      {OptionalDefinition::Create(nullptr), 7, "OPTIONAL<<unset>>"},
      {StructRefDefinition::Create("t"), 12, "StructRefDefinition"},
      {DynamicStructureDefinition::Create(), 13, "DynamicStructureDefinition"},
      {StructDefinition::Create("s", {}), 9, "{sd{ s : { } }} "},
      {StructDefinition::CreatePartial(std::nullopt, fields), 9,
       "{sd{ <noname> : { a : STRING, b : OPTIONAL<LIST[INTEGER]>, } }} "},
      {StructDefinition::CreatePartial(std::nullopt, std::nullopt), 9, "{sd{ <noname> : { } }} "},
      {StructDefinition::Create("s", {{"x", nullptr}}), 9, "{sd{ s : { x : <unset>, } }} "},
      {ErrorDefinition::Create("com.morvex.sorn.std.errors.not_found", {{"data", str}}), 6,
       "{ed{ com.morvex.sorn.std.errors.not_found : { data : STRING, } }} "},
      {StructDefinition::Create("outer", {{"in", StructDefinition::Create("inner", {{"v", str}})}}),
       9, "{sd{ outer : { in : {sd{ inner : { v : STRING, } }} , } }} "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.def->ToString(), c.text);
    EXPECT_EQ(c.def->GetType(), c.type) << c.text;
    // GetSelf has to return a pointer to this very object, not to a copy.
    EXPECT_EQ(c.def->GetSelf(), c.def) << c.text;
  }
}

// Records the slot number (1..17, in visitor order) that Accept reached.
class SlotVisitor final : public DefinitionVisitor {
 public:
  void Visit(const std::shared_ptr<const VoidDefinition>& d) override { Hit(1, d.get()); }
  void Visit(const std::shared_ptr<const OpaqueDefinition>& d) override { Hit(2, d.get()); }
  void Visit(const std::shared_ptr<const DynamicStructureDefinition>& d) override {
    Hit(3, d.get());
  }
  // Slots 4, 8 and 10 record no pointer, and the table in the Accept test has no entry for them.
  void Visit(const std::shared_ptr<const AnyErrorDefinitionKind>&) override { Hit(4, nullptr); }
  void Visit(const std::shared_ptr<const IntegerDefinition>& d) override { Hit(5, d.get()); }
  void Visit(const std::shared_ptr<const DoubleDefinition>& d) override { Hit(6, d.get()); }
  void Visit(const std::shared_ptr<const BooleanDefinition>& d) override { Hit(7, d.get()); }
  void Visit(const std::shared_ptr<const BinaryDefinitionKind>&) override { Hit(8, nullptr); }
  void Visit(const std::shared_ptr<const StringDefinition>& d) override { Hit(9, d.get()); }
  void Visit(const std::shared_ptr<const SecretDefinitionKind>&) override { Hit(10, nullptr); }
  void Visit(const std::shared_ptr<const ErrorDefinition>& d) override { Hit(11, d.get()); }
  void Visit(const std::shared_ptr<const OptionalDefinition>& d) override { Hit(12, d.get()); }
  void Visit(const std::shared_ptr<const ListDefinition>& d) override { Hit(13, d.get()); }
  void Visit(const std::shared_ptr<const StructDefinition>& d) override { Hit(14, d.get()); }
  void Visit(const std::shared_ptr<const StructRefDefinition>& d) override { Hit(15, d.get()); }
  void Visit(const std::shared_ptr<const IsOneOfDefinition>& d) override { Hit(16, d.get()); }
  void Visit(const std::shared_ptr<const UnionCaseDefinition>& d) override { Hit(17, d.get()); }

  // Stays 0 if Accept calls no Visit at all, which no expected slot matches.
  int slot = 0;
  // Used only to compare identity; it does not keep the definition alive.
  const DataDefinition* seen = nullptr;

 private:
  void Hit(int s, const DataDefinition* d) {
    slot = s;
    seen = d;
  }
};

TEST(DataDefinitionTest, AcceptReachesTheSlotOfTheClass) {
  const auto str = StringDefinition::Create();
  // One-of and string share a type code, as do union case and optional, yet each must reach its
  // own slot: 16 rather than 9, and 17 rather than 12. Dispatch therefore cannot rest on the type
  // code.
  const std::vector<std::pair<DataDefinitionPtr, int>> cases = {
      {VoidDefinition::Create(), 1},
      {OpaqueDefinition::Create(), 2},
      {DynamicStructureDefinition::Create(), 3},
      {IntegerDefinition::Create(), 5},
      {DoubleDefinition::Create(), 6},
      {BooleanDefinition::Create(), 7},
      {str, 9},
      {ErrorDefinition::Create("e", {}), 11},
      {OptionalDefinition::Create(str), 12},
      {ListDefinition::Create(str), 13},
      {StructDefinition::Create("s", {}), 14},
      {StructRefDefinition::Create("s"), 15},
      {IsOneOfDefinition::Create([](const std::string&) { return true; }), 16},
      {UnionCaseDefinition::Create(str, "tag", [](const std::string&) { return 0; }), 17},
  };
  for (const auto& [def, slot] : cases) {
    // A fresh visitor for each case keeps the slot of an earlier one from passing as a hit.
    SlotVisitor visitor;
    def->Accept(visitor);
    EXPECT_EQ(visitor.slot, slot) << def->ToString();
    EXPECT_EQ(visitor.seen, def.get());
  }
}

TEST(DataDefinitionTest, MembersAndPredicates) {
  const auto str = StringDefinition::Create();
  const auto oneOf =
      IsOneOfDefinition::Create([](const std::string& s) { return s == "A" || s == "B"; });
  EXPECT_TRUE(oneOf->IsValid("A"));
  EXPECT_FALSE(oneOf->IsValid("C"));
  // Without a predicate no value is valid, and the empty function must not be called, since that
  // would throw.
  EXPECT_FALSE(IsOneOfDefinition::Create(nullptr)->IsValid("A"));

  const auto unionCase = UnionCaseDefinition::Create(str, "kind", [](const std::string& tag) {
    // The 5 is neither named state; it must come back unchanged, which shows that the callback's
    // result is passed on without being checked or mapped.
    return tag == "X" ? CaseRequired : tag == "Y" ? CaseNotAllowed : 5;
  });
  EXPECT_EQ(unionCase->GetTagField(), "kind");
  EXPECT_EQ(unionCase->GetElementType(), str);
  EXPECT_EQ(unionCase->GetCaseState("X"), CaseRequired);
  EXPECT_EQ(unionCase->GetCaseState("Y"), CaseNotAllowed);
  EXPECT_EQ(unionCase->GetCaseState("Z"), 5);

  // The cast is not checked at run time; it holds because this Create makes exactly that class.
  const auto dynamic = std::static_pointer_cast<const DynamicStructureDefinition>(
      DynamicStructureDefinition::Create());
  // Created without fields, it still has a field map, only an empty one, so callers see a present
  // value rather than none.
  ASSERT_TRUE(dynamic->GetFields().has_value());
  EXPECT_TRUE(dynamic->GetFields()->empty());
  const auto required = std::static_pointer_cast<const DynamicStructureDefinition>(
      DynamicStructureDefinition::Create({{"id", str}}));
  EXPECT_EQ(required->GetFields()->at("id"), str);
  // Required fields do not show in the text, unlike those of a structure.
  EXPECT_EQ(required->ToString(), "DynamicStructureDefinition");

  const auto structure = StructDefinition::Create("s", {{"a", str}});
  ASSERT_TRUE(structure->GetName().has_value());
  EXPECT_EQ(*structure->GetName(), "s");
  ASSERT_TRUE(structure->GetFields().has_value());
  EXPECT_EQ(structure->GetFields()->at("a"), str);
}

TEST(DataDefinitionTest, StructRefDoesNotOwnItsTarget) {
  // node { children: LIST[ref node] }: the usual shape of a recursive type.
  const auto ref = StructRefDefinition::Create("node");
  EXPECT_EQ(ref->GetTarget(), nullptr);
  DataDefinitionPtr node =
      StructDefinition::Create("node", {{"children", ListDefinition::Create(ref)}});
  ref->SetTarget(node);
  EXPECT_EQ(ref->GetTarget(), node);
  EXPECT_EQ(*ref->GetName(), "node");
  // The reference prints its class name and does not follow its target; following it would never
  // end, as the target contains the reference.
  EXPECT_EQ(node->ToString(), "{sd{ node : { children : LIST[StructRefDefinition], } }} ");

  // A weak pointer observes the node without keeping it alive.
  const std::weak_ptr<const DataDefinition> watch = node;
  // This drops the last owner. If the reference owned its target, the two would hold each other
  // and the node would never be freed.
  node.reset();
  EXPECT_TRUE(watch.expired());  // no ownership cycle
  // The reference itself is still alive here, and must report a null target rather than a dangling
  // one.
  EXPECT_EQ(ref->GetTarget(), nullptr);
}

TEST(DataDefinitionDeepTest, PrintsAndReleasesAHundredThousandLevels) {
  DataDefinitionPtr def = StringDefinition::Create();
  for (int i = 0; i < 100000; ++i) {
    switch (i % 3) {
      case 0:
        // The new definition takes over the previous one as its element, so in the end def alone
        // holds up the whole chain.
        def = OptionalDefinition::Create(def);
        break;
      case 1:
        def = ListDefinition::Create(def);
        break;
      default:
        def = StructDefinition::Create("n", {{"f", def}});
    }
  }
  const std::string text = def->ToString();
  // The last step is i = 99999, a multiple of 3, so an optional is outermost; 99998 leaves
  // remainder 2, which puts a structure right inside it.
  EXPECT_EQ(text.substr(0, 14), "OPTIONAL<{sd{ ");
  // The string is the innermost definition, so finding it shows that printing went all the way
  // down.
  EXPECT_NE(text.find("STRING"), std::string::npos);
  def.reset();  // would overflow the stack if destruction recursed
}

}  // namespace
}  // namespace Sorn::Data
