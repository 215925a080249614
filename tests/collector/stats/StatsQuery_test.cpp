/*
 * Feeds small span batches into a StatsService and checks what its queries give back: which
 * service/operation pairs a query lists, in what order, and with which counter or histogram
 * values. Counters are current as soon as ProcessBatch returns, while duration samples and newly
 * seen pairs reach an existing query through a job on the shared main loop. A test therefore calls
 * ProcessBatch, then RunMainServiceJobs where it depends on that job, then ExecuteQuery. Snapshots
 * are turned into short strings before they are compared, so a mismatch prints readably.
 */
#include "collector/stats/StatsService.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/collector/stats/StatsTestSupport.h"

namespace {

using namespace StatsTest;
using Com::Morvex::Stats::Provider::Snapshot;
using Com::Morvex::Stats::Provider::Value;

// The index is derived from the kind, so the two cannot disagree. An empty service or operation
// means no filter on it; without a chandle the value is named by its metric.
CounterInstance Instance(CounterKind kind, std::string service = "", std::string operation = "",
                         std::optional<std::int64_t> chandle = std::nullopt) {
  return CounterInstance{kind, GetStatsIndex(kind), chandle, std::move(service),
                         std::move(operation)};
}

// "service/operation" of a snapshot, from its resource ids [operation, service].
std::string PairOf(const Snapshot& snapshot) {
  const auto& ids = *snapshot.resource_ids;
  return ids.back()->id_value + "/" + ids.front()->id_value;
}

std::vector<std::string> Pairs(const StatsService::SnapshotList& snapshots) {
  std::vector<std::string> out;
  for (const auto& snapshot : snapshots) {
    out.push_back(PairOf(*snapshot));
  }
  return out;
}

// A value as "metric=value", "#chandle=value" or "metric=histogram".
std::string Describe(const Value& value) {
  // The metric is read only when there is no chandle, because a chandle takes its place in the
  // value.
  std::string name = value.chandle ? "#" + std::to_string(*value.chandle) : *value.metric;
  // Cuts "operation.time.SERVICE.OPERATION" to "operation.time". In "#7" there is no ".SERVICE",
  // so find gives npos and substr keeps the whole string.
  name = name.substr(0, name.find(".SERVICE"));
  if (value.value) {
    return name + "=" + std::to_string(static_cast<long long>(*value.value));
  }
  return name + (value.opaque ? "=histogram" : "=none");
}

std::vector<std::string> Values(const Snapshot& snapshot) {
  std::vector<std::string> out;
  for (const auto& value : snapshot.values) {
    out.push_back(Describe(*value));
  }
  return out;
}

using Strings = std::vector<std::string>;

class StatsQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main loop is shared by the tests, so jobs left from before are run off first.
    RunMainServiceJobs();
    // The expected numbers below rest on this seed: web/get has 2 calls, 1 error and 1 + 5 = 6 ms,
    // while web/put and db/get have 1 call each.
    store_->ProcessBatch(Batch("web", {Span("get", 1000, {BoolTag("error", true)}),
                                       Span("get", 5000), Span("put", 2000)}));
    store_->ProcessBatch(Batch("db", {Span("get", 3000)}));
  }
  // Jobs posted by this test's batches must not wait on the shared loop for the next test.
  void TearDown() override { RunMainServiceJobs(); }

  std::shared_ptr<StatsService> store_ = std::make_shared<StatsService>(StatsTest::MainLoop());
};

TEST_F(StatsQueryTest, CounterValuesPerSelectedPairInPairOrder) {
  const auto all = store_->CreateQuery({Instance(CounterKind::Invocations)});
  const auto snapshots = store_->ExecuteQuery(all);
  EXPECT_EQ(Pairs(snapshots), (Strings{"web/get", "web/put", "db/get"}));
  EXPECT_EQ(Values(*snapshots.front()), (Strings{"operation.invocations=2"}));
  EXPECT_EQ(Values(*snapshots.back()), (Strings{"operation.invocations=1"}));
  EXPECT_EQ(snapshots.front()->resource_ids->front()->key, "operation");

  // A service filter selects every operation of that service only; an
  // operation filter works across services; a chandle replaces the metric.
  const auto web = store_->CreateQuery(
      {Instance(CounterKind::Time, "web"), Instance(CounterKind::Errors, "", "get", 7)});
  const auto filtered = store_->ExecuteQuery(web);
  EXPECT_EQ(Pairs(filtered), (Strings{"web/get", "web/put", "db/get"}));
  // web/get matches both instances, and the one given last comes first: its error count under
  // chandle 7, then the 6 ms.
  EXPECT_EQ(Values(*filtered.front()), (Strings{"#7=1", "operation.time=6"}));
  // db/get is selected by the operation filter alone, so it carries no time value.
  EXPECT_EQ(Values(*filtered.back()), (Strings{"#7=0"}));

  const auto none = store_->CreateQuery({Instance(CounterKind::Invocations, "nosuch")});
  EXPECT_TRUE(store_->ExecuteQuery(none).empty());
}

TEST_F(StatsQueryTest, SpanOnlyQueriesUnknownHandlesAndDeletion) {
  // A Span instance has no counter index, so a query made only of it has nothing to report.
  const auto spans = store_->CreateQuery({Instance(CounterKind::Span)});
  EXPECT_TRUE(store_->ExecuteQuery(spans).empty());
  const auto empty = store_->CreateQuery({});
  EXPECT_TRUE(store_->ExecuteQuery(empty).empty());

  const auto counting = store_->CreateQuery({Instance(CounterKind::Invocations)});
  EXPECT_TRUE(store_->DeleteQuery(counting));
  // The first deletion used the handle up: a second one returns false, executing it gives an empty
  // list, and a null handle is refused in the same way.
  EXPECT_FALSE(store_->DeleteQuery(counting));
  EXPECT_TRUE(store_->ExecuteQuery(counting).empty());
  EXPECT_FALSE(store_->DeleteQuery(nullptr));
  // The other queries are still there.
  EXPECT_TRUE(store_->DeleteQuery(spans));
  EXPECT_TRUE(store_->DeleteQuery(empty));
}

TEST_F(StatsQueryTest, HistogramsHoldWhatArrivedSinceTheLastRead) {
  const auto timing = store_->CreateQuery({Instance(CounterKind::Durations, "web")});
  const auto mixed = store_->CreateQuery(
      {Instance(CounterKind::Durations, "", "get"), Instance(CounterKind::Invocations, "db")});
  // Samples of batches before the query was made are not in it.
  EXPECT_TRUE(store_->ExecuteQuery(timing).empty());

  // 4000 and 4999 us are both 4 whole milliseconds and share the bin 4000. The 1 us span is raised
  // to 1 ms, so web/put has a sample too.
  store_->ProcessBatch(Batch("web", {Span("get", 4000), Span("get", 4999), Span("put", 1)}));
  store_->ProcessBatch(Batch("db", {Span("get", 9000)}));
  // Hands the samples to both queries; without it the reads below would find no histograms.
  RunMainServiceJobs();

  auto snapshots = store_->ExecuteQuery(timing);
  ASSERT_EQ(Pairs(snapshots), (Strings{"web/get", "web/put"}));
  // A cast to a reference throws std::bad_cast if the value has another type, so the test fails
  // here and not on a null pointer.
  const auto& histogram =
      dynamic_cast<const Sorn::Data::StructValue&>(**snapshots.front()->values.front()->opaque);
  EXPECT_EQ(histogram.GetName(), "com.morvex.stats.provider.values.simple_histogram");
  EXPECT_EQ(HistogramOf(histogram), (std::vector<std::pair<double, double>>{{4000, 2}}));

  // Read again without new spans: nothing left to report.
  EXPECT_TRUE(store_->ExecuteQuery(timing).empty());

  // The other query kept its own samples; its counter keeps its snapshot
  // after the histogram is drained.
  snapshots = store_->ExecuteQuery(mixed);
  EXPECT_EQ(Pairs(snapshots), (Strings{"web/get", "db/get"}));
  EXPECT_EQ(Values(*snapshots.back()),
            (Strings{"operation.invocations=2", "operation.durations=histogram"}));
  snapshots = store_->ExecuteQuery(mixed);
  // Only the histogram instance matched web/get, so once drained it has no value and drops out.
  // db/get stays through its counter: one call from SetUp and one from this test.
  EXPECT_EQ(Pairs(snapshots), (Strings{"db/get"}));
  EXPECT_EQ(Values(*snapshots.back()), (Strings{"operation.invocations=2"}));
}

TEST_F(StatsQueryTest, HistogramValueIsSharedByTheInstancesOfAPair) {
  const auto query = store_->CreateQuery(
      {Instance(CounterKind::Durations), Instance(CounterKind::Durations, "", "", 5)});
  store_->ProcessBatch(Batch("db", {Span("get", 1000)}));
  RunMainServiceJobs();
  const auto snapshots = store_->ExecuteQuery(query);
  // SetUp's pairs have no samples for this later query, so only db/get shows up.
  ASSERT_EQ(snapshots.size(), 1u);
  const auto& values = snapshots.front()->values;
  EXPECT_EQ(Values(*snapshots.front()), (Strings{"#5=histogram", "operation.durations=histogram"}));
  // One dereference less than HistogramOf takes: this compares what holds the histogram, not the
  // bins. Reading it for one instance must not drain it for the other.
  EXPECT_EQ(*values.front()->opaque, *values.back()->opaque);
}

TEST_F(StatsQueryTest, LatePairsShowOnlyAfterTheUpdateAndListSelectorsInOtherOrder) {
  // Filtered invocations first, unfiltered errors second.
  const auto query = store_->CreateQuery(
      {Instance(CounterKind::Invocations, "web"), Instance(CounterKind::Errors)});
  store_->ProcessBatch(Batch("web", {Span("new", 1000)}));
  // The new pair is already counted, but the query still lists the pairs it was matched against
  // when made.
  EXPECT_EQ(Pairs(store_->ExecuteQuery(query)), (Strings{"web/get", "web/put", "db/get"}));

  RunMainServiceJobs();
  const auto snapshots = store_->ExecuteQuery(query);
  EXPECT_EQ(Pairs(snapshots), (Strings{"web/get", "web/put", "db/get", "web/new"}));
  // Matched at creation: filtered selectors before unfiltered ones.
  EXPECT_EQ(Values(*snapshots.front()), (Strings{"operation.invocations=2", "operation.errors=1"}));
  // Matched later: all selectors, last given first.
  EXPECT_EQ(Values(*snapshots.back()), (Strings{"operation.errors=0", "operation.invocations=1"}));
}

// The last batch may add pairs while a query is being made: it finds no query
// to update, and no later batch comes to update it. The query still holds
// every pair once both are done.
TEST_F(StatsQueryTest, PairsAddedWhileAQueryIsMadeAreNotLostWhenNoBatchFollows) {
  constexpr int kPairs = 4000;
  std::vector<jaegertracing::thrift::Span> spans;
  for (int i = 0; i < kPairs; ++i) {
    spans.push_back(Span("op" + std::to_string(i), 1000));
  }
  const auto batch = Batch("late", std::move(spans));
  // Rounds in which the query missed a pair; counted, so that a failure shows how often the race
  // was lost.
  int short_ = 0;
  // The overlap depends on timing, so it is tried repeatedly, with a fresh store each time because
  // pairs are new only once.
  for (int round = 0; round < 20; ++round) {
    // The last argument lifts the bound on operations per service to 4000; under a lower one the
    // names past it would share an overflow pair.
    const auto store =
        std::make_shared<StatsService>(StatsTest::MainLoop(), StatsService::kDefaultMaxPairs,
                                       StatsService::kMaxQueuedWeight, kPairs);
    std::thread counting([&] { store->ProcessBatch(batch); });
    // Made while the batch is near its end, so it ends while the query
    // matches the pairs that existed when it started.
    while (store->GetRegistry().Size() < kPairs * 9 / 10) {
      std::this_thread::yield();
    }
    const auto query = store->CreateQuery({Instance(CounterKind::Invocations)});
    counting.join();
    // Runs any update the batch posted, so a shortfall after this is a pair lost for good.
    RunMainServiceJobs();
    if (store->ExecuteQuery(query).size() != kPairs) {
      ++short_;
    }
  }
  EXPECT_EQ(short_, 0) << "queries that never saw every pair";
}

TEST_F(StatsQueryTest, CounterTable) {
  // The row number is the value of the kind and the second column its counter index. They differ:
  // Time is kind 3 with index 2, and the two kinds that are no counters have -1.
  const std::pair<const char*, std::int32_t> rows[] = {
      {"operation.invocations.SERVICE.OPERATION", 0},
      {"operation.errors.SERVICE.OPERATION", 1},
      {"operation.durations.SERVICE.OPERATION", -1},
      {"operation.time.SERVICE.OPERATION", 2},
      {"operation.span.SERVICE.OPERATION", -1}};
  for (std::int32_t kind = 0; kind < 5; ++kind) {
    const CounterKind* found = FindCounterKind(rows[kind].first);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(static_cast<std::int32_t>(*found), kind);
    EXPECT_EQ(GetStatsIndex(*found), rows[kind].second);
    EXPECT_EQ(IsCounterKind(*found), rows[kind].second >= 0);
  }
  // Lookup takes the full metric name with exact case; anything else gives null.
  EXPECT_EQ(FindCounterKind("operation.invocations"), nullptr);
  EXPECT_EQ(FindCounterKind("Operation.invocations.SERVICE.OPERATION"), nullptr);
  // Values outside the enumeration must be tolerated: no index, and not a counter.
  EXPECT_EQ(GetStatsIndex(static_cast<CounterKind>(-1)), -1);
  EXPECT_FALSE(IsCounterKind(static_cast<CounterKind>(7)));
}

}  // namespace
