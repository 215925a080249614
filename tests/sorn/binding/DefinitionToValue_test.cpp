/*
 * Writes definitions as data_definition values with DefinitionToValue and checks that this
 * self-description is right, including the definition of data_definition itself. Describe folds
 * such a value into a short text, which lets a table of cases compare one string for each kind of
 * definition. The later tests build the structure's own definition with
 * NativeToDefinitionAdapter::Adapt and validate written values against it. Cyclic and
 * 100,000-level definitions check that references end the output and that depth does not use up
 * the stack.
 */
#include "sorn/binding/DefinitionToValue.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/validation/Validation.h"
#include "tests/sorn/core/validation/Definitions.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace Sorn::Data::DefinitionToValueCases {
namespace {

using Testing::Str;

using DefinitionToValueHelper::DefinitionToValue;
using DefinitionToValueHelper::GetStructName;

// An integer definition is written with the type text LONG, hence the name.
DataDefinitionPtr Long() { return IntegerDefinition::Create(); }

DataValuePtr Field(const DataValuePtr& value, const std::string& name) {
  BaseMessageList messages;
  DataValuePtr field;
  EXPECT_TRUE(static_cast<const CompoundValue&>(*value).GetField(name, field, messages)) << name;
  return field;
}

// A compact reading of a data_definition value, checking its shape on the
// way: TYPE, then "'name'" when set, "(element)" when set and
// "{key:value,...}" when the fields are set.
std::string Describe(const DataValuePtr& value) {
  EXPECT_EQ(value->GetType(), kTypeStructure);
  EXPECT_EQ(static_cast<const CompoundValue&>(*value).GetName(), GetStructName());
  // The four are type, name, element_definition and fields. The last three are optional, and when
  // they do not apply they are present but unset, not left out.
  EXPECT_EQ(static_cast<const CompoundValue&>(*value).GetFields().size(), 4u);
  std::string out = Field(value, "type")->ToString();
  const auto& name = static_cast<const OptionalValue&>(*Field(value, "name"));
  if (name.IsSet()) {
    out += "'" + name.GetValue()->ToString() + "'";
  }
  const auto& element = static_cast<const OptionalValue&>(*Field(value, "element_definition"));
  if (element.IsSet()) {
    // Recurses once for each level, which suits the small definitions here; the deep test walks
    // its value in a loop instead.
    out += "(" + Describe(element.GetValue()) + ")";
  }
  const auto& fields = static_cast<const OptionalValue&>(*Field(value, "fields"));
  // Set but empty prints as {} and unset prints nothing, which keeps an empty structure apart from
  // a partial one without fields.
  if (fields.IsSet()) {
    const auto& list = static_cast<const ListValue&>(*fields.GetValue());
    EXPECT_EQ(list.GetKind(), ListValue::kMap);
    out += "{";
    for (const auto& entry : list) {
      EXPECT_EQ(static_cast<const CompoundValue&>(*entry).GetName(), "map-entry");
      out += Field(entry, "key")->ToString() + ":" + Describe(Field(entry, "value")) + ",";
    }
    out += "}";
  }
  return out;
}

std::string DescribeDefinition(const DataDefinitionPtr& definition) {
  DataValuePtr value;
  BaseMessageList messages;
  EXPECT_TRUE(DefinitionToValue(definition, value, messages));
  EXPECT_TRUE(messages.empty());
  // A conversion that yields no value gives a text no case expects, so the comparison fails
  // instead of a null pointer being read.
  return value ? Describe(value) : std::string("<null>");
}

TEST(DefinitionToValueTest, EachKind) {
  auto ref = StructRefDefinition::Create("t");
  // Several kinds lose detail on the way: a one-of string becomes a plain STRING, the fields given
  // to a dynamic structure are not written, and a union case turns into an OPTIONAL without its
  // tag. Fields are listed by name, so b and a come out as a and b.
  const std::vector<std::pair<DataDefinitionPtr, std::string>> cases = {
      {Str(), "STRING"},
      {IsOneOfDefinition::Create([](const std::string&) { return true; }), "STRING"},
      {Long(), "LONG"},
      {DoubleDefinition::Create(), "DOUBLE"},
      {BooleanDefinition::Create(), "BOOLEAN"},
      {VoidDefinition::Create(), "VOID"},
      {OpaqueDefinition::Create(), "OPAQUE"},
      {DynamicStructureDefinition::Create(), "DYNAMIC_STRUCTURE"},
      {DynamicStructureDefinition::Create({{"f", Str()}}), "DYNAMIC_STRUCTURE"},
      {StructDefinition::Create("s", {{"b", Long()}, {"a", Str()}}),
       "STRUCTURE's'{a:STRING,b:LONG,}"},
      {StructDefinition::Create("empty", {}), "STRUCTURE'empty'{}"},
      {StructDefinition::CreatePartial(std::nullopt, std::nullopt), "STRUCTURE"},
      {ErrorDefinition::Create("com.e.x", {{"m", OptionalDefinition::Create(Str())}}),
       "ERROR'com.e.x'{m:OPTIONAL(STRING),}"},
      {ListDefinition::Create(OptionalDefinition::Create(ref)), "LIST(OPTIONAL(STRUCTURE_REF't'))"},
      {UnionCaseDefinition::Create(Long(), "tag", [](const std::string&) { return 1; }),
       "OPTIONAL(LONG)"},
  };
  for (const auto& [definition, expected] : cases) {
    EXPECT_EQ(DescribeDefinition(definition), expected) << definition->ToString();
  }
}

TEST(DefinitionToValueTest, ReferencesAreNotFollowed) {
  // The reference has to exist before the structure that uses it, so its target can be set just
  // after both are made.
  auto ref = StructRefDefinition::Create("n");
  auto node = StructDefinition::Create("n", {{"children", ListDefinition::Create(ref)}});
  ref->SetTarget(node);
  // The cycle ends at STRUCTURE_REF with the name of the target; following the target would print
  // n inside n without end.
  EXPECT_EQ(DescribeDefinition(node), "STRUCTURE'n'{children:LIST(STRUCTURE_REF'n'),}");
}

TEST(DefinitionToValueTest, NullFieldDefinitionIsReported) {
  DataValuePtr value;
  BaseMessageList messages;
  EXPECT_FALSE(DefinitionToValue(StructDefinition::Create("s", {{"a", nullptr}}), value, messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.data.unset.non.optional.field");
  // The argument names the data_definition structure that could not be filled, not the field a or
  // the structure s that holds it.
  EXPECT_EQ(messages[0].args, std::vector<std::string>{GetStructName()});
  ASSERT_NE(value, nullptr);  // the structure exists even though a field failed

  // Cleared so that the next count covers the null root alone, which also reports one message.
  messages.clear();
  EXPECT_FALSE(DefinitionToValue(nullptr, value, messages));
  EXPECT_EQ(messages.size(), 1u);
}

// A root that needs the data_definition structure twice.
void BuildPair(DataDefinitionPtr& destination, NativeToDefinitionAdapter::WorkQueue& queue) {
  using namespace NativeToDefinitionAdapter;
  // The pair is put together as queued steps: MakeStruct is to produce the structure at
  // destination, and two RunBuilder steps write their definitions into the slots of its field map.
  SrcType pair;
  pair.fields = std::make_shared<DefinitionFieldMap>();
  pair.structName = "pair";
  pair.builder = &BuildPair;
  // Bound before pair is moved into the queue. The map is held by a shared pointer, so the move
  // hands over the pointer while the map stays where it is.
  DefinitionFieldMap& fields = *pair.fields;
  queue.PushBack(std::move(pair), &MakeStruct, &destination);
  SrcType build;
  build.builder = DefinitionToValueHelper::GetDefinitionBuilder();
  queue.PushBack(build, &RunBuilder, &fields["first"]);
  queue.PushBack(build, &RunBuilder, &fields["second"]);
}

TEST(DefinitionToValueTest, OwnDefinitionIsBuiltOnceAndRefersToItself) {
  BaseMessageList messages;
  const DataDefinitionPtr pair = NativeToDefinitionAdapter::Adapt(&BuildPair, messages);
  ASSERT_NE(pair, nullptr);
  const auto& pairFields = *static_cast<const StructDefinition&>(*pair).GetFields();
  const DataDefinitionPtr self = pairFields.at("first");
  // Pointer equality: the second request for the same builder has to give the definition already
  // built, not a copy.
  EXPECT_EQ(pairFields.at("second"), self);

  const auto* structure = dynamic_cast<const StructDefinition*>(self.get());
  ASSERT_NE(structure, nullptr);
  EXPECT_EQ(structure->GetName(), GetStructName());
  // The inner uses print as StructRefDefinition without their content, which is what keeps this
  // text finite.
  EXPECT_EQ(
      self->ToString(),
      "{sd{ com.morvex.sorn.std.introspection.operation.data_definition : { element_definition : "
      "OPTIONAL<StructRefDefinition>, fields : OPTIONAL<LIST[{sd{ map-entry : { key : STRING, "
      "value : "
      "StructRefDefinition, } }} ]>, name : OPTIONAL<STRING>, type : STRING, } }} ");

  const auto& fields = *structure->GetFields();
  // There are two ways back to the structure, through element_definition and through the value of
  // a fields entry. Each must be a reference whose target is the outer object itself.
  const auto& elementRef = static_cast<const StructRefDefinition&>(
      *static_cast<const OptionalDefinition&>(*fields.at("element_definition")).GetElementType());
  EXPECT_EQ(elementRef.GetTarget(), self);
  const auto& list = static_cast<const ListDefinition&>(
      *static_cast<const OptionalDefinition&>(*fields.at("fields")).GetElementType());
  const auto& entry = static_cast<const StructDefinition&>(*list.GetElementType());
  const auto& valueRef = static_cast<const StructRefDefinition&>(*entry.GetFields()->at("value"));
  EXPECT_EQ(valueRef.GetTarget(), self);
}

TEST(DefinitionToValueTest, ValuesValidateAgainstTheirOwnDefinition) {
  BaseMessageList messages;
  const DataDefinitionPtr self =
      NativeToDefinitionAdapter::Adapt(DefinitionToValueHelper::GetDefinitionBuilder(), messages);
  auto ref = StructRefDefinition::Create("n");
  // Puts a list, a reference, an error and an integer under one structure, so that validation
  // meets nested elements as well as nested fields.
  auto node = StructDefinition::Create("n", {{"children", ListDefinition::Create(ref)},
                                             {"e", ErrorDefinition::Create("x", {{"c", Long()}})}});
  ref->SetTarget(node);
  DataValuePtr value;
  ASSERT_TRUE(DefinitionToValue(node, value, messages));
  EXPECT_TRUE(ValidateStrict(self, value, messages));
  EXPECT_TRUE(messages.empty());
}

// Nesting far beyond any native stack goes through the work queues, when the
// value is written and when it is validated.
TEST(DefinitionToValueTest, DeepDefinitionsDoNotRecurse) {
  constexpr int kDepth = 100000;
  DataDefinitionPtr definition = Long();
  for (int i = 0; i < kDepth; ++i) {
    // Lists and optionals alternate, starting with a list around LONG. The last step, 99,999, is
    // odd, so the outermost definition is an optional.
    definition = i % 2 == 0 ? DataDefinitionPtr(ListDefinition::Create(definition))
                            : DataDefinitionPtr(OptionalDefinition::Create(definition));
  }
  DataValuePtr value;
  BaseMessageList messages;
  ASSERT_TRUE(DefinitionToValue(definition, value, messages));

  int depth = 0;
  DataValuePtr level = value;
  // Each wrapper has element_definition set and LONG has it unset, so the loop stops at the
  // innermost definition after counting 100,000 wrappers.
  for (;;) {
    const auto& element = static_cast<const OptionalValue&>(*Field(level, "element_definition"));
    if (!element.IsSet()) {
      break;
    }
    level = element.GetValue();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(Field(level, "type")->ToString(), "LONG");

  const DataDefinitionPtr self =
      NativeToDefinitionAdapter::Adapt(DefinitionToValueHelper::GetDefinitionBuilder(), messages);
  EXPECT_TRUE(ValidateStrict(self, value, messages));
  EXPECT_TRUE(messages.empty());
}

}  // namespace
}  // namespace Sorn::Data::DefinitionToValueCases
