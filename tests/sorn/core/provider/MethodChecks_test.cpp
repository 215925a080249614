/*
 * Tests the checks that an implementation's errors and output go through, together with the
 * release of result callbacks, the request id helpers and the empty operation input. Values are
 * built by hand and passed straight to the checking functions, with no method entry in between.
 * The outcome is judged by message ids in order, by the value handed back, or by the lifetime of a
 * captured object.
 */
#include "sorn/core/provider/MethodChecks.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/call/MethodResult.h"
#include "sorn/core/call/RequestId.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/OperationInput.h"
#include "tests/sorn/core/provider/ProviderTestSupport.h"

namespace Sorn::Provider {
namespace {

using Testing::MessageIds;

// The error's name is declared, yet limit holds text where the definition wants an integer, so the
// caller gets an internal server error instead of quota. The ids run from the outside in: the
// notice that the error is invalid, the mismatch in limit, then the message the error already
// carried.
TEST(MethodChecksTest, DeclaredErrorThatFailsItsDefinition) {
  const auto declared = Data::ErrorDefinition::Create(
      "demo.errors.quota", {{"limit", Data::IntegerDefinition::Create()}});
  auto returned = Data::MakeStdError(
      "demo.errors.quota", {MakeMessage("sorn.provider.interface.unknown", std::string("q"))});
  returned->SetField("limit", Data::StringValue::Create("ten"));
  const auto result = ValidateMethodError("reserve", {declared}, returned);
  ASSERT_TRUE(result->IsError());
  EXPECT_EQ(result->GetError()->GetName(), "com.morvex.sorn.std.errors.internal_server_error");
  EXPECT_EQ(MessageIds(result),
            (std::vector<std::string>{"sorn.invoke.invalid.error", "sorn.data.type.mismatch",
                                      "sorn.provider.interface.unknown"}));
}

// One unreadable element costs the whole list: a.b is dropped along with the broken one, and the
// check's own message is left alone. not_found counts as undeclared here because the declared list
// is empty.
TEST(MethodChecksTest, UnreadableOwnMessagesAreLeftOutTogether) {
  auto messages = Data::ListValue::Create(Data::ListValue::kList);
  auto good = Data::StructValue::Create("com.morvex.sorn.std.localizable_message");
  good->SetField("id", Data::StringValue::Create("a.b"));
  good->SetField("default_message", Data::StringValue::Create("text"));
  good->SetField("args", Data::StringValue::Create(""));  // stands for an empty list
  messages->push_back(good);
  auto broken = Data::StructValue::Create("com.morvex.sorn.std.localizable_message");
  broken->SetField("id", Data::IntegerValue::Create(3));
  messages->push_back(broken);
  const auto undeclared =
      Data::ErrorValue::Create("com.morvex.sorn.std.errors.not_found", messages);
  EXPECT_EQ(MessageIds(ValidateMethodError("get", {}, undeclared)),
            std::vector<std::string>{"sorn.bindings.method.impl.unexpected"});

  // The error holds this same list, not a copy, so taking the broken element out here changes
  // undeclared as well, and a.b now follows the check's message.
  messages->pop_back();
  EXPECT_EQ(MessageIds(ValidateMethodError("get", {}, undeclared)),
            (std::vector<std::string>{"sorn.bindings.method.impl.unexpected", "a.b"}));
}

TEST(MethodChecksTest, LooseOutputAndStandardErrors) {
  const auto definition =
      Data::StructDefinition::Create("demo.point", {{"x", Data::IntegerDefinition::Create()}});
  auto point = Data::StructValue::Create("demo.point");
  point->SetField("x", Data::IntegerValue::Create(1));
  point->SetField("extra", Data::StringValue::Create("kept"));
  const auto result = ValidateMethodOutput("get", definition, point);
  EXPECT_FALSE(result->IsError());
  // Two pointers are compared, not their contents: the value is passed on as it is, with the
  // undeclared field still in it.
  EXPECT_EQ(result->GetOutput(), point);

  const auto standard =
      AddStandardErrorDefinitions({Data::ErrorDefinition::Create("demo.errors.a", {})});
  std::vector<std::string> names;
  for (const auto& def : standard) names.push_back(*def->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"demo.errors.a",
                                             "com.morvex.sorn.std.errors.unexpected_input",
                                             "com.morvex.sorn.std.errors.operation_not_found",
                                             "com.morvex.sorn.std.errors.internal_server_error",
                                             "com.morvex.sorn.std.errors.invalid_argument"}));
}

TEST(MethodResultTest, FinalResultReleasesTheCallback) {
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> watch = guard;
  int calls = 0;
  Core::ResultCallback cb = [guard, &calls](Core::MethodResultPtr, Progress,
                                            Core::ResultContinuation) { ++calls; };
  // From here the callback's capture is the sole owner, so watch expires exactly when the
  // callback's state is destroyed.
  guard.reset();
  Core::InvokeResultCb(cb, nullptr, Progress{0, 10, 3});
  EXPECT_TRUE(cb);
  EXPECT_FALSE(watch.expired());
  Core::InvokeResultCb(cb, Core::MethodResult::CreateOutput(Data::VoidValue::Create()),
                       Progress::Final());
  EXPECT_FALSE(cb);
  EXPECT_TRUE(watch.expired());
  // The callback is already empty, so this call must do nothing; the count stays at two, one for
  // the progress and one for the final result.
  Core::InvokeResultCb(cb, Core::MethodResult::CreateOutput(Data::VoidValue::Create()),
                       Progress::Final());
  EXPECT_EQ(calls, 2);
}

TEST(RequestIdTest, FirstIdStays) {
  std::map<std::string, std::string> values;
  std::string id;
  EXPECT_FALSE(Core::GetRequestId(values, id));
  Core::SetRequestId(values, "r1");
  Core::SetRequestId(values, "r2");
  EXPECT_TRUE(Core::GetRequestId(values, id));
  EXPECT_EQ(id, "r1");

  Core::ValueMap dataValues;
  dataValues["request_id"] = Data::IntegerValue::Create(7);
  // An id stored as an integer is not converted to text; the lookup fails just as it does for an
  // absent one.
  EXPECT_FALSE(Core::GetRequestIdValue(dataValues, id));
  dataValues.clear();
  Core::SetRequestIdValue(dataValues, "r3");
  Core::SetRequestIdValue(dataValues, "r4");
  EXPECT_TRUE(Core::GetRequestIdValue(dataValues, id));
  EXPECT_EQ(id, "r3");
}

TEST(OperationInputTest, AcceptsOnlyAnEmptyStructure) {
  EXPECT_EQ(OperationInput::GetDefinition()->ToString(), "{sd{ operation-input : { } }} ");
  auto withField = Data::StructValue::Create("operation-input");
  withField->SetField("x", Data::IntegerValue::Create(1));
  struct Case {
    Data::DataValuePtr value;
    bool accepted;
    std::vector<std::string> messageIds;
  };
  // A refusal need not leave a message: withField is turned down with an empty list, so a caller
  // has to go by the return value. An empty string passes for an empty structure, while "x" does
  // not.
  const std::vector<Case> cases = {
      {Data::StructValue::Create("operation-input"), true, {}},
      {withField, false, {}},
      {Data::StringValue::Create(""), true, {}},
      {Data::StringValue::Create("x"), false, {"sorn.data.bad.cast1"}},
      {Data::IntegerValue::Create(0), false, {"sorn.data.invalid.type"}},
  };
  for (const auto& c : cases) {
    OperationInput input;
    BaseMessageList messages;
    EXPECT_EQ(OperationInput::FromValue(c.value, input, messages), c.accepted)
        << c.value->ToString();
    std::vector<std::string> ids;
    for (const auto& message : messages) ids.push_back(message.id);
    EXPECT_EQ(ids, c.messageIds) << c.value->ToString();
  }
}

}  // namespace
}  // namespace Sorn::Provider
