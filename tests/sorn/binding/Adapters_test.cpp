/*
 * Turns native shelf items and nodes into data values and back through Sorn::Binding::ToValue and
 * FromValue, and compares the outcome as JSON text, native members or message ids. FullItem
 * supplies the native input, while Tagged and Clean print a value in the two JSON forms and
 * ReadTagged and ReadClean bring such text back as values, which closes the round trip. Other
 * tests look at derived names, at definitions and validation against them, at values outliving
 * their result on another thread, and at a chain of 100,000 nested nodes. Failed conversions are
 * judged by the ids they leave in the message list.
 */
#include "sorn/binding/detail/Adapters.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/common/RapidJson.h"
#include "sorn/core/protocol/JsonApiRequestDeserializer.h"
#include "sorn/core/protocol/ValueToJsonAdapter.h"
#include "sorn/core/validation/Validation.h"
#include "tests/sorn/binding/BindingTestSupport.h"
#include "tests/sorn/binding/ToyBinding.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using Com::Morvex::Toy::Node;
using Com::Morvex::Toy::ShelfSvc;
using Item = ShelfSvc::Item;
using Tag = ShelfSvc::Tag;
using Sorn::BaseMessageList;
using Sorn::Data::DataValuePtr;
using namespace JsonTest;
using BindingTest::Ids;
using BindingTest::Json;

std::shared_ptr<const Tag> MakeTag(const std::string& name) {
  auto tag = Tag::Create();
  tag->name = name;
  return tag;
}

// An item with every member kind set, an unknown enumeration text and an
// undeclared field.
std::shared_ptr<Item> FullItem() {
  auto item = Item::Create();
  item->name = "box";
  item->count = 42;
  item->weight = 0.5;
  item->fragile = true;
  // EXPECT rather than ASSERT, because a fatal gtest check returns void and cannot stand in a
  // function that returns a value.
  EXPECT_TRUE(Sorn::DateTime::Parse("2026-03-01T07:05:09.042Z", item->added));
  // Just the text is set, not the code. PURPLE is no declared color, so after reading back it has
  // code 2 with the text kept beside it.
  item->color.text = "PURPLE";
  item->note = "handle with care";
  item->tags = {MakeTag("a"), MakeTag("b")};
  // Given as w then h, but a map is written in key order, so h comes first in the expected JSON.
  item->sizes = {{"w", 4}, {"h", 3}};
  item->main = MakeTag("m");
  item->spare = MakeTag("s");
  item->extra = Int(7);
  item->any = Sorn::Data::DynamicStructure{Struct("x", {{"a", Int(1)}})};
  // A union case whose tag is color. ToValue writes it next to PURPLE all the same, since matching
  // the case with its tag is left to validation.
  item->red_level = 5;
  // The fields of this structure are merged with the declared ones on writing: legacy lands
  // between fragile and main, and the name given here does not appear in the JSON.
  item->unknownFields = Sorn::Data::StructValue::Create("unknownFields");
  item->unknownFields->SetField("legacy", Str("old"));
  return item;
}

std::string Tagged(const DataValuePtr& v) {
  return Json<Sorn::Protocol::Json::ValueToJsonAdapterHelper>(v);
}
std::string Clean(const DataValuePtr& v) {
  return Json<Sorn::Protocol::Json::DirectValueToJsonAdapterHelper>(v);
}

// The tagged form read back by the request reader.
DataValuePtr ReadTagged(const std::string& json) {
  // The value is pasted in as the operation input of an otherwise minimal request, and the two
  // closing braces end params and the request. The real request reader thus does the parsing, and
  // the visitor keeps the input it was handed.
  const std::string body =
      R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"s",)"
      R"("operationId":"o","ctx":{"appCtx":{"request_id":"1"}},"input":)" +
      json + "}}";
  RecordingVisitor visitor;
  std::shared_ptr<const Sorn::Data::ErrorValue> error;
  Sorn::Protocol::Json::JsonApiRequestDeserializer reader;
  EXPECT_TRUE(reader.Deserialize(std::string_view(body), visitor, error))
      << (error ? error->ToString() : body);
  return visitor.input;
}

// The clean form read as plain JSON: objects become structures, null an
// unset optional (small test values only).
DataValuePtr FromPlain(const rapidjson::Value& json) {
  // Whole numbers also answer IsNumber, so IsInt64 has to be asked first: 42 becomes an integer
  // value and 0.5 falls through to the double.
  if (json.IsNull()) return Unset();
  if (json.IsBool()) return Bool(json.GetBool());
  if (json.IsInt64()) return Int(json.GetInt64());
  if (json.IsNumber()) return Dbl(json.GetDouble());
  if (json.IsString()) return Str(json.GetString());
  if (json.IsArray()) {
    auto list = Sorn::Data::ListValue::Create(0);
    for (const auto& element : json.GetArray()) list->push_back(FromPlain(element));
    return list;
  }
  // Clean JSON carries no structure names, so none can be restored here. A set optional comes back
  // as its bare value for the same reason, and FromValue has to accept both.
  auto structure = Sorn::Data::StructValue::Create("");
  for (const auto& member : json.GetObject()) {
    structure->SetField(member.name.GetString(), FromPlain(member.value));
  }
  return structure;
}
DataValuePtr ReadClean(const std::string& json) {
  Sorn::Json::Document document;
  document.Parse(json.c_str());
  EXPECT_FALSE(document.HasParseError()) << json;
  return FromPlain(document);
}

TEST(BindingNamesTest, DerivedFromTheDeclarations) {
  // The name follows the C++ path: ShelfSvc::Item under Com::Morvex::Toy gives
  // com.morvex.toy.shelf.item, in lower case and without the Svc suffix. Text keeps the C++
  // spelling, with the leading colons.
  EXPECT_EQ(Item::GetStructName(), "com.morvex.toy.shelf.item");
  EXPECT_EQ(Sorn::Binding::Text<Item>(), "::Com::Morvex::Toy::ShelfSvc::Item");
  EXPECT_EQ(Node::GetStructName(), "com.morvex.toy.node");
  // An operation's input has a fixed structure name that says nothing about the method; the C++
  // text is what tells two inputs apart.
  EXPECT_EQ(ShelfSvc::AddMethod::Input::GetStructName(), "operation-input");
  EXPECT_EQ(Sorn::Binding::Text<ShelfSvc::AddMethod::Input>(),
            "::Com::Morvex::Toy::ShelfSvc::AddMethod::Input");
  // The method is named Add here, without the suffix of the AddMethod type that holds its
  // declaration.
  EXPECT_EQ(Sorn::Binding::MethodText(ShelfSvc::AddMethod::kDecl),
            "::Com::Morvex::Toy::ShelfSvc::Add");
  EXPECT_EQ(Sorn::Binding::MethodName(ShelfSvc::AddMethod::kDecl), "add");
  EXPECT_EQ(Sorn::Binding::ServiceId(ShelfSvc::kDecl), "com.morvex.toy.shelf");
  // An underscore goes before each capital but the first. The trailing underscore, which C++ needs
  // to use a keyword such as namespace as a name, falls away.
  EXPECT_EQ(Sorn::Binding::ToSnakeCase("RsrcIdSchemaFilter"), "rsrc_id_schema_filter");
  EXPECT_EQ(Sorn::Binding::ToSnakeCase("Namespace_"), "namespace");
}

// native -> value -> JSON (both forms) -> value -> native -> value: the same
// JSON again, unknown fields and the unknown enumeration text included.
TEST(BindingRoundTripTest, EveryMemberKindThroughBothJsonForms) {
  const auto item = FullItem();
  DataValuePtr value;
  BaseMessageList messages;
  ASSERT_TRUE(Sorn::Binding::ToValue(*item, value, messages)) << messages.size();
  const std::string tagged = Tagged(value);
  // Fields stand in name order and an optional is wrapped in OPTIONAL. The sizes map becomes a
  // list of map-entry structures, and 0.5 is printed as 5.0E-1, so the comparison is exact to the
  // byte.
  EXPECT_EQ(tagged,
            R"({"STRUCTURE":{"com.morvex.toy.shelf.item":{"added":"2026-03-01T07:05:09.042Z",)"
            R"("any":{"OPTIONAL":{"STRUCTURE":{"x":{"a":1}}}},"color":"PURPLE","count":42,)"
            R"("extra":7,"fragile":true,"legacy":"old","main":{"STRUCTURE":)"
            R"({"com.morvex.toy.shelf.tag":{"name":"m"}}},"name":"box",)"
            R"("note":{"OPTIONAL":"handle with care"},"red_level":{"OPTIONAL":5},)"
            R"("sizes":[{"STRUCTURE":{"map-entry":{"key":"h","value":3}}},)"
            R"({"STRUCTURE":{"map-entry":{"key":"w","value":4}}}],"spare":{"OPTIONAL":)"
            R"({"STRUCTURE":{"com.morvex.toy.shelf.tag":{"name":"s"}}}},"tags":[{"STRUCTURE":)"
            R"({"com.morvex.toy.shelf.tag":{"name":"a"}}},{"STRUCTURE":)"
            R"({"com.morvex.toy.shelf.tag":{"name":"b"}}}],"weight":5.0E-1}}})");
  const std::string clean = Clean(value);

  // Both texts are read before the first pass begins. Each pass is traced under the name of its
  // form, so that a failure inside the loop tells which of the two it came from.
  for (const auto& [form, read] : {std::pair{std::string("tagged"), ReadTagged(tagged)},
                                   std::pair{std::string("clean"), ReadClean(clean)}}) {
    SCOPED_TRACE(form);
    Item back;
    // gtest evaluates the streamed text just when the check fails, so front() is not called on the
    // empty id list of a success.
    ASSERT_TRUE(Sorn::Binding::FromValue(read, back, messages)) << Ids(messages).front();
    EXPECT_EQ(back.name, "box");
    EXPECT_EQ(back.count, 42);
    EXPECT_EQ(back.weight, 0.5);
    EXPECT_TRUE(back.fragile);
    EXPECT_EQ(back.added, item->added);
    // Code 2 alone would be written as _UNKNOWN; the kept text is what lets PURPLE come out again.
    EXPECT_EQ(back.color.code, 2);
    EXPECT_EQ(back.color.text, "PURPLE");
    EXPECT_EQ(back.note, item->note);
    ASSERT_EQ(back.tags.size(), 2U);
    EXPECT_EQ(back.tags.back()->name, "b");
    EXPECT_EQ(back.sizes, item->sizes);
    // The members extra and any are not compared one by one; the JSON comparison at the end of the
    // loop covers them.
    EXPECT_EQ(back.main->name, "m");
    EXPECT_EQ(back.spare->name, "s");
    EXPECT_EQ(back.red_level, 5);
    ASSERT_TRUE(back.unknownFields);
    // One field, legacy: declared fields must not be collected here too, or they would be kept
    // twice.
    EXPECT_EQ(back.unknownFields->GetFields().size(), 1U);

    DataValuePtr again;
    ASSERT_TRUE(Sorn::Binding::ToValue(back, again, messages));
    // Each form is compared with its own text. The clean form has lost the name x of the structure
    // in any, so a value read from it could not give the first tagged text again.
    EXPECT_EQ(form == "tagged" ? Tagged(again) : Clean(again), form == "tagged" ? tagged : clean);
  }
}

TEST(BindingEnumTest, KnownUnknownAndTheUnknownName) {
  // The member kept is the text expected in the enumeration after reading: empty when the code
  // alone is enough to write the same text again.
  struct Case {
    const char* text;
    std::int32_t code;
    const char* kept;
  };
  // Names match by exact case: GREEN is code 1, while green is unknown, so it gets code 2 and its
  // text is kept. _UNKNOWN is the name of code 2 itself and needs no kept text.
  for (const auto& c : {Case{"GREEN", 1, ""}, Case{"green", 2, "green"}, Case{"_UNKNOWN", 2, ""}}) {
    ShelfSvc::Color color;
    BaseMessageList messages;
    ASSERT_TRUE(Sorn::Binding::FromValue(Str(c.text), color, messages));
    EXPECT_EQ(color.code, c.code) << c.text;
    EXPECT_EQ(color.text, c.kept) << c.text;
    DataValuePtr back;
    // Writing prefers the kept text and otherwise uses the name of the code, so code 2 gives green
    // in one case and _UNKNOWN in the other.
    ASSERT_TRUE(Sorn::Binding::ToValue(color, back, messages));
    EXPECT_EQ(Tagged(back), std::string("\"") + c.text + "\"");
  }
}

// The reading rules of the member kinds, one case per row.
TEST(BindingReadTest, MemberKindRules) {
  // One list serves the successful reads of this test; the emptiness check after them shows that
  // none left a message.
  BaseMessageList messages;
  {
    Item item;  // an empty string is an empty structure, its required structures too
    ASSERT_TRUE(Sorn::Binding::FromValue(Str(""), item, messages));
    // The required structure main has been created with default members, whereas the optional
    // spare stays unset.
    ASSERT_TRUE(item.main);
    EXPECT_EQ(item.main->name, "");
    EXPECT_TRUE(item.tags.empty());
    EXPECT_TRUE(item.sizes.empty());
    EXPECT_FALSE(item.note);
    EXPECT_FALSE(item.spare);
  }
  {
    std::list<std::string> names;
    // A lone string is taken as a list of one element. An integer gets no such treatment, as the
    // failure table shows.
    ASSERT_TRUE(Sorn::Binding::FromValue(Str("one"), names, messages));
    EXPECT_EQ(names, std::list<std::string>{"one"});
    // Starts out set, so that the check proves an unset value clears what was there.
    std::optional<std::string> note = "x";
    ASSERT_TRUE(Sorn::Binding::FromValue(Unset(), note, messages));
    EXPECT_FALSE(note);
    // Text that spells a whole number converts to an integer.
    long long count = 0;
    ASSERT_TRUE(Sorn::Binding::FromValue(Str("42"), count, messages));
    EXPECT_EQ(count, 42);
    std::map<std::string, long long> sizes;
    // The key k comes twice and its first value, 1, wins over 2 without a message. The text 3
    // under j is converted like any integer element.
    ASSERT_TRUE(Sorn::Binding::FromValue(
        List({Entry(Str("k"), Int(1)), Entry(Str("k"), Int(2)), Entry(Str("j"), Str("3"))}, 3),
        sizes, messages));
    EXPECT_EQ(sizes, (std::map<std::string, long long>{{"j", 3}, {"k", 1}}));
    // A structure also reads as a map, with field names as keys. The map still holds j and k from
    // the read above, so finding z alone shows that reading replaces the content.
    ASSERT_TRUE(Sorn::Binding::FromValue(Struct("", {{"z", Int(9)}}), sizes, messages));
    EXPECT_EQ(sizes, (std::map<std::string, long long>{{"z", 9}}));
  }
  EXPECT_TRUE(messages.empty());

  // One row is one conversion expected to fail, with the exact ids it must report, in order.
  struct Failure {
    const char* what;
    std::function<bool(BaseMessageList&)> read;
    std::vector<std::string> ids;
  };
  const std::vector<Failure> failures = {
      {"text for a structure",
       [](BaseMessageList& m) {
         Item item;
         return Sorn::Binding::FromValue(Str("abc"), item, m);
       },
       {"sorn.data.bad.cast1"}},
      {"text for a map",
       [](BaseMessageList& m) {
         std::map<std::string, long long> map;
         return Sorn::Binding::FromValue(Str("abc"), map, m);
       },
       {"sorn.data.bad.cast1"}},
      {"integer for an optional string",
       [](BaseMessageList& m) {
         std::optional<std::string> note;
         const bool ok = Sorn::Binding::FromValue(Int(1), note, m);
         EXPECT_TRUE(note);  // set, then the string conversion fails
         return ok;
       },
       {"sorn.data.bad.cast2"}},
      {"integer for a list",
       [](BaseMessageList& m) {
         std::list<std::string> list;
         return Sorn::Binding::FromValue(Int(1), list, m);
       },
       {"sorn.data.invalid.type"}},
      {"required field missing, later fields not read",
       [](BaseMessageList& m) {
         // The field other is not what fails: the single expected id is for the missing name.
         Tag tag;
         return Sorn::Binding::FromValue(Struct("t", {{"other", Int(1)}}), tag, m);
       },
       {"sorn.data.error.getfield.unknown"}},
      {"map element that is no structure",
       [](BaseMessageList& m) {
         std::map<std::string, long long> map;
         return Sorn::Binding::FromValue(List({Int(1)}, 3), map, m);
       },
       {"sorn.data.invalid.type"}},
  };
  for (const auto& failure : failures) {
    // A new list for each row, so that the ids compared belong to that row alone.
    BaseMessageList m;
    EXPECT_FALSE(failure.read(m)) << failure.what;
    EXPECT_EQ(Ids(m), failure.ids) << failure.what;
  }
}

TEST(BindingWriteTest, NullRequiredMembersFailTheWholeConversion) {
  {
    auto item = FullItem();
    // One null among valid tags is enough to fail the item, and the message names the structure
    // type that is missing, not the field or the position.
    item->tags.push_back(nullptr);
    DataValuePtr value;
    BaseMessageList messages;
    EXPECT_FALSE(Sorn::Binding::ToValue(*item, value, messages));
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].id, "sorn.data.unset.non.optional.field");
    EXPECT_EQ(messages[0].default_message, "Unset required field: com.morvex.toy.shelf.tag");
  }
  {
    auto item = FullItem();
    // An opaque value is required too, but it has no structure name to report, so it comes with
    // another id and the word Opaque.
    item->extra = nullptr;
    DataValuePtr value;
    BaseMessageList messages;
    EXPECT_FALSE(Sorn::Binding::ToValue(*item, value, messages));
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].id, "sorn.data.unset.field");
    // The catalog holds the id, so the text says what is missing.
    EXPECT_EQ(messages[0].default_message, "Unset field value: Opaque");
  }
  {
    // The overload for a shared pointer has to report a null root instead of reading through it.
    std::shared_ptr<const Item> none;
    DataValuePtr value;
    BaseMessageList messages;
    EXPECT_FALSE(Sorn::Binding::ToValue(none, value, messages));
    EXPECT_EQ(Ids(messages), std::vector<std::string>{"sorn.data.unset.non.optional.field"});
  }
}

TEST(BindingDefinitionTest, SharedStructuresRecursionAndUnionCases) {
  const auto item =
      std::static_pointer_cast<const Sorn::Data::StructDefinition>(Item::GetDefinition());
  ASSERT_TRUE(item->GetFields());
  const auto& fields = *item->GetFields();
  EXPECT_EQ(fields.begin()->first, "added");  // name order, not declaration order
  // Tag, met three times, is built once and shared, never referenced.
  const auto main = fields.at("main");
  EXPECT_EQ(main->GetType(), Sorn::Data::kTypeStructure);
  const auto spare =
      std::static_pointer_cast<const Sorn::Data::OptionalDefinition>(fields.at("spare"));
  const auto tags = std::static_pointer_cast<const Sorn::Data::ListDefinition>(fields.at("tags"));
  EXPECT_EQ(spare->GetElementType(), main);
  EXPECT_EQ(tags->GetElementType(), main);
  // Two definitions built apart are different objects, so their texts are compared instead. The
  // tag color is part of that comparison.
  EXPECT_EQ(
      fields.at("red_level")->ToString(),
      Sorn::Data::UnionCaseDefinition::Create(Sorn::Data::IntegerDefinition::Create(), "color", {})
          ->ToString());
  EXPECT_EQ(fields.at("sizes")->ToString(),
            Sorn::Data::ListDefinition::Create(
                Sorn::Data::StructDefinition::Create(
                    "map-entry", {{"key", Sorn::Data::StringDefinition::Create()},
                                  {"value", Sorn::Data::IntegerDefinition::Create()}}))
                ->ToString());

  const auto node = Node::GetDefinition();
  const auto next = std::static_pointer_cast<const Sorn::Data::OptionalDefinition>(
      std::static_pointer_cast<const Sorn::Data::StructDefinition>(node)->GetFields()->at("next"));
  // The checked cast gives null for a definition of another kind, which makes the next line a test
  // that next holds a reference.
  const auto ref =
      std::dynamic_pointer_cast<const Sorn::Data::StructRefDefinition>(next->GetElementType());
  ASSERT_TRUE(ref);
  // The reference closes the cycle: its target is the same object that GetDefinition returned, not
  // a second build of the node.
  EXPECT_EQ(ref->GetTarget(), node);

  // The definition checks what the writer makes: a union case set without
  // its tag selecting it is refused.
  DataValuePtr value;
  BaseMessageList messages;
  auto green = FullItem();
  // Code 1 is GREEN, while FullItem has set red_level to 5. Writing succeeds, and it is validation
  // that refuses the pair.
  green->color = ShelfSvc::Color(1);
  ASSERT_TRUE(Sorn::Binding::ToValue(*green, value, messages));
  EXPECT_FALSE(Sorn::Data::ValidateLoose(item, value, messages));
  green->red_level.reset();
  ASSERT_TRUE(Sorn::Binding::ToValue(*green, value, messages));
  // Drops what the refused validation reported, so that a failure of the next check prints its own
  // id.
  messages.clear();
  EXPECT_TRUE(Sorn::Data::ValidateLoose(item, value, messages)) << Ids(messages).front();
}

// 100,000 levels through the reader, the writer and validation: the depth of
// the data never reaches the stack (the sanitizer build has a small margin).
// A conversion's values share one arena: whatever part of a result is kept
// keeps it, on whichever thread it is read and let go. A plain value alone
// (no structure or list of the result left) and containers are each kept.
TEST(BindingWriteTest, ValuesKeptAfterTheResultStayValidOnAnyThread) {
  // Converts a new item on each call and returns a copy of one field's pointer. The item and the
  // whole value are gone once it returns, so the field is all the test holds of that result.
  const auto field = [](const std::string& name) {
    auto item = FullItem();
    DataValuePtr value;
    BaseMessageList messages;
    EXPECT_TRUE(Sorn::Binding::ToValue(*item, value, messages));
    return static_cast<const Sorn::Data::StructValue&>(*value).GetFields().at(name);
  };
  DataValuePtr name = field("name");
  // The reset on this thread lets go of the last reference held by the test, away from the thread
  // that made the value. join() comes before name is touched or destroyed again, as the lambda
  // captures it by reference.
  std::thread([&] {
    EXPECT_EQ(Tagged(name), "\"box\"");
    name.reset();
  }).join();

  // An optional of a string longer than a short one, and a list of
  // structures named after their type.
  DataValuePtr note = field("note");
  // Comes from a conversion of its own, apart from that of note, so each keeps a different result.
  DataValuePtr tags = field("tags");
  std::thread([&] {
    EXPECT_EQ(Clean(note), "\"handle with care\"");
    EXPECT_EQ(Tagged(tags), R"([{"STRUCTURE":{"com.morvex.toy.shelf.tag":{"name":"a"}}},)"
                            R"({"STRUCTURE":{"com.morvex.toy.shelf.tag":{"name":"b"}}}])");
    note.reset();
    tags.reset();
  }).join();
}

TEST(BindingDepthTest, HundredThousandLevelsWithoutRecursion) {
  constexpr int kDepth = 100'000;
  // The chain is built from its end: this is the innermost node, with next unset, and each later
  // one wraps the chain so far.
  DataValuePtr chain = Struct("com.morvex.toy.node", {{"label", Str("last")}, {"next", Unset()}});
  // Starts at 1 because the last node already counts as one level, which makes kDepth nodes in
  // total.
  for (int i = 1; i < kDepth; ++i) {
    chain = Struct("com.morvex.toy.node", {{"label", Str("n")}, {"next", Opt(chain)}});
  }
  BaseMessageList messages;
  EXPECT_TRUE(Sorn::Data::ValidateStrict(Node::GetDefinition(), chain, messages));

  auto native = std::make_shared<Node>();
  ASSERT_TRUE(Sorn::Binding::FromValue(chain, *native, messages));
  int depth = 0;
  const Node* last = native.get();
  for (const Node* n = native.get(); n; n = n->next.get()) {
    ++depth;
    last = n;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(last->label, "last");

  DataValuePtr back;
  ASSERT_TRUE(Sorn::Binding::ToValue(*native, back, messages));
  depth = 0;
  // Follows next through the optional around it. The innermost optional is unset and yields a null
  // pointer, which ends the loop after 100,000 nodes.
  for (DataValuePtr v = back; v;) {
    ++depth;
    DataValuePtr next;
    std::static_pointer_cast<const Sorn::Data::StructValue>(v)->GetField("next", next, messages);
    v = std::static_pointer_cast<const Sorn::Data::OptionalValue>(next)->GetValue();
  }
  EXPECT_EQ(depth, kDepth);

  // A native chain is its owner's to take apart; link by link here.
  std::shared_ptr<Node> link = native;
  // Leaves link as the single holder of the first node; otherwise that node would stay alive until
  // the end of the test with the rest taken off it.
  native.reset();
  while (link) {
    // The successor is taken over before the node lets go of it, so each node dies with an empty
    // next. Dropping the head of a whole chain would instead nest one destructor in another
    // 100,000 times. The cast is needed because next points to a const node.
    auto next = std::const_pointer_cast<Node>(std::shared_ptr<const Node>(link->next));
    link->next.reset();
    link = std::move(next);
  }
}

}  // namespace
