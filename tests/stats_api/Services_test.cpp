// The counters and queries services in-process: bound as the daemon binds
// them, behind the administrator authorisation and the local provider, over
// a real statistics engine fed with batches decoded by the real span
// processor from agent datagrams.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/adapters/ServiceEnqueuer.h"
#include "api/stats/StatsInterfaces.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/stats/StatsService.h"
#include "sorn/binding/Binding.h"
#include "sorn/core/protocol/JsonApiResponseSerializer.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "stats_api/StreamService.h"
#include "tests/collector/stats/StatsTestSupport.h"
#include "tests/sorn/binding/BindingTestSupport.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace JsonTest;
using Sorn::Core::MethodResultPtr;
using Sorn::Data::DataValue;
namespace jt = jaegertracing::thrift;
using Strings = std::vector<std::string>;

// Reads of output values.
DataValuePtr Get(const DataValuePtr& value, const std::string& field) {
  DataValuePtr out;
  Sorn::BaseMessageList ignored;
  EXPECT_TRUE(std::static_pointer_cast<const Sorn::Data::CompoundValue>(value)->GetField(field, out,
                                                                                         ignored))
      << field;
  if (const auto optional = std::dynamic_pointer_cast<const Sorn::Data::OptionalValue>(out)) {
    return optional->IsSet() ? optional->GetValue() : nullptr;
  }
  return out;
}
std::string Text(const DataValuePtr& value) {
  return std::static_pointer_cast<const Sorn::Data::StringValue>(value)->GetValue();
}
std::int64_t Long(const DataValuePtr& value) {
  return std::static_pointer_cast<const Sorn::Data::IntegerValue>(value)->GetValue();
}
const Sorn::Data::ListValue& Elements(const DataValuePtr& value) {
  return static_cast<const Sorn::Data::ListValue&>(*value);
}
// An execution's snapshots as a reader of values has them: the list's own,
// then those of its pages, read once.
std::vector<DataValuePtr> Snapshots(const DataValuePtr& result) {
  const auto& list = Elements(Get(result, "snapshots"));
  std::vector<DataValuePtr> all(list.begin(), list.end());
  if (const auto& pages = list.GetPages()) {
    while (const auto page = pages->Next()) all.insert(all.end(), page->begin(), page->end());
  }
  return all;
}
std::string ErrorName(const MethodResultPtr& result) {
  return result && result->GetError() ? result->GetError()->GetName() : "no error";
}
std::string ErrorType(const MethodResultPtr& result) {
  return Text(Get(result->GetError(), "error_type"));
}

// "service/operation" of a snapshot value, from its resource ids [operation, service].
std::string PairOf(const DataValuePtr& snapshot) {
  const auto& ids = Elements(Get(snapshot, "resource_ids"));
  return Text(Get(ids.back(), "id_value")) + "/" + Text(Get(ids.front(), "id_value"));
}

DataValuePtr Instance(const std::string& counter, const std::string& service,
                      const std::string& operation, DataValuePtr chandle = Unset(),
                      DataValuePtr edition = Unset()) {
  return Struct(
      "com.morvex.stats.provider.counter_instance",
      {{"counter", Str(counter)},
       {"edition", edition},
       {"chandle", chandle},
       {"resource_ids",
        List({Entry(Str("service"), Str(service)), Entry(Str("operation"), Str(operation))}, 3)}});
}

DataValuePtr CreateInput(std::int64_t ttl, std::initializer_list<DataValuePtr> instances) {
  return Struct("operation-input", {{"spec", Struct("com.morvex.stats.provider.queries.create_spec",
                                                    {{"time_to_live", Int(ttl)},
                                                     {"view", Opt(Str("v"))},
                                                     {"instances", List(instances, 1)}})}});
}
DataValuePtr ById(const std::string& id) { return Struct("operation-input", {{"query", Str(id)}}); }

const std::string kInvocations = "operation.invocations.SERVICE.OPERATION";
const std::string kErrors = "operation.errors.SERVICE.OPERATION";
const std::string kDurations = "operation.durations.SERVICE.OPERATION";
const std::string kTime = "operation.time.SERVICE.OPERATION";
const std::string kSpan = "operation.span.SERVICE.OPERATION";

class StatsApiServices : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessObjects();
    StatsTest::RunMainServiceJobs();
    processor_->AddHandler(this, [this](const SpanProcessorService::BatchPtr& batch) {
      std::lock_guard lock(decodedMutex_);
      decoded_.push_back(batch);
    });
    processorThread_ = std::thread([this] { processor_->Run(); });
    std::promise<void> running;
    processor_->Post([&] { running.set_value(); });
    running.get_future().wait();
  }
  void TearDown() override {
    processor_->Stop();
    processorThread_.join();
    StatsTest::RunMainServiceJobs();
  }

  // The batch as the daemon's batch handlers get it: sent as an agent
  // datagram and decoded by the span processor.
  SpanProcessorService::BatchPtr Decode(const jt::Batch& batch) {
    const std::string datagram = AgentDatagram::EmitBatch(batch);
    auto buffer = pool_->GetBuffer();
    std::copy(datagram.begin(), datagram.end(), buffer->begin());
    std::size_t before = 0;
    {
      std::lock_guard lock(decodedMutex_);
      before = decoded_.size();
    }
    processor_->Process(Scap::Format{}, std::move(buffer),
                        static_cast<std::uint16_t>(datagram.size()));
    EXPECT_TRUE(Testing::WaitUntil([&] {
      std::lock_guard lock(decodedMutex_);
      return decoded_.size() > before;
    }));
    std::lock_guard lock(decodedMutex_);
    return decoded_.back();
  }

  // Counted by the engine, the query updates run.
  void Feed(const jt::Batch& batch) {
    stats_->ProcessBatch(Decode(batch));
    StatsTest::RunMainServiceJobs();
  }

  static jt::Span SpanOf(const std::string& operation, std::int64_t durationUs,
                         bool error = false) {
    auto span = StatsTest::Span(operation, durationUs);
    if (error) span.__set_tags({StatsTest::BoolTag("error", true)});
    return span;
  }
  static jt::Batch BatchOf(const std::string& service, std::vector<jt::Span> spans) {
    jt::Batch batch;
    batch.process.serviceName = service;
    batch.spans = std::move(spans);
    return batch;
  }

  // The authentication result the token handlers store.
  static DataValuePtr Token(bool administrator) {
    return Struct("SamlToken", {{"username", Str("ann")},
                                {"domain", Str("example.org")},
                                {"isAdministrator", Bool(administrator)}});
  }

  // One call through the authorisation and the local provider, with the
  // API loop run until it is answered.
  // Starts one call; `done` gets its result on the API loop.
  void Start(const std::string& service, const std::string& method, const DataValuePtr& input,
             DataValuePtr authn, std::function<void(MethodResultPtr)> done) {
    auto activation =
        Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>());
    activation->SetAuthnResult(std::move(authn));
    chain_->Invoke(
        Sorn::Core::MethodIdentifier::Create(
            Sorn::Core::InterfaceIdentifier::Create("com.morvex.stats.provider." + service),
            method),
        input, activation,
        [done = std::move(done)](MethodResultPtr r, Sorn::Progress,
                                 Sorn::Core::ResultContinuation) { done(std::move(r)); });
  }

  MethodResultPtr Call(const std::string& service, const std::string& method,
                       const DataValuePtr& input, DataValuePtr authn = Token(true)) {
    auto result = std::make_shared<MethodResultPtr>();
    auto answers = std::make_shared<int>(0);
    Start(service, method, input, std::move(authn), [this, result, answers](MethodResultPtr r) {
      ++*answers;
      *result = std::move(r);
      api_.Stop();
    });
    const auto deadline = api_.CreateTimer(30s, [this] { api_.Stop(); });
    api_.Run();
    EXPECT_EQ(*answers, 1) << service << "." << method;
    return *result;
  }

  MethodResultPtr Queries(const std::string& method, const DataValuePtr& input) {
    return Call("queries", method, input);
  }
  std::string Create(std::int64_t ttl, std::initializer_list<DataValuePtr> instances) {
    const auto result = Queries("create", CreateInput(ttl, instances));
    EXPECT_FALSE(result->IsError()) << ErrorName(result);
    return result->IsError() ? std::string() : Text(Get(result->GetOutput(), "query"));
  }
  Strings QueryIds() {
    Strings ids;
    const auto result = Queries("list", Struct("operation-input", {}));
    for (const auto& id : Elements(result->GetOutput())) {
      ids.push_back(Text(id));
    }
    return ids;
  }

  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>(4);
  std::shared_ptr<SpanProcessorService> processor_ = std::make_shared<SpanProcessorService>();
  std::thread processorThread_;
  std::mutex decodedMutex_;
  std::vector<SpanProcessorService::BatchPtr> decoded_;

  Service api_;
  std::shared_ptr<StatsService> stats_ = std::make_shared<StatsService>(StatsTest::MainLoop());
  StatsInterfaces interfaces_ = MakeStatsInterfaces(api_, stats_);
  std::shared_ptr<Sorn::Core::AsyncApiProvider> chain_ =
      MakeAdminAuthz(api_, GuardedSetOf(interfaces_.interfaces),
                     Sorn::Provider::AsyncLocalProvider<>::Create(
                         Sorn::Asio::MakeServiceEnqueuer(api_), interfaces_.interfaces));
};

TEST_F(StatsApiServices, CounterCatalog) {
  const auto first =
      Call("counters", "list",
           Struct("operation-input", {{"filter", Opt(List({}, 1))}, {"since", Opt(Int(5))}}));
  ASSERT_FALSE(first->IsError()) << ErrorName(first);
  const auto& counters = Elements(Get(first->GetOutput(), "registered"));
  Strings ids;
  std::int64_t edition = 0;
  for (const auto& counter : counters) {
    ids.push_back(Text(Get(counter, "id")));
    const auto& editions = Elements(Get(counter, "editions"));
    ASSERT_EQ(editions.size(), 1u);
    const auto& metadata = editions.front();
    EXPECT_EQ(Long(Get(metadata, "id")), edition);
    // Only the durations counter has secondary units: microseconds of its bins.
    EXPECT_EQ(Get(metadata, "unit_info_secondary") != nullptr, edition == 2);
    EXPECT_EQ(Text(Get(Get(metadata, "label"), "id")), ids.back() + ".label");
    const auto& schema = Elements(Get(counter, "rsrc_id_schema"));
    ASSERT_EQ(schema.size(), 2u);
    EXPECT_EQ(Text(Get(schema.front(), "key")), "operation");
    EXPECT_EQ(Text(Get(schema.front(), "parent")), "service");
    EXPECT_EQ(Text(Get(schema.front(), "query_options")), "EQUAL_ALL");
    EXPECT_EQ(Text(Get(schema.back(), "parent")), "@self");
    ++edition;
  }
  EXPECT_EQ(ids, (Strings{kInvocations, kErrors, kDurations, kTime, kSpan}));
  const auto& durations = Elements(Get(*std::next(counters.begin(), 2), "editions")).front();
  EXPECT_EQ(Text(Get(Get(durations, "type_info"), "type")), "SIMPLE_HISTOGRAM");
  EXPECT_EQ(Text(Get(Get(durations, "unit_factor_info_secondary"), "unit_factor")), "MICRO");
  // unitfactor.one's label has an empty default text.
  const auto one = Get(Get(Get(durations, "unit_factor_info"), "label"), "default_message");
  EXPECT_EQ(Text(one), "");
  EXPECT_TRUE(Elements(Get(first->GetOutput(), "unregistered")).empty());

  const auto second = Call("counters", "list", Struct("operation-input", {}));
  EXPECT_EQ(Long(Get(second->GetOutput(), "last_updated")),
            Long(Get(first->GetOutput(), "last_updated")));
}

TEST_F(StatsApiServices, CreateGetListExecuteDelete) {
  EXPECT_TRUE(QueryIds().empty());
  Feed(BatchOf("web", {SpanOf("get", 1000, true), SpanOf("get", 5000), SpanOf("put", 2000)}));
  Feed(BatchOf("db", {SpanOf("get", 3000)}));

  const std::string all = Create(30, {Instance(kInvocations, "*", "*")});
  const std::string web = Create(
      30, {Instance(kTime, "web", "*"), Instance(kErrors, "*", "get", Opt(Int(7)), Opt(Int(0)))});
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(all, uuid4)) << all;
  EXPECT_NE(all, web);
  Strings sorted{all, web};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(QueryIds(), sorted);

  const auto info = Queries("get", ById(web))->GetOutput();
  EXPECT_EQ(Text(Get(info, "query")), web);
  EXPECT_EQ(Text(Get(info, "view")), "v");
  EXPECT_EQ(Text(Get(info, "owner")), "");
  EXPECT_EQ(Elements(Get(info, "instances")).size(), 2u);

  auto executed = Queries("execute", ById(all));
  ASSERT_FALSE(executed->IsError()) << ErrorName(executed);
  auto result = executed->GetOutput();
  EXPECT_EQ(Text(Get(result, "query")), all);
  Sorn::DateTime stamp;
  EXPECT_TRUE(Sorn::DateTime::Parse(Text(Get(result, "timestamp")), stamp));
  Strings pairs;
  const auto snapshots = Snapshots(result);
  for (const auto& snapshot : snapshots) pairs.push_back(PairOf(snapshot));
  EXPECT_EQ(pairs, (Strings{"web/get", "web/put", "db/get"}));
  ASSERT_FALSE(snapshots.empty());
  const auto first = Elements(Get(snapshots.front(), "values")).front();
  EXPECT_EQ(Text(Get(first, "metric")), kInvocations);
  EXPECT_EQ(
      std::static_pointer_cast<const Sorn::Data::DoubleValue>(Get(first, "value"))->GetValue(),
      2.0);

  // A chandle replaces the metric; the time is in milliseconds.
  result = Queries("execute", ById(web))->GetOutput();
  pairs.clear();
  Strings values;
  for (const auto& snapshot : Snapshots(result)) {
    pairs.push_back(PairOf(snapshot));
    for (const auto& value : Elements(Get(snapshot, "values"))) {
      const auto number =
          std::static_pointer_cast<const Sorn::Data::DoubleValue>(Get(value, "value"));
      values.push_back((Get(value, "chandle") ? "#" + std::to_string(Long(Get(value, "chandle")))
                                              : Text(Get(value, "metric")).substr(0, 14)) +
                       "=" + std::to_string(static_cast<int>(number->GetValue())));
    }
  }
  EXPECT_EQ(pairs, (Strings{"web/get", "web/put", "db/get"}));
  EXPECT_EQ(values, (Strings{"#7=1", "operation.time=6", "operation.time=2", "#7=0"}));

  // Update changes nothing; unknown ids are not found.
  const auto update = Queries(
      "update",
      Struct("operation-input", {{"query", Str(all)},
                                 {"spec", Struct("com.morvex.stats.provider.queries.update_spec",
                                                 {{"time_to_live", Opt(Int(9))}})}}));
  EXPECT_EQ(ErrorName(update), "com.morvex.sorn.std.errors.not_found");
  EXPECT_EQ(Long(Get(Queries("get", ById(all))->GetOutput(), "time_to_live")), 30);
  LogCapture capture;
  for (const std::string method : {"get", "execute", "delete"}) {
    const auto missing = Queries(method, ById("no-such-query\n"));
    EXPECT_EQ(ErrorName(missing), "com.morvex.sorn.std.errors.not_found") << method;
    EXPECT_EQ(ErrorType(missing), "NOT_FOUND");
    EXPECT_TRUE(Elements(Get(missing->GetError(), "messages")).empty());
  }
  // The explanation goes to the log, with the client's control bytes escaped.
  const auto lines = capture.Lines("QueriesService");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "Query \"no-such-query\\x0a\" not found.");
  EXPECT_EQ(lines.front().severity, kInfo);

  const auto deleted = Queries("delete", ById(all));
  EXPECT_FALSE(deleted->IsError());
  EXPECT_EQ(deleted->GetOutput()->GetType(), Sorn::Data::kTypeVoid);
  EXPECT_EQ(QueryIds(), Strings{web});
  EXPECT_EQ(ErrorName(Queries("delete", ById(all))), "com.morvex.sorn.std.errors.not_found");
}

// An execution answers with no snapshot of its own and leaves every pair to
// pages made as the answer is written: written, it is the text of the same
// reading made at once.
TEST_F(StatsApiServices, ALargeExecutionIsWrittenPageByPage) {
  constexpr std::uint64_t kPairs = 3 * QueriesService::kPagePairs + 5;
  std::vector<jt::Span> spans;
  for (std::uint64_t i = 0; i < kPairs; ++i) spans.push_back(SpanOf("op" + std::to_string(i), 10));
  Feed(BatchOf("many", std::move(spans)));
  const std::string id =
      Create(30, {Instance(kInvocations, "*", "*"), Instance(kErrors, "*", "*")});
  const auto executed = Queries("execute", ById(id));
  ASSERT_FALSE(executed->IsError()) << ErrorName(executed);
  const auto& first = Elements(Get(executed->GetOutput(), "snapshots"));
  EXPECT_EQ(first.size(), 0u);
  EXPECT_TRUE(first.GetPages());

  const auto write = [](const Sorn::Core::MethodResultPtr& result) {
    Output out;
    Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Sorn::Protocol::Json::Secure>()
        .SerializeResult(nullptr, result, out.Range(), false);
    // The two readings differ in their time only.
    return std::regex_replace(out.Text(), std::regex(R"("timestamp":"[^"]*")"), "");
  };
  const auto whole = interfaces_.queries->ExecuteEx(id);
  ASSERT_FALSE(whole.Failed());
  DataValuePtr value;
  Sorn::BaseMessageList messages;
  ASSERT_TRUE(Sorn::Binding::ToValue(*whole.Value(), value, messages));
  EXPECT_EQ(whole.Value()->snapshots.size(), kPairs);
  EXPECT_EQ(write(executed), write(Sorn::Core::MethodResult::CreateOutput(value)));
}

// The pages write their snapshots' text themselves, without values: in both
// forms it is the text of the values, names that need escapes or hold
// invalid UTF-8, histograms and handles included. Each execution reads a
// query of its own (the histograms are those since the query's previous
// execution or creation), all of them the same.
TEST_F(StatsApiServices, PagesWriteTheTextOfTheirValues) {
  constexpr std::uint64_t kPairs = 2 * QueriesService::kPagePairs + 7;
  const std::vector<std::string> names = {"q\"\\\x01\b\f\n\r\t\x1f/", "\xff\xfe\xc3",
                                          "\xc3\xa9t\xc3\xa9", "plain"};
  std::vector<jt::Span> spans;
  for (std::uint64_t i = 0; i < kPairs; ++i) {
    const std::string name = names[i % names.size()] + std::to_string(i);
    spans.push_back(SpanOf(name, 10 + static_cast<std::int64_t>(i) * 1000, i % 3 == 0));
    spans.push_back(SpanOf(name, 2500));
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(
        Create(30, {Instance(kInvocations, "*", "*"), Instance(kErrors, "*", "*", Opt(Int(-7))),
                    Instance(kDurations, "*", "*")}));
  }
  // Counted after the queries exist: their histograms hold these spans.
  Feed(BatchOf("svc\x7f\xe2\x82", std::move(spans)));

  for (const bool tagged : {true, false}) {
    const auto write = [tagged](const Sorn::Core::MethodResultPtr& result) {
      Output out;
      if (tagged) {
        Sorn::Protocol::Json::JsonApiResponseSerializer<Sorn::Protocol::Json::Secure>()
            .SerializeResult(nullptr, result, out.Range(), false);
      } else {
        Sorn::Protocol::Json::JsonApiDirectResponseSerializer<Sorn::Protocol::Json::Secure>()
            .SerializeResult(nullptr, result, out.Range(), false);
      }
      // The readings differ in their query and time only.
      return std::regex_replace(out.Text(), std::regex(R"re("(timestamp|query)":"[^"]*")re"), "");
    };
    const std::string& paged = ids[tagged ? 0 : 2];
    const std::string& whole = ids[tagged ? 1 : 3];
    const auto executed = Queries("execute", ById(paged));
    ASSERT_FALSE(executed->IsError()) << ErrorName(executed);
    EXPECT_TRUE(Elements(Get(executed->GetOutput(), "snapshots")).GetPages());
    const auto reading = interfaces_.queries->ExecuteEx(whole);
    ASSERT_FALSE(reading.Failed());
    ASSERT_EQ(reading.Value()->snapshots.size(), kPairs);
    DataValuePtr value;
    Sorn::BaseMessageList messages;
    ASSERT_TRUE(Sorn::Binding::ToValue(*reading.Value(), value, messages));
    const std::string expected = write(Sorn::Core::MethodResult::CreateOutput(value));
    // The fixture reaches what it is for: escapes, replaced bytes, histograms.
    EXPECT_NE(expected.find(R"(\u0001\b\f\n\r\t\u001F/)"), std::string::npos);
    EXPECT_NE(expected.find("\xef\xbf\xbd"), std::string::npos);
    EXPECT_NE(expected.find("bins"), std::string::npos);
    EXPECT_NE(expected.find("-7"), std::string::npos);
    EXPECT_EQ(write(executed), expected) << (tagged ? "tagged" : "clean");
  }
}

TEST_F(StatsApiServices, InvalidInstancesAreRefused) {
  const auto pair = [](const std::string& k1, const std::string& v1, const std::string& k2,
                       const std::string& v2) {
    return List({Entry(Str(k1), Str(v1)), Entry(Str(k2), Str(v2))}, 3);
  };
  struct Case {
    std::string label;
    DataValuePtr instance;
  };
  const auto with = [](DataValuePtr ids, const std::string& counter = kInvocations,
                       DataValuePtr edition = Unset()) {
    return Struct("com.morvex.stats.provider.counter_instance", {{"counter", Str(counter)},
                                                                 {"edition", edition},
                                                                 {"chandle", Unset()},
                                                                 {"resource_ids", ids}});
  };
  const std::vector<Case> cases{
      {"edition 1", Instance(kInvocations, "*", "*", Unset(), Opt(Int(1)))},
      {"a metric name", Instance("operation.invocations", "*", "*")},
      {"one key", with(List({Entry(Str("service"), Str("*"))}, 3))},
      {"three keys", with(List({Entry(Str("service"), Str("*")), Entry(Str("operation"), Str("*")),
                                Entry(Str("host"), Str("*"))},
                               3))},
      {"a capital key", with(pair("Service", "*", "operation", "*"))},
      {"an empty value", with(pair("service", "", "operation", "*"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = Queries("create", CreateInput(30, {Instance(kTime, "*", "*"), c.instance}));
    EXPECT_EQ(ErrorName(result), "com.morvex.sorn.std.errors.invalid_argument");
    EXPECT_EQ(ErrorType(result), "INVALID_ARGUMENT");
  }
  EXPECT_TRUE(QueryIds().empty());
  // Edition 0 and no instances at all are accepted.
  Create(30, {Instance(kInvocations, "*", "*", Unset(), Opt(Int(0)))});
  Create(30, {});
  EXPECT_EQ(QueryIds().size(), 2u);
}

TEST_F(StatsApiServices, TenQueriesAtMostAndTimeToLiveClamped) {
  const std::vector<std::pair<std::int64_t, std::int64_t>> clamp{
      {0, 5}, {-7, 5}, {3, 5}, {5, 5}, {600, 600}, {601, 600}, {1LL << 62, 600}};
  Strings ids;
  for (const auto& [asked, kept] : clamp) {
    ids.push_back(Create(asked, {Instance(kInvocations, "*", "*")}));
    EXPECT_EQ(Long(Get(Queries("get", ById(ids.back()))->GetOutput(), "time_to_live")), kept)
        << asked;
  }
  while (ids.size() < QueriesService::kMaxQueries) ids.push_back(Create(60, {}));

  // The 11th fails, even with an invalid spec, and changes nothing.
  for (const auto& input : {CreateInput(60, {}), CreateInput(60, {Instance("bad", "*", "*")})}) {
    const auto eleventh = Queries("create", input);
    EXPECT_EQ(ErrorName(eleventh), "com.morvex.sorn.std.errors.unable_to_allocate_resource");
    EXPECT_EQ(ErrorType(eleventh), "UNABLE_TO_ALLOCATE_RESOURCE");
  }
  EXPECT_EQ(QueryIds().size(), 10u);
  EXPECT_FALSE(Queries("delete", ById(ids.front()))->IsError());
  Create(60, {});
}

TEST_F(StatsApiServices, HistogramOnlyInTheFirstExecuteAfterTheSpans) {
  const std::string id = Create(60, {Instance(kDurations, "web", "get")});
  Feed(BatchOf(
      "web", {SpanOf("get", 1500), SpanOf("get", 1500), SpanOf("get", 20000), SpanOf("put", 700)}));
  using Bins = std::vector<std::pair<double, double>>;
  // The bins of the one snapshot; none when the pair had no new spans.
  const auto histogram = [&] {
    const auto result = Queries("execute", ById(id))->GetOutput();
    const auto snapshots = Snapshots(result);
    EXPECT_LE(snapshots.size(), 1u);
    if (snapshots.empty()) return Bins{};
    const auto value = Elements(Get(snapshots.front(), "values")).front();
    EXPECT_EQ(Text(Get(value, "metric")), kDurations);
    EXPECT_EQ(PairOf(snapshots.front()), "web/get");
    EXPECT_FALSE(Get(value, "value"));
    return StatsTest::HistogramOf(*Get(value, "opaque"));
  };
  // The engine keeps whole milliseconds (at least one) as microseconds.
  EXPECT_EQ(histogram(), (Bins{{1000, 2}, {20000, 1}}));
  EXPECT_EQ(histogram(), Bins{});
  Feed(BatchOf("web", {SpanOf("get", 300)}));
  EXPECT_EQ(histogram(), (Bins{{1000, 1}}));
}

TEST_F(StatsApiServices, ExecuteSpansOneSnapshotPerMatchingSpanAndSelection) {
  const auto queries = interfaces_.queries;
  const std::string spans =
      Create(60, {Instance(kSpan, "web", "*", Opt(Int(1))), Instance(kInvocations, "*", "*"),
                  Instance(kSpan, "*", "get", Opt(Int(2)))});
  const std::string counting = Create(60, {Instance(kInvocations, "*", "*")});
  const std::string elsewhere = Create(60, {Instance(kSpan, "db", "*")});

  auto full = AgentDatagram::FullBatch(1).spans.front();
  full.operationName = "get";
  auto other = SpanOf("put", 10);
  auto third = SpanOf("get", 20);
  const auto batch = Decode(BatchOf("web", {full, other, third}));

  // 3 spans: two match both selections, one only the first: 5 snapshots,
  // span by span, selection by selection.
  const auto outcome = queries->ExecuteSpans(spans, batch);
  ASSERT_FALSE(outcome.Error());
  ASSERT_TRUE(outcome.Value());
  Strings got;
  for (const auto& snapshot : outcome.Value()->snapshots) {
    ASSERT_EQ(snapshot->values.size(), 1u);
    const auto& value = *snapshot->values.front();
    const auto& ids = *snapshot->resource_ids;
    got.push_back(ids.back()->id_value + "/" + ids.front()->id_value + "#" +
                  std::to_string(*value.chandle));
    EXPECT_EQ(ids.front()->key, "operation");
  }
  EXPECT_EQ(got, (Strings{"web/get#1", "web/get#2", "web/put#1", "web/get#1", "web/get#2"}));
  // The span structure of the full span, with the binary tag as base64.
  const auto span = *outcome.Value()->snapshots.front()->values.front()->opaque;
  EXPECT_EQ(Long(Get(span, "trace_id")), -2);
  EXPECT_EQ(Long(Get(span, "start_time")), 1700000000123);
  EXPECT_EQ(Long(Get(span, "duration")), 4);
  const auto& tags = Elements(Get(span, "tags"));
  EXPECT_EQ(tags.size(), 5u);
  EXPECT_EQ(Text(Get(tags.back(), "value")), "AAH/");
  EXPECT_EQ(Elements(Get(span, "logs")).size(), 1u);

  // No span selection, or none for this service: no result at all.
  EXPECT_FALSE(queries->ExecuteSpans(counting, batch).Value());
  EXPECT_FALSE(queries->ExecuteSpans(elsewhere, batch).Value());
  // A selection of the service without a matching operation: an empty result.
  const std::string none = Create(60, {Instance(kSpan, "web", "head")});
  const auto empty = queries->ExecuteSpans(none, batch);
  ASSERT_TRUE(empty.Value());
  EXPECT_TRUE(empty.Value()->snapshots.empty());
  EXPECT_EQ(ErrorName(Sorn::Core::MethodResult::CreateError(
                queries->ExecuteSpans("gone", batch).Error())),
            "com.morvex.sorn.std.errors.not_found");
}

// Queries over one batch share its span values through SpanValues: the
// same objects, the same snapshots as without; another batch is converted
// afresh.
TEST_F(StatsApiServices, ExecuteSpansSharesSpanValuesOfOneBatch) {
  const auto queries = interfaces_.queries;
  const std::string first = Create(60, {Instance(kSpan, "*", "*")});
  const std::string second = Create(60, {Instance(kSpan, "web", "get", Opt(Int(2)))});
  const auto batch = Decode(BatchOf("web", {SpanOf("put", 10000), SpanOf("get", 20000)}));
  const auto later = Decode(BatchOf("web", {SpanOf("put", 30000), SpanOf("get", 40000)}));

  QueriesService::SpanValues shared;
  const auto a = queries->ExecuteSpans(first, batch, &shared).Value();
  const auto b = queries->ExecuteSpans(second, batch, &shared).Value();
  const auto alone = queries->ExecuteSpans(second, batch).Value();
  ASSERT_TRUE(a && b && alone);
  ASSERT_EQ(a->snapshots.size(), 2u);
  ASSERT_EQ(b->snapshots.size(), 1u);
  const auto& getSpan = a->snapshots.back()->values.front()->opaque;
  EXPECT_EQ(b->snapshots.front()->values.front()->opaque, getSpan);
  EXPECT_NE(alone->snapshots.front()->values.front()->opaque, getSpan);
  EXPECT_EQ(Long(Get(*alone->snapshots.front()->values.front()->opaque, "duration")),
            Long(Get(*getSpan, "duration")));
  EXPECT_EQ(*b->snapshots.front()->values.front()->chandle, 2);

  const auto c = queries->ExecuteSpans(second, later, &shared).Value();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->snapshots.size(), 1u);
  const auto laterAlone = queries->ExecuteSpans(second, later).Value();
  ASSERT_TRUE(laterAlone);
  EXPECT_EQ(Long(Get(*c->snapshots.front()->values.front()->opaque, "duration")),
            Long(Get(*laterAlone->snapshots.front()->values.front()->opaque, "duration")));
  EXPECT_NE(Long(Get(*c->snapshots.front()->values.front()->opaque, "duration")),
            Long(Get(*getSpan, "duration")));
}

// A stream's span samples are the same whether it matches whole batches or
// what the decoder copied for the streams from views of the datagram: over a
// table of datagrams (tags of each type, logs and references; services and
// operations selected and not) and the streams' queries, each query's
// result over the one and the other, snapshot by snapshot, or none over
// both. A datagram of a service no stream selects gives no batch; once a
// stream's query is gone, every datagram gives one, for the stream to learn
// of it.
TEST_F(StatsApiServices, SpanSamplesOfSelectedSpansEqualThoseOfWholeBatches) {
  const auto queries = interfaces_.queries;
  const Strings ids = {
      Create(60, {Instance(kSpan, "web", "*", Opt(Int(1)))}),
      Create(60, {Instance(kSpan, "*", "get", Opt(Int(2))), Instance(kInvocations, "*", "*")}),
      Create(60, {Instance(kSpan, "db", "put"), Instance(kSpan, "db", "put")}),
      Create(60, {Instance(kInvocations, "*", "*")}),
      Create(60, {Instance(kSpan, "nobody", "*")}),
  };
  auto streams = std::make_shared<StreamService>(queries);
  for (const auto& id : ids) {
    StreamService::Svc::CreateSpec spec;
    spec.interval = 60;
    ASSERT_FALSE(streams->CreateEx(id, spec).Error());
  }
  // A second decoder, feeding the streams as the daemon does; its runs kept.
  using SelectionPtr = SpanProcessorService::SelectionPtr;
  auto viewer = std::make_shared<SpanProcessorService>();
  std::mutex mutex;
  std::vector<SpanProcessorService::BatchPtr> selected;
  viewer->AddSelectingHandler(
      &selected,
      [&](const std::vector<SpanProcessorService::BatchPtr>& batches, const SelectionPtr&) {
        std::lock_guard lock(mutex);
        selected.insert(selected.end(), batches.begin(), batches.end());
      },
      [&] { return streams->Selection(); });
  std::thread viewerThread([&] { viewer->Run(); });
  const auto viewed = [&](const jt::Batch& batch) -> SpanProcessorService::BatchPtr {
    const std::string datagram = AgentDatagram::EmitBatch(batch);
    auto buffer = pool_->GetBuffer();
    std::copy(datagram.begin(), datagram.end(), buffer->begin());
    std::promise<void> running;
    viewer->Post([&] { running.set_value(); });
    running.get_future().wait();
    viewer->Process(Scap::Format{}, std::move(buffer), static_cast<std::uint16_t>(datagram.size()));
    std::promise<void> done;
    viewer->Post([&] { done.set_value(); });
    done.get_future().wait();
    std::lock_guard lock(mutex);
    EXPECT_LE(selected.size(), 1u);
    return selected.empty() ? nullptr : std::exchange(selected, {}).front();
  };
  // Every snapshot as text: its pair, its counter and its span value.
  const auto texts = [](const QueriesService::Outcome<QueriesService::ResultPtr>& outcome) {
    Strings out;
    if (outcome.Failed()) return Strings{"error " + outcome.Error()->GetName()};
    if (!outcome.Value()) return Strings{"none"};
    for (const auto& snapshot : outcome.Value()->snapshots) {
      const auto& value = *snapshot->values.front();
      out.push_back(
          snapshot->resource_ids->back()->id_value + "/" +
          snapshot->resource_ids->front()->id_value + " " +
          (value.chandle ? std::to_string(*value.chandle) : *value.metric) + " " +
          BindingTest::Json<Sorn::Protocol::Json::DirectValueToJsonAdapterHelper>(*value.opaque));
    }
    return out;
  };
  const jt::Span full = AgentDatagram::FullBatch(1).spans.front();
  const auto span = [&](const std::string& operation) {
    jt::Span copy = full;
    copy.operationName = operation;
    return copy;
  };
  struct Case {
    jt::Batch batch;
    bool made;
  };
  std::size_t compared = 0;
  const auto check = [&](const std::vector<Case>& cases, const Strings& streamed) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.batch.process.serviceName);
      const auto whole = Decode(c.batch);
      const auto batch = viewed(c.batch);
      ASSERT_EQ(batch != nullptr, c.made);
      for (const auto& id : streamed) {
        SCOPED_TRACE(id);
        const Strings expected = texts(queries->ExecuteSpans(id, whole));
        EXPECT_EQ(batch ? texts(queries->ExecuteSpans(id, batch)) : Strings{"none"}, expected);
        compared += expected.size();
      }
    }
  };
  const std::vector<Case> every = {
      {BatchOf("web", {span("get"), span("put"), SpanOf("head", 10, true)}), true},
      {BatchOf("db", {span("put"), span("get"), SpanOf("put", 3, true)}), true},
      {BatchOf("cart", {span("get"), SpanOf("list", 5)}), true},
      {BatchOf("mail", {span("send")}), true},  // "*"/"get" selects the service
      {BatchOf("web", {}), true},
  };
  check(every, ids);
  // Without the stream of "*"/"get": no batch for a service none selects.
  ASSERT_FALSE(streams->DeleteEx(ids[1]).Error());
  const Strings rest = {ids[0], ids[2], ids[3], ids[4]};
  check({{BatchOf("mail", {span("get")}), false},
         {BatchOf("cart", {span("get")}), false},
         {BatchOf("db", {span("get"), span("put")}), true}},
        rest);
  // A stream whose query went: every service's batch, to tell it.
  ASSERT_FALSE(queries->DeleteEx(ids[4]).Error());
  check({{BatchOf("mail", {span("get")}), true}, {BatchOf("web", {span("get")}), true}}, rest);
  EXPECT_GT(compared, 20u);

  viewer->RemoveHandler(&selected);
  viewer->Stop();
  viewerThread.join();
}

// Expiry runs on the API loop: a query not executed goes its time to live
// after creation, one that is executed goes its time to live after the last
// execution (from this thread too, which posts the re-arm to the loop).
TEST_F(StatsApiServices, QueriesExpireUnlessExecuted) {
  using Clock = std::chrono::steady_clock;
  const auto queries = interfaces_.queries;
  // Taken before the timers are armed: an expiry is never earlier than this.
  const auto created = Clock::now();
  const std::string idle = Create(5, {});
  const std::string kept = Create(5, {Instance(kSpan, "*", "*")});
  std::optional<Clock::time_point> idleGone, keptGone, lastExecute;
  int executes = 0;
  std::thread streamThread;

  const auto batch = Decode(BatchOf("web", {SpanOf("get", 10)}));
  std::function<void()> poll = [&] {
    const auto now = Clock::now();
    const auto ids = queries->ListEx().Value();
    const auto has = [&](const std::string& id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    if (!idleGone && !has(idle)) idleGone = now;
    if (!keptGone && !has(kept)) keptGone = now;
    // Three executions a second apart from 2 s on: the API's, the stream
    // thread's and the span selections' re-arms.
    if (executes < 3 && now - created >= 2s + std::chrono::seconds(executes)) {
      lastExecute = Clock::now();
      if (executes == 0) {
        Start("queries", "execute", ById(kept), Token(true),
              [](MethodResultPtr r) { EXPECT_FALSE(r->IsError()) << ErrorName(r); });
      }
      if (executes == 1) {
        // While the loop runs on: as the stream thread would.
        streamThread = std::thread([&] { EXPECT_FALSE(queries->ExecuteEx(kept).Error()); });
      }
      if (executes == 2) {
        EXPECT_TRUE(queries->ExecuteSpans(kept, batch).Value());
      }
      ++executes;
    }
    if (idleGone && keptGone) {
      api_.Stop();
      return;
    }
    api_.PostDelayed(20ms, poll);
  };
  api_.Post(poll);
  const auto deadline = api_.CreateTimer(60s, [this] { api_.Stop(); });
  api_.Run();
  if (streamThread.joinable()) streamThread.join();
  ASSERT_TRUE(idleGone && keptGone);
  EXPECT_GE(*idleGone - created, 5s);
  EXPECT_LT(*idleGone - created, 30s);
  EXPECT_GE(*keptGone - *lastExecute, 5s);
  EXPECT_GE(*keptGone - created, 9s);
  EXPECT_EQ(executes, 3);
  // The engine forgot them as well.
  EXPECT_TRUE(QueryIds().empty());
}

TEST_F(StatsApiServices, OnlyAdministratorsReachTheServices) {
  const auto input = CreateInput(30, {});
  const auto anonymous = Call("queries", "create", input, nullptr);
  EXPECT_EQ(ErrorName(anonymous), "com.morvex.sorn.std.errors.unauthenticated");
  const auto user = Call("counters", "list", Struct("operation-input", {}), Token(false));
  EXPECT_EQ(ErrorName(user), "com.morvex.sorn.std.errors.unauthorized");
  EXPECT_TRUE(QueryIds().empty());
}

}  // namespace
