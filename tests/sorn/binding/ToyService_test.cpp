/*
 * Tests the binding from wire value to typed handler and back, with a toy implementation that
 * records its arguments and answers by a preset mode. The fixture has two ways in: Call() goes
 * through the local provider and runs the service loop until the answer is there, while Dispatch()
 * calls a method's slot directly and so shows the dispatcher's own rules. Tests set the mode
 * before a call and read the recorded state after it. Late completion and streams are driven by
 * hand, since there the answer does not come from within the handler.
 */
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/adapters/LoggerEx.h"
#include "api/adapters/ServiceEnqueuer.h"
#include "collector/runtime/Service.h"
#include "sorn/binding/Binding.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "sorn/core/provider/Enqueuer.h"
#include "tests/sorn/binding/ToyBinding.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using Com::Morvex::Toy::ShelfSvc;
using Sorn::BaseMessageList;
using Sorn::Progress;
using Sorn::Core::MethodResultPtr;
using Sorn::Data::DataValuePtr;
using namespace JsonTest;
namespace Errors = Com::Morvex::Sorn::Std::Errors;

// Returns the ids in message order, and an empty list when there is no error or it has no messages
// field, so an empty result does not prove that a call succeeded.
std::vector<std::string> MessageIds(const std::shared_ptr<const Sorn::Data::ErrorValue>& error) {
  std::vector<std::string> ids;
  DataValuePtr messages;
  BaseMessageList ignored;
  if (!error || !error->GetField("messages", messages, ignored)) return ids;
  // The casts are static, so this relies on messages being a list of structures that each have a
  // string id.
  for (const auto& element : *std::static_pointer_cast<const Sorn::Data::ListValue>(messages)) {
    DataValuePtr id;
    std::static_pointer_cast<const Sorn::Data::StructValue>(element)->GetField("id", id, ignored);
    ids.push_back(std::static_pointer_cast<const Sorn::Data::StringValue>(id)->GetValue());
  }
  return ids;
}

// Answers as the test tells it to; keeps what it was given.
class ToyShelf : public ShelfSvc::AsyncServiceInterface {
 public:
  // Only Add looks at the mode; the other handlers have one fixed behaviour each.
  enum class Mode { kReceipt, kNullResult, kUndeclaredError, kDeclaredError, kTwice, kKeep };

  void Add(const std::list<std::shared_ptr<const ShelfSvc::Item>>& items,
           const std::optional<std::string>& owner, const Sorn::Core::AsyncActivationPtr&,
           const Sorn::AsyncResult<ShelfSvc::AddMethod::Result>& result) override {
    // Counted in every handler, so that a test can show that refused input never got this far.
    ++calls;
    lastItems = items;
    lastOwner = owner;
    // The names echo the items received: one item called "box" gives a receipt with names ["box"],
    // which proves the way in and the way out in one comparison.
    auto receipt = ShelfSvc::Receipt::Create();
    receipt->id = "r1";
    for (const auto& item : items) receipt->names.push_back(item->name);
    switch (mode) {
      case Mode::kReceipt:
        result.SetResult(receipt);
        break;
      case Mode::kNullResult:
        // The result type allows a null pointer, but the method's output does not; the caller gets
        // an internal server error.
        result.SetResult(nullptr);
        break;
      case Mode::kUndeclaredError:
        // Unsupported is not in AddMethod::Errors, unlike NotFound in the next case.
        result.SetError(Sorn::Std::MakeError<Errors::Unsupported>());
        break;
      case Mode::kDeclaredError:
        result.SetError(Sorn::Std::MakeError<Errors::NotFound>());
        break;
      case Mode::kTwice:
        // Follows the valid result with both kinds of late completion, an error and another
        // result.
        result.SetResult(receipt);
        result.SetError(Sorn::Std::MakeError<Errors::NotFound>());
        result.SetResult(receipt);
        break;
      case Mode::kKeep:
        // The copy outlives this call, which lets a test complete the result later.
        kept.emplace(result);
        break;
    }
  }
  void Get(const std::string& name, const Sorn::Core::AsyncActivationPtr&,
           const Sorn::AsyncResult<ShelfSvc::GetMethod::Result>& result) override {
    ++calls;
    // A union case set that its tag does not select: not a valid output.
    auto item = ShelfSvc::Item::Create();
    item->name = name;
    // Code 1 is GREEN, and red_level is allowed for RED and _UNKNOWN, so the 3 set next makes the
    // item invalid.
    item->color = ShelfSvc::Color(1);
    item->red_level = 3;
    // main and extra are filled so that a null pointer in either cannot be the cause of the
    // refusal.
    item->main = ShelfSvc::Tag::Create();
    item->extra = Int(0);
    result.SetResult(item);
  }
  void List(const Sorn::Core::AsyncActivationPtr&,
            const Sorn::AsyncResult<ShelfSvc::ListMethod::Result>& result) override {
    ++calls;
    result.SetResult({"a", "b"});
  }
  void Clear(const Sorn::Core::AsyncActivationPtr&,
             const Sorn::AsyncResult<ShelfSvc::ClearMethod::Result>& result) override {
    ++calls;
    result.SetResult(Sorn::Void{});
  }
  void Watch(const long long& limit, const Sorn::Core::AsyncActivationPtr&,
             const std::shared_ptr<Sorn::AsyncStreamResult<ShelfSvc::WatchMethod::Result>>& result)
      override {
    ++calls;
    watchLimit = limit;
    // Returns without an answer; the test completes the step through Emit().
    stream = result;
  }

  // Completes the waiting stream step; the next holder arrives through the
  // continuation once the consumer asks for it.
  void Emit(const std::string& id) {
    // Needs a waiting holder, as step is used without a check. The member is cleared before the
    // step completes, so a holder that the continuation stores is not overwritten afterwards.
    auto step = std::exchange(stream, nullptr);
    auto receipt = ShelfSvc::Receipt::Create();
    receipt->id = id;
    step->SetResult(
        receipt,
        [this](Sorn::OptionalPtr<Sorn::AsyncStreamResult<ShelfSvc::WatchMethod::Result>> next) {
          // Until the consumer asks for more, stream stays null and another Emit() is not
          // possible.
          stream = next;
        });
  }

  // Stays in force for all later calls until a test changes it.
  Mode mode = Mode::kReceipt;
  int calls = 0;
  std::list<std::shared_ptr<const ShelfSvc::Item>> lastItems;
  std::optional<std::string> lastOwner;
  // Filled in mode kKeep alone.
  std::optional<Sorn::AsyncResult<ShelfSvc::AddMethod::Result>> kept;
  long long watchLimit = 0;
  std::shared_ptr<Sorn::AsyncStreamResult<ShelfSvc::WatchMethod::Result>> stream;
};

// Builds an item that passes the checks, with every declared field present; red_level is unset
// because GREEN does not select it. Entries in extra are set last, so {"color", "PURPLE"} replaces
// a field, while {"bogus", 1} adds an undeclared one.
DataValuePtr ItemValue(Fields extra = {}) {
  auto item = Struct("com.morvex.toy.shelf.item",
                     {{"name", Str("box")},
                      {"count", Int(1)},
                      {"weight", Dbl(1.5)},
                      {"fragile", Bool(false)},
                      {"added", Str("2026-03-01T07:05:09Z")},
                      {"color", Str("GREEN")},
                      {"note", Unset()},
                      {"tags", List({}, 1)},
                      {"sizes", List({}, 3)},
                      {"main", Struct("com.morvex.toy.shelf.tag", {{"name", Str("m")}})},
                      {"spare", Unset()},
                      {"extra", Int(1)},
                      {"any", Unset()},
                      {"red_level", Unset()}});
  for (const auto& [name, value] : extra) item->SetField(name, value);
  return item;
}

// Takes any value for items, not just a list, so that tests can also send the wrong kind; owner is
// unset unless extra replaces it.
std::shared_ptr<Sorn::Data::StructValue> AddInput(DataValuePtr items, Fields extra = {}) {
  auto input = Struct("operation-input", {{"items", std::move(items)}, {"owner", Unset()}});
  for (const auto& [name, value] : extra) input->SetField(name, value);
  return input;
}

// GoogleTest builds a new fixture for each test, so the call count, the mode and the stored
// holders start fresh.
class ToyServiceTest : public ::testing::Test {
 protected:
  ToyServiceTest()
      : shelf_(std::make_shared<ToyShelf>()),
        iface_(Sorn::Binding::BindService<ShelfSvc>(shelf_)),
        provider_(Sorn::Provider::AsyncLocalProvider<>::Create(
            Sorn::Asio::MakeServiceEnqueuer(service_), {iface_})) {}

  // One call through the local provider, run until it is answered once.
  MethodResultPtr Call(const std::string& method, const DataValuePtr& input,
                       Sorn::Core::ResultContinuation* continuation = nullptr) {
    // Shared and captured by value, so that an answer arriving after Call() has given up still
    // finds both objects alive.
    auto answers = std::make_shared<int>(0);
    auto result = std::make_shared<MethodResultPtr>();
    provider_->Invoke(
        Sorn::Core::MethodIdentifier::Create(
            Sorn::Core::InterfaceIdentifier::Create("com.morvex.toy.shelf"), method),
        input,
        Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
        [this, answers, result, continuation](MethodResultPtr r, Progress,
                                              Sorn::Core::ResultContinuation next) {
          // Counted instead of flagged, so that a second answer fails the expectation below.
          ++*answers;
          *result = std::move(r);
          if (continuation) *continuation = std::move(next);
          service_.Stop();
        });
    // Bounds the wait: a call that is never answered ends after ten seconds with a count of 0 and
    // a failed expectation instead of a hanging test.
    const auto deadline =
        service_.CreateTimer(std::chrono::seconds(10), [this] { service_.Stop(); });
    service_.Run();
    // A second short run lets work that is already queued finish, so that a surplus answer is
    // counted before the check.
    service_.Post([this] { service_.Stop(); });
    service_.Run();
    EXPECT_EQ(*answers, 1) << method;
    // Null if no answer came, which is why callers test the pointer where a failure should be
    // readable.
    return *result;
  }

  // The dispatcher alone, as if the strict check had let the input through.
  std::shared_ptr<const Sorn::Data::ErrorValue> Dispatch(const std::string& method,
                                                         const DataValuePtr& input) {
    Sorn::Provider::AsyncApiMethodPtr entry;
    BaseMessageList messages;
    EXPECT_TRUE(iface_->GetMethod(method, entry, messages));
    // Going to the slot passes by the method's Invoke(); the static cast relies on BindService
    // having made the entry an AsyncApiMethodSignal.
    auto& slot = std::static_pointer_cast<Sorn::Provider::AsyncApiMethodSignal>(entry)->GetSlot();
    std::shared_ptr<const Sorn::Data::ErrorValue> error;
    // The callback writes to a local by reference and error is read right after, so this suits
    // just handlers that answer before they return, not kKeep or Watch. A null return means that
    // no error was reported.
    slot(input,
         Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
         [&](DataValuePtr, std::shared_ptr<const Sorn::Data::ErrorValue> e, Progress,
             Sorn::Provider::MethodContinuation) { error = std::move(e); });
    return error;
  }

  // Members are initialized in this order, whatever the constructor's list says: iface_ needs
  // shelf_, and provider_ needs service_ and iface_. Moving one changes what the others are built
  // from.
  Service service_;
  std::shared_ptr<ToyShelf> shelf_;
  std::shared_ptr<const Sorn::Provider::AsyncApiInterface> iface_;
  std::shared_ptr<Sorn::Provider::AsyncLocalProvider<>> provider_;
};

TEST_F(ToyServiceTest, GoodCallsReachTheImplementationAndComeBackAsValues) {
  // PURPLE is not among the names of Color, yet the call has to succeed.
  auto result = Call("add", AddInput(List({ItemValue({{"color", Str("PURPLE")}})}, 1),
                                     {{"owner", Opt(Str("ann"))}}));
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->IsError()) << (result->GetError() ? result->GetError()->ToString()
                                                         : "no error value");
  // Compares the printed forms, which covers the structure name, the fields and their values at
  // once.
  EXPECT_EQ(
      result->GetOutput()->ToString(),
      Struct("com.morvex.toy.shelf.receipt", {{"id", Str("r1")}, {"names", List({Str("box")}, 1)}})
          ->ToString());
  ASSERT_EQ(shelf_->lastItems.size(), 1U);
  // An unknown enumeration text reaches the implementation as the unknown code.
  EXPECT_EQ(shelf_->lastItems.front()->color.code, 2);
  // The original text is kept beside the code, so the implementation can still tell which name was
  // sent.
  EXPECT_EQ(shelf_->lastItems.front()->color.text, "PURPLE");
  EXPECT_EQ(shelf_->lastOwner, "ann");

  // A call without an activation is answered all the same.
  MethodResultPtr direct;
  Sorn::Provider::AsyncApiMethodPtr clear;
  BaseMessageList lookup;
  ASSERT_TRUE(iface_->GetMethod("clear", clear, lookup));
  // Needs no run of the service loop: Clear completes inside its handler, so direct is set when
  // Invoke() returns.
  clear->Invoke(Struct("operation-input", {}), nullptr,
                [&](MethodResultPtr r, Progress, Sorn::Core::ResultContinuation) { direct = r; });
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->IsError());

  result = Call("list", Struct("operation-input", {}));
  ASSERT_FALSE(result->IsError());
  EXPECT_EQ(result->GetOutput()->ToString(), List({Str("a"), Str("b")}, 1)->ToString());
  result = Call("clear", Struct("operation-input", {}));
  ASSERT_FALSE(result->IsError());
  // A method without result still answers with a value, one of type void.
  EXPECT_EQ(result->GetOutput()->GetType(), Sorn::Data::kTypeVoid);
}

// Refused inputs, with the error and its message ids in order; none reaches
// the implementation.
TEST_F(ToyServiceTest, BadInputsAreRefusedWithTheirReasons) {
  // One refused call; what labels the failure output, since all cases share the same expectations.
  struct Case {
    const char* what;
    std::string method;
    DataValuePtr input;
    std::string error;
    std::vector<std::string> ids;
  };
  // A value of the wrong kind gives invalid_argument, a missing or undeclared field
  // unexpected_input.
  const std::string invalid = "com.morvex.sorn.std.errors.invalid_argument";
  const std::string unexpected = "com.morvex.sorn.std.errors.unexpected_input";
  // Ids are compared as whole lists, so a surplus or reordered message fails too. The date-time
  // case expects a single id, without the sorn.invoke.invalid.input that leads the others. The
  // empty string for a list is refused on this path, although the dispatcher alone accepts it.
  const std::vector<Case> cases = {
      {"wrong kind",
       "add",
       AddInput(Int(1)),
       invalid,
       {"sorn.invoke.invalid.input", "sorn.data.type.mismatch"}},
      {"missing field",
       "add",
       Struct("operation-input", {{"owner", Unset()}}),
       unexpected,
       {"sorn.invoke.invalid.input", "sorn.data.compound.field.missing"}},
      {"extra field, depth 1",
       "add",
       AddInput(List({}, 1), {{"bogus", Int(1)}}),
       unexpected,
       {"sorn.invoke.invalid.input", "sorn.data.compound.field.extra"}},
      {"extra field, depth 2",
       "add",
       AddInput(List({ItemValue({{"bogus", Int(1)}})}, 1)),
       unexpected,
       {"sorn.invoke.invalid.input", "sorn.data.compound.field.extra"}},
      {"empty string for a list",
       "add",
       AddInput(Str("")),
       invalid,
       {"sorn.invoke.invalid.input", "sorn.data.type.mismatch"}},
      {"field on a parameterless method",
       "list",
       Struct("operation-input", {{"x", Int(1)}}),
       unexpected,
       {"sorn.invoke.invalid.input", "sorn.data.compound.field.extra"}},
      {"text for a date-time",
       "add",
       AddInput(List({ItemValue({{"added", Str("yesterday")}})}, 1)),
       invalid,
       {"sorn.data.bad.cast3"}},
  };
  for (const auto& c : cases) {
    const auto result = Call(c.method, c.input);
    // Also stops at a null result, which the lines below would dereference.
    ASSERT_TRUE(result && result->IsError()) << c.what;
    EXPECT_EQ(result->GetError()->GetName(), c.error) << c.what;
    EXPECT_EQ(MessageIds(result->GetError()), c.ids) << c.what;
  }
  // Checked once after the loop, as the count covers all cases together.
  EXPECT_EQ(shelf_->calls, 0);
}

// A refusal names what the client sent, so a client could make the answer
// as large as it likes: a name of megabytes, or thousands of names. The
// answer stays within a few kB however large the input.
TEST_F(ToyServiceTest, RefusalsQuoteClientTextBounded) {
  // Serves as the field's name and as its value, so quoting either in full would break the limit.
  const std::string huge(1'000'000, 'f');
  std::vector<std::pair<std::string, DataValuePtr>> many;
  // The number makes each name distinct; equal names would replace one another in SetField() and
  // leave a single field.
  for (int i = 0; i < 5000; ++i) many.emplace_back("bogus" + std::to_string(i), Int(1));
  const std::vector<std::pair<std::string, DataValuePtr>> one{{huge, Str(huge)}};
  // Changes the given structure in place through a const cast, so it must get a value that nobody
  // else holds, as the freshly built ones below are.
  const auto with = [](DataValuePtr made,
                       const std::vector<std::pair<std::string, DataValuePtr>>& fields) {
    auto structure = std::const_pointer_cast<Sorn::Data::StructValue>(
        std::static_pointer_cast<const Sorn::Data::StructValue>(made));
    for (const auto& [name, value] : fields) structure->SetField(name, value);
    return DataValuePtr(structure);
  };
  const struct {
    const char* what;
    DataValuePtr input;
  } cases[] = {
      {"a huge extra name, depth 1", with(AddInput(List({}, 1)), one)},
      {"many extra names, depth 1", with(AddInput(List({}, 1)), many)},
      {"a huge extra name, depth 2", AddInput(List({with(ItemValue(), one)}, 1))},
      {"many extra names, depth 2", AddInput(List({with(ItemValue(), many)}, 1))},
  };
  for (const auto& c : cases) {
    const auto result = Call("add", c.input);
    ASSERT_TRUE(result && result->IsError()) << c.what;
    // The 5000 names have at least six characters each, 30,000 in all, so an answer that lists
    // them all cannot stay below 8,000.
    EXPECT_LT(result->GetError()->ToString().size(), 8'000U) << c.what;
    // Rules out one message per undeclared field, even if each message were short.
    EXPECT_LT(MessageIds(result->GetError()).size(), 16U) << c.what;
  }
  // The same limit without the provider's check in front, so the dispatcher has to shorten its
  // messages itself.
  const auto error = Dispatch("add", AddInput(List({with(ItemValue(), many)}, 1)));
  ASSERT_TRUE(error);
  EXPECT_LT(error->ToString().size(), 8'000U);
}

// What only the dispatcher sees: its reading rules and the method's input
// check, which looks one structure level down.
TEST_F(ToyServiceTest, DispatcherChecksInputsOneLevelDown) {
  const std::vector<std::string> extra = {"sorn.invoke.invalid.input",
                                          "sorn.data.compound.field.extra"};
  auto error = Dispatch("add", AddInput(List({}, 1), {{"bogus", Int(1)}}));
  ASSERT_TRUE(error);
  // The provider path reports the same input as unexpected_input; the error name shows which of
  // the two checks refused it.
  EXPECT_EQ(error->GetName(), "com.morvex.sorn.std.errors.invalid_argument");
  EXPECT_EQ(MessageIds(error), extra);

  // One level down: the undeclared field sits in an item of the list, not in the input itself.
  error = Dispatch("add", AddInput(List({ItemValue({{"bogus", Int(1)}})}, 1)));
  EXPECT_EQ(MessageIds(error), extra);

  // Two levels below the input's members an undeclared field stays in its
  // structure's store.
  const auto tag = Struct("com.morvex.toy.shelf.tag", {{"name", Str("m")}, {"bogus", Int(1)}});
  // The path is input, item, main, which is one structure deeper than the check looks, so the call
  // goes through.
  EXPECT_FALSE(Dispatch("add", AddInput(List({ItemValue({{"main", tag}})}, 1))));
  ASSERT_EQ(shelf_->lastItems.size(), 1U);
  // The undeclared field is kept with the tag instead of being dropped without a trace.
  EXPECT_TRUE(shelf_->lastItems.front()->main->unknownFields);

  // The empty string stands for an empty list and an unset optional.
  EXPECT_FALSE(Dispatch("add", AddInput(Str(""), {{"owner", Str("")}})));
  // The call before left one item here, so an empty list shows that this call reached the
  // implementation.
  EXPECT_TRUE(shelf_->lastItems.empty());
  EXPECT_FALSE(shelf_->lastOwner);

  error = Dispatch("list", Struct("operation-input", {{"x", Int(1)}}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetName(), "com.morvex.sorn.std.errors.invalid_argument");
  // A method without parameters refuses with the bare error, so there is no message that names the
  // field.
  EXPECT_TRUE(MessageIds(error).empty());
}

TEST_F(ToyServiceTest, ResultsAndErrorsAreCheckedOnTheWayBack) {
  const std::string ise = "com.morvex.sorn.std.errors.internal_server_error";
  // Get returns an item that breaks the union rule; the input is fine, so the refusal comes from
  // the output check.
  auto result = Call("get", Struct("operation-input", {{"name", Str("x")}}));
  ASSERT_TRUE(result->IsError());
  EXPECT_EQ(result->GetError()->GetName(), ise);
  // Looks at the first id alone, which leaves the detail messages after it open.
  EXPECT_EQ(MessageIds(result->GetError()).front(), "sorn.invoke.invalid.output");

  shelf_->mode = ToyShelf::Mode::kNullResult;
  result = Call("add", AddInput(List({}, 1)));
  EXPECT_EQ(result->GetError()->GetName(), ise);
  // Same error name as for the invalid item, but without fields: a null result is reported with no
  // messages.
  EXPECT_TRUE(result->GetError()->GetFields().empty());

  shelf_->mode = ToyShelf::Mode::kUndeclaredError;
  result = Call("add", AddInput(List({}, 1)));
  EXPECT_EQ(result->GetError()->GetName(), ise);
  // The undeclared error is replaced, and this id is what tells the case from the two before.
  EXPECT_EQ(MessageIds(result->GetError()),
            std::vector<std::string>{"sorn.bindings.method.impl.unexpected"});

  shelf_->mode = ToyShelf::Mode::kDeclaredError;
  result = Call("add", AddInput(List({}, 1)));
  // Listed in AddMethod::Errors, so it arrives unchanged.
  EXPECT_EQ(result->GetError()->GetName(), "com.morvex.sorn.std.errors.not_found");
}

TEST_F(ToyServiceTest, MethodWithoutSlotAnswersSignalNotConnected) {
  // Built by hand, because BindService would connect a slot; nothing is connected here.
  const auto signal = Sorn::Provider::AsyncApiMethodSignal::Create(
      "lonely", Sorn::OperationInput::GetDefinition(), Sorn::Data::VoidDefinition::Create(), {},
      Sorn::L10n::LocalizerHelpers::MakeDefaultLocalizer());
  MethodResultPtr result;
  signal->Invoke(
      Str(""),
      Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
      [&](MethodResultPtr r, Progress, Sorn::Core::ResultContinuation) { result = r; });
  // The loop is not involved, so the answer must have come before Invoke() returned.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetError()->GetName(), "com.morvex.sorn.std.errors.internal_server_error");
  EXPECT_EQ(MessageIds(result->GetError()),
            std::vector<std::string>{"sorn.provider.method.signal.not.connected"});
}

// A second completion is a bug in the service: the first result stands, the
// later ones are dropped and one error line names the method.
TEST_F(ToyServiceTest, SecondCompletionIsIgnoredAndLoggedOnce) {
  InstallFrameworkChannels();  // as the daemon does at start
  // Has to exist before the call, as the line is written while the handler runs.
  LogCapture log;
  shelf_->mode = ToyShelf::Mode::kTwice;
  const auto result = Call("add", AddInput(List({}, 1)));
  ASSERT_TRUE(result);
  // The receipt came first and wins over the NotFound error that follows it.
  EXPECT_FALSE(result->IsError());
  const auto lines = log.Lines("AsyncResult");
  // Two late completions, one line: the second one is dropped silently.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].severity, kError);
  // The text holds the full C++ name of the service type, so renaming ShelfSvc or its namespace
  // changes it.
  EXPECT_EQ(lines[0].message,
            "Result of ::Com::Morvex::Toy::ShelfSvc::Add completed more than once; the later "
            "completion is ignored.");
}

// An implementation may complete later, on its own thread.
TEST_F(ToyServiceTest, CompletionFromAnotherThread) {
  shelf_->mode = ToyShelf::Mode::kKeep;
  // Shared with the callback, which may run on the worker thread.
  auto done = std::make_shared<std::promise<MethodResultPtr>>();
  // Call() does not fit here: it would wait for an answer that comes only after the loop has
  // stopped.
  provider_->Invoke(
      Sorn::Core::MethodIdentifier::Create(
          Sorn::Core::InterfaceIdentifier::Create("com.morvex.toy.shelf"), "add"),
      AddInput(List({ItemValue()}, 1)),
      Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
      [done](MethodResultPtr r, Progress, Sorn::Core::ResultContinuation) {
        done->set_value(std::move(r));
      });
  // The stop is queued behind the call, so this run ends once the handler has stored its holder.
  service_.Post([this] { service_.Stop(); });
  service_.Run();
  // Must come before the thread starts, since a failed assertion leaves the test at once.
  ASSERT_TRUE(shelf_->kept);
  std::thread worker([this] {
    auto receipt = ShelfSvc::Receipt::Create();
    receipt->id = "late";
    shelf_->kept->SetResult(receipt);
  });
  // Nobody runs the loop at this point, so the answer has to be delivered by the worker's
  // SetResult() itself.
  const auto result = done->get_future().get();
  // Joined before the next assertion: leaving the test with a joinable thread would end the whole
  // program.
  worker.join();
  ASSERT_FALSE(result->IsError());
  EXPECT_NE(result->GetOutput()->ToString().find("late"), std::string::npos);
}

// Every step of a stream passes the same conversion and checks; the next
// step is asked for through the continuation.
TEST_F(ToyServiceTest, StreamedResultsFollowTheirContinuations) {
  Sorn::Core::ResultContinuation next;
  std::vector<MethodResultPtr> results;
  // The first step is emitted once the call has reached the implementation.
  provider_->Invoke(
      Sorn::Core::MethodIdentifier::Create(
          Sorn::Core::InterfaceIdentifier::Create("com.morvex.toy.shelf"), "watch"),
      Struct("operation-input", {{"limit", Int(3)}}),
      Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
      [&](MethodResultPtr r, Progress, Sorn::Core::ResultContinuation c) {
        results.push_back(std::move(r));
        next = std::move(c);
      });
  // Queued behind the call, so Watch has stored its holder when Emit() needs it.
  service_.Post([this] {
    shelf_->Emit("s1");
    service_.Stop();
  });
  service_.Run();
  ASSERT_EQ(results.size(), 1U);
  EXPECT_EQ(shelf_->watchLimit, 3);
  // A step that leaves no continuation would end the stream here.
  ASSERT_TRUE(next);
  for (const char* id : {"s2", "s3"}) {
    // Each further step needs a receiver of its own, handed over through the continuation of the
    // step before.
    auto receiver = std::make_shared<Sorn::Core::AsyncApiResultCb>();
    receiver->callback = [&](MethodResultPtr r, Progress, Sorn::Core::ResultContinuation c) {
      results.push_back(std::move(r));
      next = std::move(c);
    };
    // Taken out before use, so that next is filled again only by the step now asked for.
    auto ask = std::exchange(next, nullptr);
    ask(receiver);
    // Asking must have put a new holder in place already, as the loop does not run between here
    // and Emit().
    ASSERT_TRUE(shelf_->stream);
    shelf_->Emit(id);
  }
  ASSERT_EQ(results.size(), 3U);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]->IsError());
    // Steps count from 1, so results[0] must contain "s1" and results[2] "s3"; a lost or swapped
    // step shows up here.
    EXPECT_NE(results[i]->GetOutput()->ToString().find("s" + std::to_string(i + 1)),
              std::string::npos);
  }
}

}  // namespace
