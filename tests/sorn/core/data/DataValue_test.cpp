/*
 * Checks the data value classes: their type codes, printed text, field access, visitor dispatch
 * and release, and the errors that MakeStdError builds from messages. Small helpers build message
 * structures and lists, and most tests walk a table of values with the expected code, text or
 * visitor slot. The later tests build trees with DeepValue, up to 100000 levels, to show that
 * printing and releasing do not depend on native stack depth. The last one has two threads let go
 * of a shared subtree, and relies on the reader dropping its reference before the tree is
 * released.
 */
#include "sorn/core/data/DataValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "sorn/core/data/StdError.h"

namespace Sorn::Data {
namespace {

// The caller fills the fields, so a row can leave one out or give it the wrong kind, which the
// error text must cope with.
std::shared_ptr<StructValue> Message(const std::function<void(StructValue&)>& fill) {
  auto message = StructValue::Create("com.morvex.sorn.std.localizable_message");
  fill(*message);
  return message;
}

// Elements are pushed in the order given, and a null pointer goes in as it is; the ErrorText test
// uses that for a null message.
std::shared_ptr<ListValue> ListOf(std::initializer_list<DataValuePtr> elements) {
  auto list = ListValue::Create(ListValue::kList);
  for (const auto& element : elements) list->push_back(element);
  return list;
}

// The codes are written as plain numbers so that renumbering the constants fails here. The table
// goes from 9 to 11: no kind listed has code 10.
TEST(DataValueTest, TypeCodes) {
  const std::vector<std::pair<DataValuePtr, std::int32_t>> cases = {
      {VoidValue::Create(), 0},        {IntegerValue::Create(1), 1},
      {DoubleValue::Create(1.0), 2},   {BooleanValue::Create(true), 3},
      {BlobValue::Create({1, 2}), 4},  {StringValue::Create("s"), 5},
      {ErrorValue::Create("e"), 6},    {OptionalValue::Create(), 7},
      {ListValue::CreateDefault(), 8}, {StructValue::Create("s"), 9},
      {SecretValue::Create("p"), 11},
  };
  for (const auto& [value, code] : cases) {
    EXPECT_EQ(value->GetType(), code) << value->ToString();
  }
}

TEST(DataValueTest, TextOfEachKind) {
  auto ordered = StructValue::Create("s");
  // Set as b, then a, but expected in the text as a, then b: fields are printed in name order, not
  // in the order they were set.
  ordered->SetField("b", IntegerValue::Create(2));
  ordered->SetField("a", StringValue::Create("x"));
  auto withNullSlot = StructValue::Create("t");
  // The field exists but holds null, so its name is still printed, with <unset> as the value.
  withNullSlot->SetField("f", nullptr);
  auto nested = StructValue::Create("outer");
  nested->SetField("l", ListOf({OptionalValue::Create(BooleanValue::Create(false))}));
  auto listWithHole = ListValue::CreateDefault();
  listWithHole->push_back(nullptr);

  // Each element or field is followed by a comma and a blank, the last one too, and a list or
  // structure ends with a blank of its own. In the nested row the false value gives "0", the
  // optional "Optional< 0>", the list "[ Optional< 0>, ] ", and the structure's comma then follows
  // that blank, giving "] , ". Doubles have six decimals and no exponent, so 0.1 prints as
  // 0.100000. The expected blob text needs an explicit length because of its zero byte.
  const std::vector<std::pair<DataValuePtr, std::string>> cases = {
      {VoidValue::Create(), "NULL"},
      {IntegerValue::Create(-42), "-42"},
      {IntegerValue::Create(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {DoubleValue::Create(1.5), "1.500000"},
      {DoubleValue::Create(0.1), "0.100000"},
      {DoubleValue::Create(-1e20), "-100000000000000000000.000000"},
      {BooleanValue::Create(true), "1"},
      {BooleanValue::Create(false), "0"},
      {BlobValue::Create({'a', 0, 'b'}), std::string("a\0b", 3)},
      {StringValue::Create("{1} text"), "{1} text"},
      {SecretValue::Create("hunter2"), "<secret>"},
      {ListValue::CreateDefault(), "[ ] "},
      {ListOf({IntegerValue::Create(1), IntegerValue::Create(2)}), "[ 1, 2, ] "},
      {listWithHole, "[ <unset>, ] "},
      {OptionalValue::Create(), "Optional< >"},
      {OptionalValue::Create(StringValue::Create("x")), "Optional< x>"},
      {StructValue::Create("s"), "{{ s : { } }} "},
      {ordered, "{{ s : { a : x, b : 2, } }} "},
      {withNullSlot, "{{ t : { f : <unset>, } }} "},
      {nested, "{{ outer : { l : [ Optional< 0>, ] , } }} "},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(value->ToString(), text);
  }
}

TEST(DataValueTest, ErrorText) {
  // Wraps one element, which may be null or no message at all, in an error's message list.
  auto withMessage = [](DataValuePtr element) {
    return ErrorValue::Create("com.morvex.sorn.std.errors.not_found", ListOf({std::move(element)}));
  };
  const std::string head = "Error:\n   com.morvex.sorn.std.errors.not_found\n";
  // An error made without a list and one with an empty list print the same text. An element that
  // is not a message structure does not stop the printing; its own text is quoted instead.
  const std::vector<std::pair<DataValuePtr, std::string>> cases = {
      {ErrorValue::Create("com.morvex.sorn.std.errors.not_found"), head + "No messages!\n"},
      {ErrorValue::Create("com.morvex.sorn.std.errors.not_found", ListOf({})),
       head + "No messages!\n"},
      {withMessage(Message([](StructValue& m) {
         m.SetField("id", StringValue::Create("a.b"));
         m.SetField("default_message", StringValue::Create("Gone"));
       })),
       head + "Messages:\n   a.b<Gone>\n"},
      // A missing field breaks the line where its text ends.
      {withMessage(Message(
           [](StructValue& m) { m.SetField("default_message", StringValue::Create("Gone")); })),
       head +
           "Messages:\n   id not found for -> com.morvex.sorn.std.localizable_message\n<Gone>\n"},
      {withMessage(Message([](StructValue& m) {
         // Both fields are present but unusable, one of the wrong kind and one null, and are
         // reported as "not valid" with the value's text. A field that is absent gives "not found
         // for" and the structure's name. Either report ends in a newline, which is why the
         // closing bracket lands on the next line.
         m.SetField("id", IntegerValue::Create(7));
         m.SetField("default_message", nullptr);
       })),
       head + "Messages:\n   id not valid -> 7\n<default_message not valid -> <unset>\n>\n"},
      {withMessage(StringValue::Create("plain")), head + "Messages:\n   Not a message -> plain\n"},
      {withMessage(nullptr), head + "Messages:\n   Not a message -> <unset>\n"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(value->ToString(), text);
  }
}

TEST(DataValueTest, GetFieldAndSetField) {
  auto value = StructValue::Create("s");
  value->SetField("a", IntegerValue::Create(1));
  const DataValuePtr replacement = IntegerValue::Create(2);
  // Setting an existing name replaces the value, so the field count checked below stays at 1.
  value->SetField("a", replacement);
  EXPECT_EQ(value->GetFields().size(), 1u);

  BaseMessageList messages;
  DataValuePtr out;
  ASSERT_TRUE(value->GetField("a", out, messages));
  // This compares pointers: GetField hands out the stored object itself, not an equal copy.
  EXPECT_EQ(out, replacement);
  EXPECT_TRUE(messages.empty());

  const DataValuePtr untouched = StringValue::Create("keep");
  // Preset so that the failed lookup below can be seen to leave out alone.
  out = untouched;
  EXPECT_FALSE(value->GetField("missing", out, messages));
  EXPECT_EQ(out, untouched);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.data.error.getfield.unknown");
  EXPECT_EQ(messages[0].default_message, "GetField unknown field: missing");
  EXPECT_EQ(messages[0].args, std::vector<std::string>{"missing"});

  // An error's message list is reached like any other field, under the name "messages".
  const DataValuePtr list = ListValue::CreateDefault();
  auto error = ErrorValue::Create("e", list);
  ASSERT_TRUE(error->GetField("messages", out, messages));
  EXPECT_EQ(out, list);
  // Still the one message from the failed lookup: a successful GetField adds nothing and clears
  // nothing.
  EXPECT_EQ(messages.size(), 1u);
}

TEST(DataValueTest, OptionalSetValueGivesFillableSlot) {
  auto optional = OptionalValue::Create();
  EXPECT_FALSE(optional->IsSet());
  // Being set is separate from holding something: after SetValue(nullptr) the optional counts as
  // set. The returned reference is the optional's own slot, so assigning to it below fills the
  // optional, and it must not be used once the optional is gone.
  DataValuePtr& slot = optional->SetValue(nullptr);
  EXPECT_TRUE(optional->IsSet());
  slot = StringValue::Create("late");
  EXPECT_EQ(optional->ToString(), "Optional< late>");
}

// Records which slot each value reached and with which object.
class RecordingVisitor final : public ValueVisitor {
 public:
  void Visit(const std::shared_ptr<const VoidValue>& v) override { Record("void", v.get()); }
  void Visit(const std::shared_ptr<const IntegerValue>& v) override { Record("integer", v.get()); }
  void Visit(const std::shared_ptr<const DoubleValue>& v) override { Record("double", v.get()); }
  void Visit(const std::shared_ptr<const BooleanValue>& v) override { Record("boolean", v.get()); }
  void Visit(const std::shared_ptr<const BlobValue>& v) override { Record("blob", v.get()); }
  void Visit(const std::shared_ptr<const StringValue>& v) override { Record("string", v.get()); }
  void Visit(const std::shared_ptr<const SecretValue>& v) override { Record("secret", v.get()); }
  void Visit(const std::shared_ptr<const ErrorValue>& v) override { Record("error", v.get()); }
  void Visit(const std::shared_ptr<const OptionalValue>& v) override {
    Record("optional", v.get());
  }
  void Visit(const std::shared_ptr<const ListValue>& v) override { Record("list", v.get()); }
  void Visit(const std::shared_ptr<const StructValue>& v) override { Record("struct", v.get()); }

  std::string slot;
  // A plain pointer that owns nothing, meant for comparing with a value that the test still holds.
  const DataValue* seen = nullptr;

 private:
  // A later call overwrites an earlier one, so the visitor keeps only the last slot reached.
  void Record(const char* name, const DataValue* value) {
    slot = name;
    seen = value;
  }
};

TEST(DataValueTest, AcceptReachesTheSlotOfTheKind) {
  const std::vector<std::pair<DataValuePtr, std::string>> cases = {
      {VoidValue::Create(), "void"},         {IntegerValue::Create(1), "integer"},
      {DoubleValue::Create(1), "double"},    {BooleanValue::Create(true), "boolean"},
      {BlobValue::Create({}), "blob"},       {StringValue::Create(""), "string"},
      {SecretValue::Create(""), "secret"},   {ErrorValue::Create("e"), "error"},
      {OptionalValue::Create(), "optional"}, {ListValue::CreateDefault(), "list"},
      {StructValue::Create("s"), "struct"},
  };
  for (const auto& [value, slot] : cases) {
    // A new visitor for each row, so a value that reaches no slot shows an empty name and not the
    // previous row's result.
    RecordingVisitor visitor;
    value->Accept(visitor);
    EXPECT_EQ(visitor.slot, slot);
    // The addresses must match, so the shared pointer given to Visit refers to the accepted
    // object, not to a copy.
    EXPECT_EQ(visitor.seen, value.get());
  }
}

TEST(StdErrorTest, MakeStdErrorCarriesTheMessagesAsStructures) {
  // One message with an argument and one without, to cover both an inserted argument and a fixed
  // text.
  const BaseMessageList messages = {
      MakeMessage("sorn.invoke.invalid.input", std::string("svc.op")),
      MakeMessage("sorn.provider.method.signal.not.connected"),
  };
  auto error = MakeStdError("com.morvex.sorn.std.errors.invalid_argument", messages);
  EXPECT_EQ(error->GetType(), kTypeError);
  EXPECT_EQ(error->GetName(), "com.morvex.sorn.std.errors.invalid_argument");

  BaseMessageList problems;
  DataValuePtr field;
  ASSERT_TRUE(error->GetField("messages", field, problems));
  // Yields null if the field is no list, and the ASSERT below then ends the test before the
  // pointer is used. The variable field keeps the list alive meanwhile.
  const auto* list = dynamic_cast<const ListValue*>(field.get());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetKind(), ListValue::kList);
  ASSERT_EQ(list->size(), 2u);
  // The message's parts have become structure fields, printed in name order: args,
  // default_message, id. The argument svc.op appears twice, once in the list and once inserted
  // into the text.
  EXPECT_EQ(
      list->front()->ToString(),
      "{{ com.morvex.sorn.std.localizable_message : { args : [ svc.op, ] , "
      "default_message : Invalid input for method: svc.op, id : sorn.invoke.invalid.input, } }} ");
  // The error's own text uses only the id and the default message of each entry and leaves out the
  // argument list.
  EXPECT_EQ(error->ToString(),
            "Error:\n   com.morvex.sorn.std.errors.invalid_argument\nMessages:\n"
            "   sorn.invoke.invalid.input<Invalid input for method: svc.op>\n"
            "   sorn.provider.method.signal.not.connected<Method signal not connected.>\n");
}

TEST(StdErrorTest, NoMessagesGiveAnEmptyList) {
  auto error = MakeStdError("system_error", {});
  EXPECT_EQ(error->GetName(), "system_error");
  EXPECT_EQ(error->ToString(), "Error:\n   system_error\nNo messages!\n");
}

// Large enough that work which calls itself once per level is likely to exhaust the native stack.
// The prefix expected in the printing test also depends on this number, through the remainder of
// the last level divided by 3.
constexpr int kDeep = 100000;

// Optional of list of structure of optional ..., kDeep levels, ending in a
// string.
DataValuePtr DeepValue(int levels, DataValuePtr* middle = nullptr) {
  // The tree grows from the inside out: each pass wraps the value made so far, so the last pass
  // makes the root.
  DataValuePtr value = StringValue::Create("leaf");
  for (int i = 0; i < levels; ++i) {
    switch (i % 3) {
      case 0:
        value = OptionalValue::Create(value);
        break;
      case 1:
        value = ListOf({value});
        break;
      default: {
        auto s = StructValue::Create("n");
        s->SetField("f", value);
        value = s;
      }
    }
    // Gives the caller a second reference to the node made halfway, which the finished tree
    // shares. With 30 levels that is pass 15, an optional.
    if (middle && i == levels / 2) *middle = value;
  }
  return value;
}

TEST(DataValueDeepTest, PrintsAndReleasesAHundredThousandLevels) {
  DataValuePtr value = DeepValue(kDeep);
  const std::string text = value->ToString();
  // The last pass is i = 99999, which 3 divides, so the root is an optional; pass 99998 leaves
  // remainder 2, a structure. Their openings, "Optional< " and "{{ ", make up the 13 characters.
  EXPECT_EQ(text.substr(0, 13), "Optional< {{ ");
  EXPECT_NE(text.find("leaf"), std::string::npos);
  value.reset();  // would overflow the stack if destruction recursed
}

// A message quotes only the start of a value: the text cut at a bound is the
// whole text's start, just past the bound, however wide or deep the value.
TEST(DataValueDeepTest, TextCutAtABoundIsTheStartOfTheWholeText) {
  auto wide = StructValue::Create("wide");
  auto list = ListValue::CreateDefault();
  for (int i = 0; i < 100000; ++i) {
    wide->SetField("f" + std::to_string(i), IntegerValue::Create(i));
    // Empty strings add nothing but their separators, so this text grows by just two characters
    // per element.
    list->push_back(StringValue::Create(""));
  }
  auto ordered = StructValue::Create("s");
  ordered->SetField("b", IntegerValue::Create(2));
  ordered->SetField("a", StringValue::Create("x"));
  const std::vector<DataValuePtr> values = {wide, list, DeepValue(kDeep), ordered,
                                            IntegerValue::Create(7)};
  for (const auto& value : values) {
    const std::string whole = ValueText(*value);
    for (const std::size_t bound : {std::size_t{0}, std::size_t{5}, std::size_t{256}}) {
      const std::string cut = ValueText(*value, bound);
      // The integer 7 prints as one character: bound 5 returns it whole, while bound 0 takes the
      // path below and must still return more than 0 characters. The small structure prints 28
      // characters, so 5 cuts it and 256 does not.
      if (whole.size() <= bound) {
        EXPECT_EQ(cut, whole);
        continue;
      }
      EXPECT_GT(cut.size(), bound);
      // The cut may run past the bound, as it need not fall exactly there, but for these values by
      // no more than 32 characters.
      EXPECT_LE(cut.size(), bound + 32) << whole.substr(0, 64);
      EXPECT_EQ(whole.compare(0, cut.size(), cut), 0) << cut;
    }
  }
}

TEST(DataValueDeepTest, ReleasingTheRootKeepsSharedSubtreesWhole) {
  DataValuePtr middle;
  DataValuePtr value = DeepValue(kDeep, &middle);
  const std::string before = middle->ToString();
  // Drops the outer half only. Taking the tree apart has to stop at the node that middle still
  // refers to, or the text compared next would change.
  value.reset();
  EXPECT_EQ(middle->ToString(), before);
  EXPECT_NE(before.find("leaf"), std::string::npos);
}

// One thread reads a shared subtree and drops it; then another drops the
// tree holding it and so takes the subtree apart. Only the shared pointer's
// own count may order the two (the flag is relaxed on purpose), and it must
// be enough: the TSan build checks that the reads come before the release.
TEST(DataValueDeepTest, SharedSubtreeReleasedOnTwoThreads) {
  // Repeated because how the two threads interleave differs from run to run.
  for (int round = 0; round < 20; ++round) {
    DataValuePtr middle;
    // A small tree is enough here: what matters is who drops the last reference, not the depth.
    DataValuePtr value = DeepValue(30, &middle);
    std::atomic<bool> dropped{false};
    // The pointer is moved in, so this thread and the tree hold the only two references to the
    // subtree. The lambda is mutable because it resets its captured pointer.
    std::thread reader([shared = std::move(middle), &dropped]() mutable {
      EXPECT_NE(shared->ToString().find("leaf"), std::string::npos);
      // Must come before the store: once the flag is seen, the tree's reference is the last one,
      // and the main thread is the one that destroys the subtree.
      shared.reset();
      dropped.store(true, std::memory_order_relaxed);
    });
    while (!dropped.load(std::memory_order_relaxed)) std::this_thread::yield();
    // Released before the join on purpose: joining first would itself order the two threads, and
    // the test would no longer depend on the pointer's count.
    value.reset();
    // A std::thread that is still joinable when destroyed ends the program.
    reader.join();
  }
}

}  // namespace
}  // namespace Sorn::Data
