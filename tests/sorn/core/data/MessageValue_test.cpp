/*
 * Checks reading a message back from its data value form. BaseMessageFromValue takes a structure
 * with an id, a default message and arguments, and also accepts certain strings in place of a part
 * or of the whole. The tests cover the trip from message to value and back, those string forms,
 * and a table of malformed values. A failure must add exactly one message to the caller's list.
 */
#include "sorn/core/data/MessageValue.h"

#include <string>

#include <gtest/gtest.h>

#include "sorn/core/data/StdError.h"

namespace {

using Sorn::Data::DataValuePtr;
using Sorn::Data::IntegerValue;
using Sorn::Data::ListValue;
using Sorn::Data::StringValue;
using Sorn::Data::StructValue;

const char* const kMessageStruct = "com.morvex.sorn.std.localizable_message";

// A null argument leaves its field out altogether, which is how the rows for missing fields are
// built.
std::shared_ptr<StructValue> MessageStruct(DataValuePtr id, DataValuePtr text, DataValuePtr args) {
  auto value = StructValue::Create(kMessageStruct);
  if (id) value->SetField("id", id);
  if (text) value->SetField("default_message", text);
  if (args) value->SetField("args", args);
  return value;
}

TEST(BaseMessageFromValue, RoundTripsTheValueForm) {
  const auto original = Sorn::MakeMessage("sorn.invoke.invalid.error", "svc.op", "com.x.err");
  Sorn::BaseMessage read;
  Sorn::BaseMessageList problems;
  ASSERT_TRUE(Sorn::BaseMessageFromValue(Sorn::Data::BaseMessageToValue(original), read, problems));
  EXPECT_TRUE(problems.empty());
  EXPECT_EQ(read, original);
}

TEST(BaseMessageFromValue, EmptyStringsStandForEmptyParts) {
  // A plain string where the list of arguments belongs counts as a single argument, here "only";
  // an empty string there means no arguments.
  auto oneArg = MessageStruct(StringValue::Create("i"), StringValue::Create("t"),
                              StringValue::Create("only"));
  auto noArgs =
      MessageStruct(StringValue::Create("i"), StringValue::Create("t"), StringValue::Create(""));
  // Reused by all three reads, so a success must replace the old content: the second read has to
  // remove the argument left by the first.
  Sorn::BaseMessage read;
  Sorn::BaseMessageList problems;
  ASSERT_TRUE(Sorn::BaseMessageFromValue(oneArg, read, problems));
  EXPECT_EQ(read, Sorn::BaseMessage("i", "t", {"only"}));
  ASSERT_TRUE(Sorn::BaseMessageFromValue(noArgs, read, problems));
  EXPECT_EQ(read, Sorn::BaseMessage("i", "t", {}));
  // An empty string in place of the whole structure reads as a default message. Other text fails,
  // as the "oops" row in the next test shows.
  ASSERT_TRUE(Sorn::BaseMessageFromValue(StringValue::Create(""), read, problems));
  EXPECT_EQ(read, Sorn::BaseMessage());
  EXPECT_TRUE(problems.empty());
}

TEST(BaseMessageFromValue, FailuresAppendOneMessageAndKeepOut) {
  const auto args = [] {
    auto list = ListValue::Create(1);
    list->push_back(StringValue::Create("a"));
    return list;
  };
  const auto badArgs = [] {
    auto list = ListValue::Create(1);
    list->push_back(StringValue::Create("a"));
    // The bad element comes second, so the failure is met after one argument has already been read
    // successfully.
    list->push_back(IntegerValue::Create(3));
    return list;
  };
  struct Case {
    const char* what;
    DataValuePtr value;
    std::string messageId;
    std::vector<std::string> messageArgs;  // checked when not empty
  };
  // The first three rows each leave out one field, and the message names the one that is missing.
  // The last row passes a null pointer, which must be reported like a wrong kind.
  const Case cases[] = {
      {"missing id",
       MessageStruct(nullptr, StringValue::Create("t"), args()),
       "sorn.data.error.getfield.unknown",
       {"id"}},
      {"missing default_message",
       MessageStruct(StringValue::Create("i"), nullptr, args()),
       "sorn.data.error.getfield.unknown",
       {"default_message"}},
      {"missing args",
       MessageStruct(StringValue::Create("i"), StringValue::Create("t"), nullptr),
       "sorn.data.error.getfield.unknown",
       {"args"}},
      {"args not a list",
       MessageStruct(StringValue::Create("i"), StringValue::Create("t"), IntegerValue::Create(1)),
       "sorn.data.invalid.type",
       {}},
      {"non-empty string for the structure",
       StringValue::Create("oops"),
       "sorn.data.bad.cast1",
       {"oops"}},
      {"not a structure", IntegerValue::Create(5), "sorn.data.invalid.type", {}},
      {"null", nullptr, "sorn.data.invalid.type", {}},
  };
  for (const auto& c : cases) {
    // The preset content lets the final check of the row see whether a failed read changed the id.
    Sorn::BaseMessage read("kept", "kept", {});
    Sorn::BaseMessageList problems;
    EXPECT_FALSE(Sorn::BaseMessageFromValue(c.value, read, problems)) << c.what;
    // Ends the test if the count is wrong, so that problems[0] exists when it is read below.
    ASSERT_EQ(problems.size(), 1u) << c.what;
    EXPECT_EQ(problems[0].id, c.messageId) << c.what;
    if (!c.messageArgs.empty()) {
      EXPECT_EQ(problems[0].args, c.messageArgs) << c.what;
    }
    EXPECT_EQ(read.id, "kept") << c.what;
  }
  // Wrong kinds inside the structure fail through the value conversion.
  for (const auto& value :
       {MessageStruct(IntegerValue::Create(1), StringValue::Create("t"), args()),
        MessageStruct(StringValue::Create("i"), StringValue::Create("t"), badArgs())}) {
    Sorn::BaseMessage read;
    Sorn::BaseMessageList problems;
    EXPECT_FALSE(Sorn::BaseMessageFromValue(value, read, problems));
    // An integer as the id and an integer among the arguments must each give one message; its id
    // and wording are left open here.
    EXPECT_EQ(problems.size(), 1u);
  }
}

}  // namespace
