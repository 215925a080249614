/*
 * Tests the path of a call through the local provider and the authentication filters in front of
 * it. The fixture registers one interface whose methods add two numbers, return a chosen error, or
 * return a value of the wrong type. Its Call helper sends one call and drives the event loop until
 * the answer arrives. Methods have to run from that loop and not inside Invoke, while a filter may
 * refuse a call before Invoke returns. The tests tell how far a call got from the error name, the
 * message ids and the counters of method calls.
 */
#include "sorn/core/provider/AsyncLocalProvider.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/AsyncAuthnFilter.h"
#include "sorn/core/provider/Enqueuer.h"
#include "sorn/core/provider/OperationInput.h"
#include "tests/sorn/core/provider/ProviderTestSupport.h"

namespace Sorn::Provider {
namespace {

using Data::DataValuePtr;
using Testing::Answer;
using Testing::Input;
using Testing::MakeMethod;
using Testing::MessageIds;

// Answers from a table: a null security-context scheme means "not mine".
class FakeHandler : public Authn::AuthnHandler {
 public:
  explicit FakeHandler(DataValuePtr answer) : answer_(std::move(answer)) {}
  // Calls back before returning, so a refusal can reach the caller while Invoke is still running.
  // Call allows for that through mayAnswerInline.
  void Authenticate(Core::AsyncActivationPtr, Callback cb) override {
    ++calls;
    cb(answer_);
  }
  int calls = 0;

 private:
  DataValuePtr answer_;
};

class ProviderChainTest : public ::testing::Test {
 protected:
  ProviderChainTest() {
    const auto overflow = Data::ErrorDefinition::Create("demo.errors.overflow", {});
    add_ = MakeMethod(
        "add", Testing::AddInputDefinition(), Data::IntegerDefinition::Create(),
        ErrorDefinitionList{},
        [](const DataValuePtr& input) {
          // The unchecked casts and at() rely on the provider having matched the input against the
          // definition first. A missing b, or a string in its place, must be stopped before this
          // point.
          const auto& fields =
              std::static_pointer_cast<const Data::StructValue>(input)->GetFields();
          const auto value = [&](const char* name) {
            return std::static_pointer_cast<const Data::IntegerValue>(fields.at(name))->GetValue();
          };
          return Answer{Data::IntegerValue::Create(value("a") + value("b")), nullptr};
        },
        &addCalls_);
    // Declares only the overflow error and returns whatever nextError_ holds when the method runs,
    // so a test picks the outcome by setting that field before the call.
    fail_ = MakeMethod(
        "fail", OperationInput::GetDefinition(), Data::VoidDefinition::Create(),
        ErrorDefinitionList{overflow},
        [this](const DataValuePtr&) {
          return Answer{nullptr, nextError_};
        },
        &failCalls_);
    // Declares an integer but returns the string "five", which makes the output check fail after
    // the method has run.
    bad_ = MakeMethod(
        "bad", OperationInput::GetDefinition(), Data::IntegerDefinition::Create(),
        ErrorDefinitionList{},
        [](const DataValuePtr&) {
          return Answer{Data::StringValue::Create("five"), nullptr};
        },
        &badCalls_);
    iface_ = LockFreeAsyncApiInterface::Create(Core::InterfaceIdentifier::Create("demo.calc"),
                                               {add_, fail_, bad_});
    local_ = AsyncLocalProvider<>::Create(service_.Enqueuer(), {iface_});
  }

  int MethodCalls() const { return addCalls_ + failCalls_ + badCalls_; }

  // Invokes one call through provider and runs the loop until it is answered.
  // Checks that no method ran inside Invoke, that the answer came exactly once
  // and, unless a filter may refuse the call at once, that it came later.
  Core::MethodResultPtr Call(const Core::AsyncApiProviderPtr& provider, const std::string& iface,
                             const std::string& method, const DataValuePtr& input,
                             Core::AsyncActivationPtr activation = nullptr,
                             bool mayAnswerInline = false) {
    if (!activation) {
      activation = Core::AsyncActivation::Create(std::make_shared<Core::ExecutionContext>());
    }
    // Kept on the heap and shared with the callback, because an answer that comes after Call has
    // given up would otherwise write to dead locals.
    auto answers = std::make_shared<int>(0);
    auto result = std::make_shared<Core::MethodResultPtr>();
    const int callsBefore = MethodCalls();
    provider->Invoke(
        Core::MethodIdentifier::Create(Core::InterfaceIdentifier::Create(iface), method), input,
        activation,
        [this, answers, result](Core::MethodResultPtr r, Progress progress,
                                Core::ResultContinuation next) {
          ++*answers;
          *result = std::move(r);
          EXPECT_EQ(progress.current, 1);
          EXPECT_FALSE(next);
          service_.Stop();
        });
    if (!mayAnswerInline) {
      EXPECT_EQ(*answers, 0) << "answered inside Invoke";
    }
    EXPECT_EQ(MethodCalls(), callsBefore) << "method ran inside Invoke";
    if (*answers == 0) {
      // A call that is never answered fails the test instead of hanging it.
      const auto deadline =
          service_.CreateTimer(std::chrono::seconds(10), [this] { service_.Stop(); });
      service_.Run();
    }
    // Whatever is still queued runs before this stop: a second answer would show.
    service_.Post([this] { service_.Stop(); });
    // This is the second run after a stop within one Call, so the loop type has to allow restarts.
    service_.Run();
    EXPECT_EQ(*answers, 1);
    return *result;
  }

  // Declared before the methods and the provider, and so destroyed after them: the provider is
  // built on this loop's enqueuer, and the methods hold pointers to the counters below.
  Testing::TestLoop service_;
  std::atomic<int> addCalls_{0};
  std::atomic<int> failCalls_{0};
  std::atomic<int> badCalls_{0};
  AsyncApiMethodPtr add_;
  AsyncApiMethodPtr fail_;
  AsyncApiMethodPtr bad_;
  std::shared_ptr<const LockFreeAsyncApiInterface> iface_;
  std::shared_ptr<AsyncLocalProvider<>> local_;
  std::shared_ptr<const Data::ErrorValue> nextError_;
};

TEST_F(ProviderChainTest, DispatchesAndChecks) {
  using Data::IntegerValue;
  using Data::StringValue;
  struct Case {
    const char* name;
    const char* iface;
    const char* method;
    DataValuePtr input;
    std::string errorName;  // empty: success
    std::vector<std::string> messageIds;
  };
  // A missing or extra field gives unexpected_input, while a wrong kind or a null input gives
  // invalid_argument. Message ids run from the general to the specific: for an input with only a =
  // 1, the first says that the input is invalid and the second that a field is missing. A null
  // input has just the first.
  const std::vector<Case> cases = {
      {"unknown interface",
       "demo.nothing",
       "add",
       Input({}),
       "com.morvex.sorn.std.errors.operation_not_found",
       {"sorn.provider.interface.unknown"}},
      {"unknown method",
       "demo.calc",
       "nope",
       Input({}),
       "com.morvex.sorn.std.errors.operation_not_found",
       {"sorn.async.api.interface.missing.method"}},
      {"missing field",
       "demo.calc",
       "add",
       Input({{"a", IntegerValue::Create(1)}}),
       "com.morvex.sorn.std.errors.unexpected_input",
       {"sorn.invoke.invalid.input", "sorn.data.compound.field.missing"}},
      {"extra field",
       "demo.calc",
       "fail",
       Input({{"x", StringValue::Create("y")}}),
       "com.morvex.sorn.std.errors.unexpected_input",
       {"sorn.invoke.invalid.input", "sorn.data.compound.field.extra"}},
      {"wrong kind",
       "demo.calc",
       "add",
       Input({{"a", IntegerValue::Create(1)}, {"b", StringValue::Create("2")}}),
       "com.morvex.sorn.std.errors.invalid_argument",
       {"sorn.invoke.invalid.input", "sorn.data.type.mismatch"}},
      {"no input",
       "demo.calc",
       "add",
       nullptr,
       "com.morvex.sorn.std.errors.invalid_argument",
       {"sorn.invoke.invalid.input"}},
      {"output fails its definition",
       "demo.calc",
       "bad",
       Input({}),
       "com.morvex.sorn.std.errors.internal_server_error",
       {"sorn.invoke.invalid.output", "sorn.data.type.mismatch"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Core::MethodResultPtr result = Call(local_, c.iface, c.method, c.input);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->IsError());
    EXPECT_EQ(result->GetError()->GetName(), c.errorName);
    EXPECT_EQ(MessageIds(result), c.messageIds);
  }
  // The method bad does run in the last case, so only the counter of add is compared with zero.
  EXPECT_EQ(addCalls_, 0);  // refused inputs never reach the implementation

  const Core::MethodResultPtr sum =
      Call(local_, "demo.calc", "add",
           Input({{"a", IntegerValue::Create(2)}, {"b", IntegerValue::Create(40)}}));
  ASSERT_TRUE(sum && !sum->IsError());
  EXPECT_EQ(std::static_pointer_cast<const IntegerValue>(sum->GetOutput())->GetValue(), 42);
}

TEST_F(ProviderChainTest, LookupMessagesNameTheMissingPiece) {
  const auto result = Call(local_, "demo.calc", "nope", Input({}));
  DataValuePtr messages;
  BaseMessageList ignored;
  // The text is read out of the error itself: its messages field is a list, the front entry is a
  // struct, and default_message holds the wording with the arguments filled in, here demo.calc and
  // nope.
  ASSERT_TRUE(result->GetError()->GetField("messages", messages, ignored));
  DataValuePtr text;
  std::static_pointer_cast<const Data::StructValue>(
      std::static_pointer_cast<const Data::ListValue>(messages)->front())
      ->GetField("default_message", text, ignored);
  EXPECT_EQ(std::static_pointer_cast<const Data::StringValue>(text)->GetValue(),
            "Interface missing method: demo.calc[nope]");
}

TEST_F(ProviderChainTest, ReturnedErrorsAreCheckedAgainstTheDeclaredOnes) {
  auto withMessage = [](const char* name) {
    return Data::MakeStdError(name,
                              {MakeMessage("sorn.provider.interface.unknown", std::string("x"))});
  };
  struct Case {
    std::shared_ptr<const Data::ErrorValue> returned;
    bool passesUnchanged;
    std::vector<std::string> messageIds;
  };
  // The overflow error passes because fail declares it. invalid_argument passes although fail does
  // not declare it, whereas not_found is replaced by internal_server_error. The replacement puts
  // its own message first and keeps the original one behind it, hence two ids in the last row.
  const std::vector<Case> cases = {
      {Data::ErrorValue::Create("demo.errors.overflow"), true, {}},
      {withMessage("com.morvex.sorn.std.errors.invalid_argument"),
       true,
       {"sorn.provider.interface.unknown"}},
      {withMessage("com.morvex.sorn.std.errors.not_found"),
       false,
       {"sorn.bindings.method.impl.unexpected", "sorn.provider.interface.unknown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.returned->GetName());
    nextError_ = c.returned;
    const auto result = Call(local_, "demo.calc", "fail", Input({}));
    ASSERT_TRUE(result && result->IsError());
    if (c.passesUnchanged) {
      // Compares pointers, so the very same error object has to come through and not an equal
      // copy.
      EXPECT_EQ(result->GetError(), c.returned);
    } else {
      EXPECT_EQ(result->GetError()->GetName(), "com.morvex.sorn.std.errors.internal_server_error");
    }
    EXPECT_EQ(MessageIds(result), c.messageIds);
  }
}

TEST_F(ProviderChainTest, AuthenticationFiltersDecideInOrder) {
  auto user = Data::StructValue::Create("SamlToken");
  auto denied = Data::MakeStdError("com.morvex.sorn.std.errors.unauthenticated", {});
  const auto addInput =
      Input({{"a", Data::IntegerValue::Create(1)}, {"b", Data::IntegerValue::Create(1)}});

  struct Case {
    const char* name;
    DataValuePtr first;
    DataValuePtr second;
    bool alreadyAuthenticated;
    int firstCalls;
    int secondCalls;
    bool reachesMethod;
    DataValuePtr storedResult;
  };
  // A null answer passes the call on, a struct value accepts it and an error refuses it. Handlers
  // that must be skipped get answers that would show if they were used: in the second row, asking
  // the second handler would refuse a call that has to reach add. In the last row both handlers
  // would refuse, yet the user stored beforehand lets the call through.
  const std::vector<Case> cases = {
      {"neither handler knows the call", nullptr, nullptr, false, 1, 1, true, nullptr},
      {"first accepts, second is skipped", user, denied, false, 1, 0, true, user},
      {"second accepts", nullptr, user, false, 1, 1, true, user},
      {"first refuses", denied, user, false, 1, 0, false, nullptr},
      {"already authenticated", denied, denied, true, 0, 0, true, user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_shared<FakeHandler>(c.first);
    auto second = std::make_shared<FakeHandler>(c.second);
    const auto chain = Authn::Filter::AsyncAuthnFilter::CreateChain(local_, {first, second});
    auto activation = Core::AsyncActivation::Create(std::make_shared<Core::ExecutionContext>());
    if (c.alreadyAuthenticated) {
      activation->SetAuthnResult(user);
    }
    // The counter belongs to the fixture and keeps growing from row to row, so only the difference
    // tells about this call.
    const int before = addCalls_;
    const auto result = Call(chain, "demo.calc", "add", addInput, activation, !c.reachesMethod);
    EXPECT_EQ(first->calls, c.firstCalls);
    EXPECT_EQ(second->calls, c.secondCalls);
    EXPECT_EQ(addCalls_ - before, c.reachesMethod ? 1 : 0);
    ASSERT_TRUE(result);
    if (c.reachesMethod) {
      EXPECT_FALSE(result->IsError());
      EXPECT_EQ(activation->GetAuthnResult(), c.storedResult);
    } else {
      EXPECT_EQ(result->GetError(), denied);
    }
  }
  // Without handlers no filter is made, and the same provider pointer comes back.
  EXPECT_EQ(Authn::Filter::AsyncAuthnFilter::CreateChain(local_, {}), local_);
}

TEST_F(ProviderChainTest, FilterReleasesTheCallbackAfterAnError) {
  auto denied = Data::MakeStdError("com.morvex.sorn.std.errors.unauthenticated", {});
  // A handler that keeps a copy of its callback and calls it again later.
  struct RepeatingHandler : Authn::AuthnHandler {
    void Authenticate(Core::AsyncActivationPtr, Callback cb) override {
      // Whatever this callback owns can live as long as the handler does, unless the filter lets
      // go of it after the delivery.
      kept = cb;
      cb(answer);
    }
    DataValuePtr answer;
    Callback kept;
  };
  auto handler = std::make_shared<RepeatingHandler>();
  handler->answer = denied;
  const auto filter = Authn::Filter::AsyncAuthnFilter::Create(local_, handler);
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> watch = guard;
  int answers = 0;
  filter->Invoke(
      Core::MethodIdentifier::Create(Core::InterfaceIdentifier::Create("demo.calc"), "add"),
      Input({}), Core::AsyncActivation::Create(std::make_shared<Core::ExecutionContext>()),
      [guard, &answers](Core::MethodResultPtr, Progress, Core::ResultContinuation) { ++answers; });
  // Drops the test's own reference, so that only the copy captured by the result callback can keep
  // the integer alive. The handler still holds its callback, so watch expires only if the filter
  // has released the result callback by itself.
  guard.reset();
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(watch.expired()) << "the result callback outlived its single delivery";
  // A null answer would normally send the call on to the provider. Coming after the refusal, it
  // must cause neither a second answer nor a run of add.
  handler->kept(nullptr);
  // Lets anything which that late answer may have queued run before the counts are checked.
  service_.Post([this] { service_.Stop(); });
  service_.Run();
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(addCalls_, 0);
}

}  // namespace
}  // namespace Sorn::Provider
