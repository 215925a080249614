/*
 * Drives the collector's Farwind export service through its API binding inside one process, with
 * no network between test and service. The free functions build the structured inputs for the
 * API's methods. The fixture binds one FarwindService to a local provider and turns each
 * asynchronous call into a blocking one by running the API loop until the answer arrives. The
 * tests then check the life of the one allowed instance, the refusal of bad input, and the
 * dispatcher's own check for undeclared fields. Threads started for an instance outlive the calls
 * that made them, so the fixture gathers their ends and waits for them on destruction.
 */
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/adapters/ServiceEnqueuer.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/decode/SpanUtils.h"
#include "collector/runtime/LoopThread.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "farwind/FarwindFilters.h"
#include "farwind/FarwindService.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using Com::Morvex::Pylo::FarwindSvc;
using Sorn::Core::MethodResultPtr;
using Sorn::Data::DataValuePtr;
using namespace JsonTest;

// Full error names as the API reports them; ErrorOf returns the same form, so the tests compare
// whole strings.
const std::string kInvalidArgument = "com.morvex.sorn.std.errors.invalid_argument";
const std::string kUnable = "com.morvex.sorn.std.errors.unable_to_allocate_resource";
const std::string kNotFound = "com.morvex.sorn.std.errors.not_found";

// The resources travel as a list of key and value entries, which is how this input carries a map;
// CountMetric(s, o) gives two entries, "service" and "operation".
DataValuePtr MetricValue(const std::string& key, Fields resources) {
  auto list = Sorn::Data::ListValue::Create(3);
  for (const auto& [name, value] : resources) list->push_back(Entry(Str(name), value));
  return Struct("com.morvex.pylo.farwind.metric", {{"key", Str(key)}, {"resources", list}});
}

// Takes the key from the service's own table, so a renamed metric does not break the tests that
// need a valid key.
DataValuePtr CountMetric(const std::string& service, const std::string& operation) {
  return MetricValue(std::string(FarwindMetricNames[kInvocationCount].key),
                     {{"service", Str(service)}, {"operation", Str(operation)}});
}

// Only the fields the tests vary are parameters; the hostname is fixed and the shard stays unset.
// The caller wraps optional values in Opt, and mind the order: metrics come before source here,
// unlike in the spec.
DataValuePtr CreateInput(DataValuePtr application = Str("app"), DataValuePtr cluster = Unset(),
                         DataValuePtr metrics = Unset(), DataValuePtr source = Unset()) {
  return Struct("operation-input", {{"spec", Struct("com.morvex.pylo.farwind.create_spec",
                                                    {{"hostname", Str("collector.example")},
                                                     {"source", source},
                                                     {"application", application},
                                                     {"cluster", cluster},
                                                     {"shard", Unset()},
                                                     {"metrics", metrics}})}});
}

// Starts with all six fields present but unset, then overwrites the named ones. With no fields
// given, the update is still well formed and asks for no change.
DataValuePtr UpdateInput(const std::string& instance, Fields fields) {
  auto spec = Struct("com.morvex.pylo.farwind.update_spec", {{"hostname", Unset()},
                                                             {"source", Unset()},
                                                             {"application", Unset()},
                                                             {"cluster", Unset()},
                                                             {"shard", Unset()},
                                                             {"metrics", Unset()}});
  for (const auto& [name, value] : fields) spec->SetField(name, value);
  return Struct("operation-input", {{"instance", Str(instance)}, {"spec", spec}});
}

DataValuePtr InstanceInput(const std::string& instance) {
  return Struct("operation-input", {{"instance", Str(instance)}});
}

// Pass Unset() to list without a filter, or the result of Filter, which is already wrapped in Opt.
DataValuePtr ListInput(DataValuePtr filter) {
  return Struct("operation-input", {{"filter", std::move(filter)}});
}

// An unset criterion lets every instance through, while an empty list lets none through.
DataValuePtr Filter(DataValuePtr instances, DataValuePtr hostnames) {
  return Opt(Struct("com.morvex.pylo.farwind.filter_spec",
                    {{"instances", instances}, {"hostnames", hostnames}}));
}

// Each test gets a fresh service, so an instance made in one test cannot use up the single place
// in another.
class FarwindApiTest : public ::testing::Test {
 protected:
  // The initializers build on one another: the service needs the statistics and span services, the
  // interface needs the service, and the provider needs the interface and the API loop. Only
  // apiLoop_ is ever run here; mainLoop_ just serves to construct StatsService.
  FarwindApiTest()
      : stats_(std::make_shared<StatsService>(mainLoop_)),
        spans_(std::make_shared<SpanProcessorService>()),
        farwind_(std::make_shared<FarwindService>(stats_, spans_)),
        iface_(FarwindSvc::BindService(farwind_)),
        provider_(Sorn::Provider::AsyncLocalProvider<>::Create(
            Sorn::Asio::MakeServiceEnqueuer(apiLoop_), {iface_})) {}

  // The members are still alive while this body runs, so the clean-up can go through the API
  // itself. A metrics sender that is still present is the sign that an instance was left; without
  // one, only the waiting remains.
  ~FarwindApiTest() override {
    // Stops the senders' threads of an instance a test left behind.
    if (auto sender = farwind_->GetMetricsSender()) {
      // The id is not stored by the fixture, so it is asked for with an unfiltered list, and each
      // instance found is deleted.
      auto list = Call("list", ListInput(Unset()));
      FarwindSvc::ListResult result;
      Sorn::BaseMessageList messages;
      Sorn::Binding::FromValue(list->GetOutput(), result, messages);
      for (const auto& summary : result.summaries) Call("delete", InstanceInput(summary->instance));
    }
    // The senders' threads are detached: waiting for their ends keeps them
    // from releasing the logging core while the test program ends.
    for (const auto& end : senderEnds_) EXPECT_TRUE(end.WaitFor(std::chrono::seconds(30)));
  }

  MethodResultPtr Call(const std::string& method, const DataValuePtr& input) {
    // The count and the result live on the heap and the callback holds its own references: an
    // answer coming after the deadline would otherwise write to locals that are gone.
    auto answers = std::make_shared<int>(0);
    auto result = std::make_shared<MethodResultPtr>();
    provider_->Invoke(
        Sorn::Core::MethodIdentifier::Create(
            Sorn::Core::InterfaceIdentifier::Create("com.morvex.pylo.farwind"), method),
        input,
        Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
        [this, answers, result](MethodResultPtr r, Sorn::Progress, Sorn::Core::ResultContinuation) {
          ++*answers;
          *result = std::move(r);
          // Ends the Run below as soon as the answer is in; without it each call would last until
          // the deadline.
          apiLoop_.Stop();
        });
    // Keeps a method that never answers from hanging the test program: after ten seconds the loop
    // stops with the count still 0.
    const auto deadline =
        apiLoop_.CreateTimer(std::chrono::seconds(10), [this] { apiLoop_.Stop(); });
    apiLoop_.Run();
    // Catches both a missing answer (0) and a repeated one (2 or more). After a missing one the
    // returned pointer is null.
    EXPECT_EQ(*answers, 1) << method;
    // Gathered after every call, so that the ends seen while an instance existed are still at hand
    // in the destructor once it is deleted.
    for (const auto& end : farwind_->GetSenderEnds()) senderEnds_.push_back(end);
    return *result;
  }

  // Gives the empty string for success and also for a null result; the latter has already failed
  // the test in Call.
  std::string ErrorOf(const MethodResultPtr& result) {
    if (!result || !result->GetError()) return "";
    return result->GetError()->GetName();
  }

  std::string Create(const DataValuePtr& input = CreateInput()) {
    const auto result = Call("create", input);
    EXPECT_FALSE(result->IsError()) << ErrorOf(result);
    FarwindSvc::CreateResult created;
    Sorn::BaseMessageList messages;
    EXPECT_TRUE(Sorn::Binding::FromValue(result->GetOutput(), created, messages));
    return created.instance;
  }

  // For ids that should exist, since a refusal fails the test here. Expected refusals go through
  // Call and ErrorOf instead.
  FarwindSvc::Info Get(const std::string& instance) {
    const auto result = Call("get", InstanceInput(instance));
    FarwindSvc::Info info;
    Sorn::BaseMessageList messages;
    EXPECT_TRUE(Sorn::Binding::FromValue(result->GetOutput(), info, messages)) << ErrorOf(result);
    return info;
  }

  // Flattens each summary to "instance@hostname", so one vector comparison checks the ids, the
  // hostnames and the number of matches together.
  std::vector<std::string> Summaries(const DataValuePtr& filter) {
    const auto result = Call("list", ListInput(filter));
    FarwindSvc::ListResult list;
    Sorn::BaseMessageList messages;
    EXPECT_TRUE(Sorn::Binding::FromValue(result->GetOutput(), list, messages)) << ErrorOf(result);
    std::vector<std::string> out;
    for (const auto& summary : list.summaries) {
      out.push_back(summary->instance + "@" + summary->hostname);
    }
    return out;
  }

  // The dispatcher alone, as if the strict check had let the input through:
  // the error's message ids.
  std::vector<std::string> Dispatch(const std::string& method, const DataValuePtr& input) {
    // Looks the method up in the interface and calls its slot directly, going round provider_,
    // whose check would otherwise see the input first.
    Sorn::Provider::AsyncApiMethodPtr entry;
    Sorn::BaseMessageList messages;
    EXPECT_TRUE(iface_->GetMethod(method, entry, messages));
    auto& slot = std::static_pointer_cast<Sorn::Provider::AsyncApiMethodSignal>(entry)->GetSlot();
    std::shared_ptr<const Sorn::Data::ErrorValue> error;
    // No loop runs here, and the error is captured by reference, so this suits only calls answered
    // before the slot returns, as the refusals tested here are.
    slot(input,
         Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>()),
         [&](DataValuePtr, std::shared_ptr<const Sorn::Data::ErrorValue> e, Sorn::Progress,
             Sorn::Provider::MethodContinuation) { error = std::move(e); });
    // The error's name comes first, then its message ids in their order. An empty vector means no
    // error was delivered.
    std::vector<std::string> ids;
    if (!error) return ids;
    ids.push_back(error->GetName());
    DataValuePtr list;
    if (!error->GetField("messages", list, messages)) return ids;
    for (const auto& element : *std::static_pointer_cast<const Sorn::Data::ListValue>(list)) {
      DataValuePtr id;
      std::static_pointer_cast<const Sorn::Data::StructValue>(element)->GetField("id", id,
                                                                                 messages);
      ids.push_back(std::static_pointer_cast<const Sorn::Data::StringValue>(id)->GetValue());
    }
    return ids;
  }

  // Declaration order is construction order, and destruction runs in reverse: the loops come first
  // because StatsService and the provider are built on them, and so they also go last.
  Service mainLoop_;
  Service apiLoop_;
  std::shared_ptr<StatsService> stats_;
  std::shared_ptr<SpanProcessorService> spans_;
  std::shared_ptr<FarwindService> farwind_;
  std::shared_ptr<const Sorn::Provider::AsyncApiInterface> iface_;
  std::shared_ptr<Sorn::Provider::AsyncLocalProvider<>> provider_;
  // The sender threads of every instance the test made.
  std::vector<LoopEnd> senderEnds_;
};

TEST_F(FarwindApiTest, LifecycleOfTheSingleInstance) {
  EXPECT_TRUE(Summaries(Unset()).empty());
  const std::string id = Create();
  // The shape of a random (version 4) UUID in lower case: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  // Defaults: this host as source, "none" cluster and shard, the default metrics.
  const auto info = Get(id);
  EXPECT_EQ(info.hostname, "collector.example");
  EXPECT_EQ(info.source, GetHostname());
  EXPECT_EQ(info.application, "app");
  EXPECT_EQ(info.cluster, "none");
  EXPECT_EQ(info.shard, "none");
  // Stops the test on a mismatch, because back() on an empty list in the next check would be
  // undefined.
  ASSERT_EQ(info.metrics.size(), DefaultMetrics().size());
  EXPECT_EQ(info.metrics.back()->resources.at("workflow"), "*");

  // One instance at most; bad input is refused as such even then.
  EXPECT_EQ(ErrorOf(Call("create", CreateInput())), kUnable);
  EXPECT_EQ(ErrorOf(Call("create", CreateInput(Str("")))), kInvalidArgument);

  // List filters.
  const std::string self = id + "@collector.example";
  EXPECT_EQ(Summaries(Unset()), std::vector<std::string>{self});
  // The same id given twice still yields one summary: the filter acts as a set.
  EXPECT_EQ(Summaries(Filter(List({Str(id), Str(id)}), Unset())), std::vector<std::string>{self});
  EXPECT_TRUE(Summaries(Filter(List({Str("other")}), Unset())).empty());
  EXPECT_TRUE(Summaries(Filter(Unset(), List({Str("elsewhere")}))).empty());
  EXPECT_TRUE(Summaries(Filter(List({}), Unset())).empty());
  EXPECT_EQ(Summaries(Filter(Unset(), List({Str("collector.example")}))),
            std::vector<std::string>{self});

  // Update: set fields change, the others stay; refusals change nothing.
  EXPECT_FALSE(Call("update", UpdateInput(id, {{"cluster", Opt(Str("c2"))}}))->IsError());
  EXPECT_EQ(Get(id).cluster, "c2");
  EXPECT_EQ(Get(id).application, "app");
  EXPECT_EQ(ErrorOf(Call("update", UpdateInput(id, {{"shard", Opt(Str(""))}}))), kInvalidArgument);
  EXPECT_EQ(
      ErrorOf(Call("update", UpdateInput(id, {{"metrics", Opt(List({CountMetric("s", "")}))}}))),
      kInvalidArgument);
  // The refused update above carried one metric, so an unchanged count shows the old list was
  // kept.
  EXPECT_EQ(Get(id).metrics.size(), DefaultMetrics().size());
  // A list that is set but empty replaces the metrics with none; the unset list in the last update
  // leaves them alone.
  EXPECT_FALSE(Call("update", UpdateInput(id, {{"metrics", Opt(List({}))}}))->IsError());
  EXPECT_TRUE(Get(id).metrics.empty());
  EXPECT_FALSE(Call("update", UpdateInput(id, {}))->IsError());

  // Wrong, empty and deleted ids.
  for (const std::string& bad : std::vector<std::string>{"", "0", id + "x"}) {
    // The id with an "x" added would pass if only the beginning were compared.
    EXPECT_EQ(ErrorOf(Call("get", InstanceInput(bad))), kNotFound);
    EXPECT_EQ(ErrorOf(Call("update", UpdateInput(bad, {}))), kNotFound);
    EXPECT_EQ(ErrorOf(Call("delete", InstanceInput(bad))), kNotFound);
  }
  EXPECT_FALSE(Call("delete", InstanceInput(id))->IsError());
  EXPECT_EQ(ErrorOf(Call("get", InstanceInput(id))), kNotFound);
  EXPECT_EQ(ErrorOf(Call("delete", InstanceInput(id))), kNotFound);
  EXPECT_TRUE(Summaries(Unset()).empty());

  // A new create gets a new id.
  const std::string second = Create();
  // That this create succeeds at all shows the delete gave the single place back.
  EXPECT_NE(second, id);
}

TEST_F(FarwindApiTest, CreateRefusesBadInput) {
  const std::string count(FarwindMetricNames[kInvocationCount].key);
  // In order: empty application, empty cluster, empty source wrapped in Opt, a good metric
  // followed by one with an empty operation (one bad entry refuses the whole list), a key with a
  // trailing blank, and a resource the count metric does not take.
  const std::vector<DataValuePtr> bad = {
      CreateInput(Str("")),
      CreateInput(Str("app"), Opt(Str(""))),
      CreateInput(Str("app"), Unset(), Unset(), Opt(Str(""))),
      CreateInput(Str("app"), Unset(), Opt(List({CountMetric("*", "*"), CountMetric("s", "")}))),
      CreateInput(
          Str("app"), Unset(),
          Opt(List({MetricValue(count + " ", {{"service", Str("*")}, {"operation", Str("*")}})}))),
      CreateInput(
          Str("app"), Unset(),
          Opt(List({MetricValue(
              count, {{"service", Str("*")}, {"operation", Str("*")}, {"workflow", Str("*")}})}))),
  };
  for (const auto& input : bad) {
    EXPECT_EQ(ErrorOf(Call("create", input)), kInvalidArgument);
  }
  // None of the refused creates may leave an instance behind, which would also make the create
  // below fail.
  EXPECT_TRUE(Summaries(Unset()).empty());

  // The empty string stands for an unset source; an empty list exports nothing.
  const std::string id = Create(CreateInput(Str("app"), Opt(Str("c")), Opt(List({})), Str("")));
  const auto info = Get(id);
  // The source was passed as a bare empty string, not wrapped in Opt as in the refused case above,
  // and so falls back to the host's name.
  EXPECT_EQ(info.source, GetHostname());
  EXPECT_EQ(info.cluster, "c");
  EXPECT_TRUE(info.metrics.empty());
}

TEST_F(FarwindApiTest, DispatcherRefusesUndeclaredFieldsAndVoidAnswersAreVoid) {
  // Complete and valid but for "zeta", so the extra field is the only ground for refusal.
  const auto extra = Struct("com.morvex.pylo.farwind.create_spec", {{"hostname", Str("h")},
                                                                    {"source", Unset()},
                                                                    {"application", Str("app")},
                                                                    {"cluster", Unset()},
                                                                    {"shard", Unset()},
                                                                    {"metrics", Unset()},
                                                                    {"zeta", Str("z")}});
  EXPECT_EQ(Dispatch("create", Struct("operation-input", {{"spec", extra}})),
            (std::vector<std::string>{kInvalidArgument, "sorn.invoke.invalid.input",
                                      "sorn.data.compound.field.extra"}));
  // Here the undeclared field sits at the top level of the input, not inside the spec, and is
  // refused with the same ids.
  EXPECT_EQ(Dispatch("get", Struct("operation-input", {{"instance", Str("x")}, {"y", Str("")}})),
            (std::vector<std::string>{kInvalidArgument, "sorn.invoke.invalid.input",
                                      "sorn.data.compound.field.extra"}));
  EXPECT_TRUE(Summaries(Unset()).empty());

  const std::string id = Create();
  const auto updated = Call("update", UpdateInput(id, {}));
  // An assertion, since the output is dereferenced next. The texts are compared because comparing
  // the pointers would only tell whether both are the same object.
  ASSERT_TRUE(updated->GetOutput());
  EXPECT_EQ(updated->GetOutput()->ToString(), Void()->ToString());
  const auto deleted = Call("delete", InstanceInput(id));
  ASSERT_TRUE(deleted->GetOutput());
  EXPECT_EQ(deleted->GetOutput()->ToString(), Void()->ToString());
}

}  // namespace
