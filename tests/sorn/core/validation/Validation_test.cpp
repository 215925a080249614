/*
 * Checks data values against definitions, strictly or loosely, and compares the messages this
 * appends by id, arguments and order. Small builders make the definitions and values, a Case joins
 * them with a mode and the messages expected, and Check runs it. The order of messages is part of
 * what is tested: list elements and declared fields are taken from the last, and nested structures
 * wait on a work stack until the simple fields beside them are done. Separate tests cover what the
 * table does not: null arguments, a structure that refers to itself, the any-error kind and
 * nesting too deep for recursion.
 */
#include "sorn/core/validation/Validation.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sorn/core/validation/Definitions.h"

namespace Sorn::Data {
namespace {

using Testing::Int;
using Testing::Str;

// Definitions.
DataDefinitionPtr Opt(const DataDefinitionPtr& element) {
  return OptionalDefinition::Create(element);
}
DataDefinitionPtr List(const DataDefinitionPtr& element) { return ListDefinition::Create(element); }
DataDefinitionPtr Struct(const std::string& name, const DefinitionFieldMap& fields) {
  return StructDefinition::Create(name, fields);
}
DataDefinitionPtr Err(const std::string& name, const DefinitionFieldMap& fields) {
  return ErrorDefinition::Create(name, fields);
}
DataDefinitionPtr Dynamic(const DefinitionFieldMap& required) {
  return DynamicStructureDefinition::Create(required);
}
// The allowed texts are moved into the closure, so the definition owns them and does not depend on
// the caller's vector.
DataDefinitionPtr OneOf(std::vector<std::string> allowed) {
  return IsOneOfDefinition::Create([allowed = std::move(allowed)](const std::string& text) {
    return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
  });
}
// A union case of string whose field is required when the tag reads "A",
// not allowed for any other text.
DataDefinitionPtr CaseOfA(const std::string& tagField) {
  // Str() defines the content of the case, while tagField names the sibling field whose text is
  // handed to the function. The definition therefore means something only inside a structure; on
  // its own it behaves as an optional, as the last row of the table shows.
  return UnionCaseDefinition::Create(Str(), tagField, [](const std::string& tag) {
    return tag == "A" ? CaseRequired : CaseNotAllowed;
  });
}

// Values.
DataValuePtr S(const std::string& text) { return StringValue::Create(text); }
DataValuePtr I(std::int64_t v) { return IntegerValue::Create(v); }
// An optional that is there but holds nothing, which is not the same as leaving the field out:
// with tag "A" an unset payload is reported, an absent one is not.
DataValuePtr Unset() { return OptionalValue::Create(); }
DataValuePtr Set(const DataValuePtr& v) { return OptionalValue::Create(v); }
// The list takes copies of the pointers, so the elements are shared with whoever else holds them,
// as the deep nesting test relies on when it wraps one list in the next.
DataValuePtr ListOf(const std::vector<DataValuePtr>& elements) {
  auto list = ListValue::Create(ListValue::kList);
  list->insert(list->end(), elements.begin(), elements.end());
  return list;
}
// Takes the concrete type because SetField is called on it before the value goes out as a
// DataValuePtr; that lets structures and errors share one loop. A null field is stored as given,
// which the test for null fields uses.
template <typename Compound>
DataValuePtr Fill(std::shared_ptr<Compound> value,
                  const std::vector<std::pair<std::string, DataValuePtr>>& fields) {
  for (const auto& [name, field] : fields) {
    value->SetField(name, field);
  }
  return value;
}
DataValuePtr SV(const std::string& name,
                const std::vector<std::pair<std::string, DataValuePtr>>& fields) {
  return Fill(StructValue::Create(name), fields);
}
DataValuePtr EV(const std::string& name,
                const std::vector<std::pair<std::string, DataValuePtr>>& fields) {
  return Fill(ErrorValue::Create(name), fields);
}

// Chooses the function that Check calls. Both report wrong kinds and missing fields; the strict
// one can also report a set field that a structure does not declare.
enum class Mode { kStrict, kLoose };

// Arguments are compared as whole texts, including the spaces and trailing commas that ToString
// writes, so a change to that format shows up here as failing rows.
struct Expected {
  std::string id;
  std::vector<std::string> args;
};

// One row of a table. An empty messages list means that the value must pass; there is no separate
// flag for it.
struct Case {
  const char* what;
  DataDefinitionPtr definition;
  DataValuePtr value;
  Mode mode;
  std::vector<Expected> messages;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  BaseMessageList messages;
  const bool ok = c.mode == Mode::kStrict ? ValidateStrict(c.definition, c.value, messages)
                                          : ValidateLoose(c.definition, c.value, messages);
  // The return value and the messages have to agree. This holds for non-null arguments; with a
  // null definition or value validation can fail without a message, so those calls are tested
  // apart from Check.
  EXPECT_EQ(ok, c.messages.empty());
  // This must be an ASSERT: the loop below runs over the actual messages and indexes the expected
  // ones with the same i, so an extra message would read past the end of c.messages.
  ASSERT_EQ(messages.size(), c.messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].id, c.messages[i].id) << "message " << i;
    EXPECT_EQ(messages[i].args, c.messages[i].args) << "message " << i;
  }
}

// Arguments: what the definition wanted, then what was found. Simple kinds give the value's own
// text, such as INTEGER and x, but a dynamic structure names the kind of the value, as in
// STRUCTURE and STRING.
constexpr const char* kMismatch = "sorn.data.type.mismatch";
// Arguments: the field's name, then the definition and the value it was looked for in. When a
// union case misses its tag, the last two describe the case field instead, as in OPTIONAL and
// "Optional< p>".
constexpr const char* kMissing = "sorn.data.compound.field.missing";
// Arguments as for a missing field. One message is given per structure, for the first undeclared
// field by name that holds something: with a, b and c all undeclared, a alone is named.
constexpr const char* kExtra = "sorn.data.compound.field.extra";

// Rows with several messages fix the order of the walk. For the list 1, "b", 3 checked as strings,
// 3 is reported before 1. In a structure whose field a is a nested structure and whose field b is
// simple, the mismatch in b comes first, because the check of a is queued until the fields around
// it are done.
TEST(ValidationTest, Table) {
  // Two declared fields, x required and label optional, and the strict rows turn on that number. A
  // value with x and a set z also has two fields and passes, although z is undeclared. With x, z
  // and an unset y there are three, and z is reported. An unset optional is never named as extra,
  // so x, label and an unset z pass.
  const auto point = Struct("p", {{"x", Int()}, {"label", Opt(Str())}});
  const std::string pointText = point->ToString();
  const auto failure = Err("e", {{"code", Int()}});
  const auto tagged = Struct("u", {{"kind", Str()}, {"payload", CaseOfA("kind")}});
  // Differs from tagged just in the optional tag. This allows a tag that is present but unset, the
  // one state that leads to the notag message, and then only if the payload is set.
  const auto optTagged = Struct("u", {{"kind", Opt(Str())}, {"payload", CaseOfA("kind")}});

  // A wrong kind in a simple field does not stop the walk: with b holding "q", the queued check of
  // a still reports its inner 1. Add an undeclared z to the same value and the structure itself
  // fails, its queued checks are dropped, and the inner 1 goes unreported. In the expected texts
  // the fields stand in name order, whatever order SV was given: x, w, label is printed as label,
  // w, x.
  const std::vector<Case> cases = {
      // Simple kinds.
      {"string for integer", Int(), S("x"), Mode::kStrict, {{kMismatch, {"INTEGER", "x"}}}},
      {"integer for integer", Int(), I(1), Mode::kStrict, {}},
      {"secret for string",
       Str(),
       SecretValue::Create("pw"),
       Mode::kStrict,
       {{kMismatch, {"STRING", "<secret>"}}}},
      {"void for void", VoidDefinition::Create(), VoidValue::Create(), Mode::kStrict, {}},
      {"void for integer",
       Int(),
       VoidValue::Create(),
       Mode::kStrict,
       {{kMismatch, {"INTEGER", "NULL"}}}},
      {"void for optional void",
       Opt(VoidDefinition::Create()),
       VoidValue::Create(),
       Mode::kStrict,
       {}},
      {"double for boolean",
       BooleanDefinition::Create(),
       DoubleValue::Create(1),
       Mode::kLoose,
       {{kMismatch, {"BOOLEAN", "1.000000"}}}},
      {"opaque takes a structure",
       OpaqueDefinition::Create(),
       SV("any", {{"f", I(1)}}),
       Mode::kStrict,
       {}},
      {"opaque takes void", OpaqueDefinition::Create(), VoidValue::Create(), Mode::kStrict, {}},

      // Restricted strings.
      {"allowed text", OneOf({"a", "b"}), S("b"), Mode::kStrict, {}},
      {"text not allowed",
       OneOf({"a", "b"}),
       S("zz"),
       Mode::kStrict,
       {{"sorn.data.value.unknown", {"zz"}}}},
      // A value that is not text reports only the conversion, and the queued
      // check of the nested structure still runs.
      {"integer for restricted string keeps the walk going",
       Struct("r", {{"a", OneOf({"x"})}, {"b", Struct("n", {{"c", Str()}})}}),
       SV("r", {{"a", I(1)}, {"b", SV("n", {{"c", I(2)}})}}),
       Mode::kStrict,
       {{"sorn.data.bad.cast2", {"Long", "String"}}, {kMismatch, {"STRING", "2"}}}},

      // Optionals.
      {"bare string for optional string", Opt(Str()), S("x"), Mode::kStrict, {}},
      {"unset optional", Opt(Str()), Unset(), Mode::kStrict, {}},
      {"set optional of the wrong kind",
       Opt(Str()),
       Set(I(3)),
       Mode::kStrict,
       {{kMismatch, {"STRING", "3"}}}},
      {"optional of optional",
       Opt(Opt(Int())),
       Set(Set(S("7"))),
       Mode::kStrict,
       {{kMismatch, {"INTEGER", "7"}}}},

      // Lists.
      {"list elements, last checked first",
       List(Str()),
       ListOf({I(1), S("b"), I(3)}),
       Mode::kStrict,
       {{kMismatch, {"STRING", "3"}}, {kMismatch, {"STRING", "1"}}}},
      {"empty list", List(Int()), ListOf({}), Mode::kStrict, {}},
      {"list of lists",
       List(List(Int())),
       ListOf({ListOf({I(1)}), ListOf({S("x")})}),
       Mode::kLoose,
       {{kMismatch, {"INTEGER", "x"}}}},
      {"structure for list of structures passes unchecked",
       List(point),
       SV("other", {{"q", S("x")}}),
       Mode::kStrict,
       {}},
      {"structure for list of strings",
       List(Str()),
       SV("s", {}),
       Mode::kStrict,
       {{kMismatch, {"STRING", "{{ s : { } }} "}}}},
      {"string for list", List(Str()), S("x"), Mode::kStrict, {{kMismatch, {"LIST[STRING]", "x"}}}},

      // Structures.
      {"complete structure",
       point,
       SV("p", {{"x", I(1)}, {"label", Set(S("l"))}}),
       Mode::kStrict,
       {}},
      {"missing optional field passes", point, SV("p", {{"x", I(1)}}), Mode::kStrict, {}},
      {"missing required field",
       point,
       SV("p", {{"label", Unset()}}),
       Mode::kStrict,
       {{kMissing, {"x", pointText, "{{ p : { label : Optional< >, } }} "}}}},
      {"list for structure", point, ListOf({}), Mode::kStrict, {{kMismatch, {pointText, "[ ] "}}}},
      {"extra unset optional passes strictly",
       point,
       SV("p", {{"x", I(1)}, {"label", Unset()}, {"z", Unset()}}),
       Mode::kStrict,
       {}},
      {"extra string fails strictly",
       point,
       SV("p", {{"x", I(1)}, {"z", S("v")}, {"y", Unset()}}),
       Mode::kStrict,
       {{kExtra, {"z", pointText, "{{ p : { x : 1, y : Optional< >, z : v, } }} "}}}},
      {"extra string passes loosely",
       point,
       SV("p", {{"x", I(1)}, {"z", S("v")}}),
       Mode::kLoose,
       {}},
      {"undeclared field in place of a missing optional passes",
       point,
       SV("p", {{"x", I(1)}, {"z", S("v")}}),
       Mode::kStrict,
       {}},
      {"missing field and extra field are both reported",
       point,
       SV("p", {{"a", S("1")}, {"b", S("2")}, {"c", S("3")}}),
       Mode::kStrict,
       {{kMissing, {"x", pointText, "{{ p : { a : 1, b : 2, c : 3, } }} "}},
        {kExtra, {"a", pointText, "{{ p : { a : 1, b : 2, c : 3, } }} "}}}},
      {"strict mode reaches nested structures",
       Struct("o", {{"in", point}}),
       SV("o", {{"in", SV("p", {{"x", I(1)}, {"w", I(2)}, {"label", Unset()}})}}),
       Mode::kStrict,
       {{kExtra, {"w", pointText, "{{ p : { label : Optional< >, w : 2, x : 1, } }} "}}}},
      {"simple fields are checked before nested structures",
       Struct("o", {{"a", Struct("n", {{"c", Str()}})}, {"b", Int()}}),
       SV("o", {{"a", SV("n", {{"c", I(1)}})}, {"b", S("q")}}),
       Mode::kStrict,
       {{kMismatch, {"INTEGER", "q"}}, {kMismatch, {"STRING", "1"}}}},
      {"a failure drops the queued checks",
       Struct("o", {{"a", Struct("n", {{"c", Str()}})}, {"b", Int()}}),
       SV("o", {{"a", SV("n", {{"c", I(1)}})}, {"b", S("q")}, {"z", S("x")}}),
       Mode::kStrict,
       {{kMismatch, {"INTEGER", "q"}},
        {kExtra,
         {"z", "{sd{ o : { a : {sd{ n : { c : STRING, } }} , b : INTEGER, } }} ",
          "{{ o : { a : {{ n : { c : 1, } }} , b : q, z : x, } }} "}}}},

      // Errors.
      {"error value", failure, EV("e", {{"code", I(4)}}), Mode::kLoose, {}},
      {"structure value for an error is checked field by field",
       failure,
       SV("e", {}),
       Mode::kLoose,
       {{kMissing, {"code", "{ed{ e : { code : INTEGER, } }} ", "{{ e : { } }} "}}}},
      {"string for an error",
       failure,
       S("x"),
       Mode::kLoose,
       {{kMismatch, {"{ed{ e : { code : INTEGER, } }} ", "x"}}}},

      // Dynamic structures.
      {"any structure for a dynamic structure",
       DynamicStructureDefinition::Create(),
       SV("d", {{"f", I(1)}}),
       Mode::kStrict,
       {}},
      {"error for a dynamic structure",
       DynamicStructureDefinition::Create(),
       EV("e", {}),
       Mode::kStrict,
       {{kMismatch, {"STRUCTURE", "ERROR"}}}},
      {"string for a dynamic structure",
       DynamicStructureDefinition::Create(),
       S(""),
       Mode::kStrict,
       {{kMismatch, {"STRUCTURE", "STRING"}}}},

      {"dynamic structure with its required field",
       Dynamic({{"f", Str()}}),
       SV("d", {{"f", S("x")}, {"g", I(1)}}),
       Mode::kStrict,
       {}},
      {"dynamic structure without its required field",
       Dynamic({{"f", Str()}}),
       SV("d", {{"g", I(1)}}),
       Mode::kStrict,
       {{kMissing, {"f", "DynamicStructureDefinition", "{{ d : { g : 1, } }} "}}}},
      {"dynamic structure field of the wrong kind",
       Dynamic({{"f", Str()}}),
       SV("d", {{"f", I(2)}}),
       Mode::kStrict,
       {{kMismatch, {"STRING", "2"}}}},
      {"no extra-field check below a dynamic structure",
       Dynamic({{"in", point}}),
       SV("d", {{"in", SV("p", {{"x", I(1)}, {"w", I(2)}, {"label", Unset()}})}}),
       Mode::kStrict,
       {}},
      {"union case below a dynamic structure",
       Dynamic({{"kind", Str()}, {"payload", CaseOfA("kind")}}),
       SV("d", {{"kind", S("A")}, {"payload", Unset()}}),
       Mode::kStrict,
       {{"sorn.data.union.invalid.case.state.isnotset", {"_dynS", "kind", "A", "payload"}}}},

      // Union cases.
      {"required case present",
       tagged,
       SV("u", {{"kind", S("A")}, {"payload", Set(S("p"))}}),
       Mode::kStrict,
       {}},
      {"required case unset",
       tagged,
       SV("u", {{"kind", S("A")}, {"payload", Unset()}}),
       Mode::kStrict,
       {{"sorn.data.union.invalid.case.state.isnotset", {"u", "kind", "A", "payload"}}}},
      {"required case absent is not checked",
       tagged,
       SV("u", {{"kind", S("A")}}),
       Mode::kStrict,
       {}},
      {"case not allowed but set",
       tagged,
       SV("u", {{"kind", S("B")}, {"payload", Set(S("p"))}}),
       Mode::kStrict,
       {{"sorn.data.union.invalid.case.state.isset", {"u", "kind", "B", "payload"}}}},
      {"case not allowed, bare value",
       tagged,
       SV("u", {{"kind", S("B")}, {"payload", S("p")}}),
       Mode::kLoose,
       {{"sorn.data.union.invalid.case.state.isset", {"u", "kind", "B", "payload"}}}},
      {"case not allowed and unset",
       tagged,
       SV("u", {{"kind", S("B")}, {"payload", Unset()}}),
       Mode::kStrict,
       {}},
      {"tag set in an optional",
       optTagged,
       SV("u", {{"kind", Set(S("B"))}, {"payload", Set(S("p"))}}),
       Mode::kStrict,
       {{"sorn.data.union.invalid.case.state.isset", {"u", "kind", "B", "payload"}}}},
      {"tag unset, case set",
       optTagged,
       SV("u", {{"kind", Unset()}, {"payload", Set(S("p"))}}),
       Mode::kStrict,
       {{"sorn.data.union.invalid.case.state.notag", {"u", "kind", "payload"}}}},
      {"tag unset, case unset",
       optTagged,
       SV("u", {{"kind", Unset()}, {"payload", Unset()}}),
       Mode::kStrict,
       {}},
      {"tag absent",
       optTagged,
       SV("u", {{"payload", Set(S("p"))}}),
       Mode::kStrict,
       {{kMissing, {"kind", "OPTIONAL", "Optional< p>"}}}},
      {"tag is not text",
       tagged,
       SV("u", {{"kind", I(1)}, {"payload", Set(S("p"))}}),
       Mode::kStrict,
       {{"sorn.data.bad.cast2", {"Long", "String"}}, {kMismatch, {"STRING", "1"}}}},
      {"case content of the wrong kind",
       tagged,
       SV("u", {{"kind", S("A")}, {"payload", Set(I(5))}}),
       Mode::kStrict,
       {{kMismatch, {"STRING", "5"}}}},
      {"union case outside a structure is an optional",
       CaseOfA("kind"),
       Set(S("p")),
       Mode::kStrict,
       {}},
  };
  // The ASSERT in Check returns from Check alone, so a row that fails does not keep the later rows
  // from running.
  for (const auto& c : cases) {
    Check(c);
  }
}

// Declared fields are found among the value's by their names alone, with
// undeclared names before, between and after them, names that begin with
// another, and bytes above 0x7F.
TEST(ValidationTest, FieldsFoundAmongOthersByName) {
  // Each required or optional name here is close to another: ab begins with a, and ba with b. A
  // lookup that stopped comparing at the end of the shorter name would mix them up.
  const auto shape = Struct("s", {{"a", Int()}, {"ab", Opt(Str())}, {"b", Int()}, {"ba", Str()}});
  const std::string text = shape->ToString();
  // Expects a single message even when several fields are missing, since the search ends at the
  // first one it does not find.
  const auto missing = [&](const std::string& name, const DataValuePtr& value) {
    return std::vector<Expected>{{kMissing, {name, text, value->ToString()}}};
  };
  const auto all = SV("s", {{"a", I(1)}, {"ab", Set(S("x"))}, {"b", I(2)}, {"ba", S("y")}});
  // Ten fields around four declared ones, so strict mode looks for extras and names the empty
  // string, which sorts first. std::string orders bytes as unsigned, which puts "b\xc3\xa9" after
  // "ba" and "\xff" last; a comparison by signed char would put "\xff" ahead of "0".
  const auto amid = SV("s", {{"", I(0)},
                             {"0", I(0)},
                             {"a", I(1)},
                             {"aa", I(0)},
                             {"ab", Unset()},
                             {"aba", I(0)},
                             {"b", I(2)},
                             {"b\xc3\xa9", I(0)},
                             {"ba", S("y")},
                             {"\xff", I(0)}});
  // With b gone, aa and ba are the neighbours of the place where it would stand, and neither may
  // be taken for it.
  const auto noB = SV("s", {{"a", I(1)}, {"aa", I(0)}, {"ba", S("y")}, {"bz", I(0)}});
  // Both a and ba are missing, but the search begins at the last declared name, so ba is reported
  // and a is never reached.
  const auto noAnoBa = SV("s", {{"ab", Unset()}, {"b", I(2)}, {"bb", S("y")}});
  // The name is present with a null pointer behind it. That has to count as missing, since there
  // is no value to check against INTEGER.
  const auto nullB = SV("s", {{"a", I(1)}, {"b", nullptr}, {"ba", S("y")}});
  // The byte 0x01 makes names that sort closely behind a and b, where a loose comparison would be
  // most likely to accept them. None of the three required fields is present, and ba, the last, is
  // the one named.
  const auto prefixes = SV("s", {{"", I(1)}, {"a\x01", I(1)}, {"b\x01", I(2)}, {"bb", S("y")}});
  // Two faults in different fields, both reported, because a wrong kind does not end the search:
  // first "2" for b, then 5 inside the optional ab.
  const auto badAb = SV("s", {{"a", I(1)}, {"ab", Set(I(5))}, {"b", S("2")}, {"ba", S("y")}});
  const std::vector<Case> cases = {
      {"all declared", shape, all, Mode::kStrict, {}},
      {"declared amid undeclared, loose", shape, amid, Mode::kLoose, {}},
      {"declared amid undeclared, strict: the first undeclared set one",
       shape,
       amid,
       Mode::kStrict,
       {{kExtra, {"", text, amid->ToString()}}}},
      {"one missing among undeclared", shape, noB, Mode::kLoose, missing("b", noB)},
      // The last declared field is looked at first.
      {"two missing", shape, noAnoBa, Mode::kLoose, missing("ba", noAnoBa)},
      {"a null field is missing", shape, nullB, Mode::kLoose, missing("b", nullB)},
      {"longer names are not the names they begin with", shape, prefixes, Mode::kLoose,
       missing("ba", prefixes)},
      // Fields are checked from the last: both wrong kinds are reported,
      // the later field's first.
      {"wrong kinds",
       shape,
       badAb,
       Mode::kLoose,
       {{kMismatch, {"INTEGER", "2"}}, {kMismatch, {"STRING", "5"}}}},
  };
  for (const auto& c : cases) Check(c);
}

// Null matches null and nothing else. A single null on either side fails and appends no message,
// so an empty list does not prove success; the return value does.
TEST(ValidationTest, MissingDefinitionOrValue) {
  BaseMessageList messages;
  EXPECT_TRUE(ValidateStrict(nullptr, nullptr, messages));
  EXPECT_FALSE(ValidateStrict(nullptr, S("x"), messages));
  EXPECT_FALSE(ValidateStrict(Str(), nullptr, messages));
  EXPECT_TRUE(messages.empty());
}

TEST(ValidationTest, CaseStatesOtherThanRequiredOrNotAllowedAlwaysPass) {
  // The function answers 7, which stands for neither of the two states that have a rule, so the
  // payload may be set or unset under the same tag.
  const auto either =
      UnionCaseDefinition::Create(Str(), "kind", [](const std::string&) { return 7; });
  const auto def = Struct("u", {{"kind", Str()}, {"payload", either}});
  for (const auto& payload : {Set(S("p")), Unset()}) {
    BaseMessageList messages;
    EXPECT_TRUE(ValidateStrict(def, SV("u", {{"kind", S("A")}, {"payload", payload}}), messages));
  }
}

TEST(ValidationTest, SuccessAppendsNothingToAListThatAlreadyHoldsMessages) {
  // Starts with two blank messages to show that success is judged by this call and not by whether
  // the list is empty: the first call returns true with two in it, and the failing one adds a
  // third.
  BaseMessageList messages(2);
  EXPECT_TRUE(ValidateLoose(List(Int()), ListOf({I(1)}), messages));
  EXPECT_FALSE(ValidateLoose(List(Int()), ListOf({S("1")}), messages));
  EXPECT_EQ(messages.size(), 3u);
}

// A structure that holds itself through an optional reference.
std::shared_ptr<const StructDefinition> RecursiveNode() {
  // The reference has to exist before the node that contains it, and the node before it can be the
  // target, so the loop is closed last by SetTarget. Before that call the reference is unresolved
  // and would fail like "gone" in the next test.
  auto ref = StructRefDefinition::Create("n");
  auto node = StructDefinition::Create("n", {{"child", Opt(ref)}, {"v", Int()}});
  ref->SetTarget(node);
  return node;
}

TEST(ValidationTest, StructureReferencesApplyTheTargetsRules) {
  const auto node = RecursiveNode();
  const DataValuePtr good = SV("n", {{"v", I(1)}, {"child", Set(SV("n", {{"v", I(2)}}))}});
  // The wrong v sits one level down, behind the optional and the reference. The message names
  // INTEGER and "two", just as for a field checked directly. The inner nodes have no child, which
  // is allowed because child is optional and is also what ends the chain.
  const DataValuePtr bad = SV("n", {{"v", I(1)}, {"child", Set(SV("n", {{"v", S("two")}}))}});
  Check({"resolved reference", node, good, Mode::kStrict, {}});
  Check({"resolved reference, inner failure",
         node,
         bad,
         Mode::kStrict,
         {{kMismatch, {"INTEGER", "two"}}}});

  // Without its target a reference cannot vouch for anything.
  Check({"unresolved reference",
         StructRefDefinition::Create("gone"),
         SV("gone", {}),
         Mode::kStrict,
         {{kMismatch, {"StructRefDefinition", "{{ gone : { } }} "}}}});
}

TEST(ValidationTest, AnyErrorKindChecksItsRequiredFieldsLoosely) {
  // The kind has no definition class, so its slot is driven directly.
  auto anyError = std::make_shared<AnyErrorDefinitionKind>();
  // These are the fields that must be present. The error's name plays no part: e passes although
  // the kind has no name of its own, which the missing-field message prints as <noname>.
  anyError->fields = DefinitionFieldMap{{"code", Int()}};
  // An undeclared extra field passes even though the visitor below is the StrictMatch one. A plain
  // structure with the right fields is accepted as an error too, while a string is refused by
  // kind.
  const std::vector<std::pair<DataValuePtr, std::vector<Expected>>> cases = {
      {EV("e", {{"code", I(1)}, {"extra", S("x")}}), {}},
      {SV("e", {{"code", I(1)}}), {}},
      {EV("e", {{"code", S("1")}}), {{kMismatch, {"INTEGER", "1"}}}},
      {EV("e", {}),
       {{kMissing,
         {"code", "{ed{ <noname> : { code : INTEGER, } }} ", "Error:\n   e\nNo messages!\n"}}}},
      {S("x"), {{kMismatch, {"ERROR", "STRING"}}}},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value->ToString());
    BaseMessageList messages;
    DataValidatorHelper::WorkStack stack;
    // The entry takes a raw pointer to the value, so the value must outlive the run; cases keeps
    // it alive here.
    DataValidatorHelper::DefinitionToEntriesVisitor<StrictMatch> validator(
        {value.get(), nullptr, {}, {}}, stack, messages);
    validator.Visit(std::shared_ptr<const AnyErrorDefinitionKind>(anyError));
    // Checks that Visit put on the stack have not run yet, so the messages are complete only after
    // this call.
    stack.Run(messages);
    // Unlike the ASSERT in Check, this one leaves the whole test, and the remaining cases are not
    // run.
    ASSERT_EQ(messages.size(), expected.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].id, expected[i].id);
      EXPECT_EQ(messages[i].args, expected[i].args);
    }
  }
}

// The relation has a direction. Read with the definition's type first and the value's second, it
// agrees with the table: a structure is let through for an error, but an error is refused for a
// structure, and a secret is refused for a string.
TEST(ValidationTest, IsTypeCompatible) {
  EXPECT_TRUE(IsTypeCompatible(kTypeBinary, kTypeString));
  EXPECT_TRUE(IsTypeCompatible(kTypeSecret, kTypeString));
  EXPECT_FALSE(IsTypeCompatible(kTypeString, kTypeSecret));
  EXPECT_TRUE(IsTypeCompatible(kTypeError, kTypeStructure));
  EXPECT_FALSE(IsTypeCompatible(kTypeStructure, kTypeError));
  EXPECT_TRUE(IsTypeCompatible(kTypeList, kTypeStructure));
  EXPECT_TRUE(IsTypeCompatible(kTypeOptional, kTypeVoid));
  EXPECT_FALSE(IsTypeCompatible(kTypeOptional, kTypeUnknown));
  EXPECT_FALSE(IsTypeCompatible(kTypeLong, kTypeDouble));
}

// Nesting far beyond any native stack goes through the work stack.
TEST(ValidationTest, DeepNestingDoesNotRecurse) {
  constexpr int kDepth = 100000;
  const auto node = RecursiveNode();
  // The one wrong value is put at the very bottom, so it is reported only if the walk gets through
  // all the levels above it.
  DataValuePtr leaf = SV("n", {{"v", S("bottom")}});
  DataValuePtr value = leaf;
  // Builds from the inside out, each round wrapping the value so far in a new node. One recursive
  // definition serves every level, so only the value is deep here.
  for (int i = 0; i < kDepth; ++i) {
    value = SV("n", {{"v", I(i)}, {"child", Set(value)}});
  }
  BaseMessageList messages;
  EXPECT_FALSE(ValidateStrict(node, value, messages));
  // Exactly one message also shows that none of the 100000 nodes above the leaf was found at
  // fault.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].args, (std::vector<std::string>{"INTEGER", "bottom"}));

  DataValuePtr lists = ListOf({I(1)});
  DataDefinitionPtr listDef = List(Int());
  // Lists have no reference to themselves, so the definition must grow in step with the value.
  // Both end up as 100001 lists around an integer, and the definition is walked to the same depth
  // as the value.
  for (int i = 0; i < kDepth; ++i) {
    lists = ListOf({lists});
    listDef = List(listDef);
  }
  messages.clear();
  EXPECT_TRUE(ValidateLoose(listDef, lists, messages));
}

}  // namespace
}  // namespace Sorn::Data
