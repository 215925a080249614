/*
 * Checks how StatsService counts spans: rounding of durations, error tags, the bounds on pairs,
 * names and queued work, and the log lines written when a bound is hit. Batches are either counted
 * on the calling thread with ProcessBatch or queued with PostBatch and PostBatches and counted
 * when the store's own loop runs. Duration samples then go to the queries through a job on the
 * main loop, which is shared by the tests and therefore drained around each one. Tests of the
 * bounds mostly build a store of their own with small limits, so that the expected totals can be
 * worked out by hand.
 */
#include "collector/stats/StatsService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "tests/collector/stats/StatsTestSupport.h"

namespace {

using namespace StatsTest;

// Without filters it selects every pair. The index is -1 because durations are kept as histograms,
// not as a counter.
CounterInstance Durations() {
  return CounterInstance{CounterKind::Durations, -1, std::nullopt, "", ""};
}

class StatsServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { RunMainServiceJobs(); }
  void TearDown() override { RunMainServiceJobs(); }

  std::shared_ptr<StatsService> store_ = std::make_shared<StatsService>(StatsTest::MainLoop());
};

TEST_F(StatsServiceTest, DurationsRoundToWholeMillisecondsOfAtLeastOne) {
  struct Case {
    std::int64_t durationUs;
    std::uint64_t timeMs;
    double sampleUs;
  } cases[] = {{0, 1, 1000},     {999, 1, 1000},  {1000, 1, 1000}, {1999, 1, 1000},
               {2000, 2, 2000},  {2999, 2, 2000}, {-1, 1, 1000},   {-999, 1, 1000},
               {-1000, 1, 1000}, {-5000, 1, 1000}};
  // The store is new for each case, so its single pair holds exactly one span.
  for (const auto& c : cases) {
    auto store = std::make_shared<StatsService>(StatsTest::MainLoop());
    const auto query = store->CreateQuery({Durations()});
    // The query has to exist before the batch, or no sample would be kept for it.
    store->ProcessBatch(Batch("svc", {Span("op", c.durationUs)}));
    EXPECT_EQ(RunMainServiceJobs(), 1u);

    const auto stats = store->GetStats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].second.at(0).second, (Stats{1, 0, c.timeMs})) << c.durationUs;
    const auto snapshots = store->ExecuteQuery(query);
    ASSERT_EQ(snapshots.size(), 1u) << c.durationUs;
    // The sample is the rounded time turned back into microseconds: 2999 us counts as 2 ms and
    // lands in bin 2000, and -5000 us becomes the 1 ms minimum and lands in bin 1000.
    EXPECT_EQ(HistogramOf(**snapshots.front()->values.front()->opaque),
              (std::vector<std::pair<double, double>>{{c.sampleUs, 1}}))
        << c.durationUs;
  }
}

TEST_F(StatsServiceTest, TimeAddsUpAcrossSpansAndBatches) {
  store_->ProcessBatch(Batch("svc", {Span("op", 2500), Span("op", -7000), Span("op", 10000)}));
  store_->ProcessBatch(Batch("svc", {Span("op", 500)}));
  // Each span is rounded before it is added: 2 + 1 + 10 + 1 = 14 ms. Summing the raw durations
  // first would give 6.
  EXPECT_EQ(store_->GetStats().at(0).second.at(0).second, (Stats{4, 0, 14}));
}

// A tag "error" holding the boolean true under another declared type.
jaegertracing::thrift::Tag DeclaredAs(jaegertracing::thrift::TagType::type type) {
  // Only the declared type is changed; the boolean that BoolTag set stays in place.
  auto tag = BoolTag("error", true);
  tag.vType = type;
  return tag;
}

// The search stops at the first tag whose key is exactly "error", and that tag alone decides. So
// false followed by true counts no error, while a tag with another key in front is passed over.
TEST_F(StatsServiceTest, OnlyTheFirstErrorTagWithBooleanTrueCounts) {
  struct Case {
    const char* name;
    std::vector<jaegertracing::thrift::Tag> tags;
    std::uint64_t errors;
  } cases[] = {
      {"no tags", {}, 0},
      {"true", {BoolTag("error", true)}, 1},
      {"false", {BoolTag("error", false)}, 0},
      {"false then true", {BoolTag("error", false), BoolTag("error", true)}, 0},
      {"true then false", {BoolTag("error", true), BoolTag("error", false)}, 1},
      {"string true", {StringTag("error", "true")}, 0},
      {"other key first", {BoolTag("failed", true), BoolTag("error", true)}, 1},
      {"key case", {BoolTag("Error", true)}, 0},
      // Only the boolean value decides, whatever type the sender declared.
      {"declared string, boolean set", {DeclaredAs(jaegertracing::thrift::TagType::STRING)}, 1},
      {"declared long, boolean set", {DeclaredAs(jaegertracing::thrift::TagType::LONG)}, 1},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<StatsService>(StatsTest::MainLoop());
    store->ProcessBatch(Batch("svc", {Span("op", 1000, c.tags)}));
    EXPECT_EQ(store->GetStats().at(0).second.at(0).second.errors, c.errors) << c.name;
  }
}

TEST_F(StatsServiceTest, PairsServicesAndSnapshotOrder) {
  EXPECT_TRUE(store_->GetStats().empty());

  // A new service without spans opens no pair and does not show up.
  store_->ProcessBatch(Batch("zeta", {}));
  EXPECT_EQ(store_->GetRegistry().Size(), 0u);
  // Empty names are names like any other: they get pairs of their own and are not dropped or
  // merged.
  store_->ProcessBatch(Batch("beta", {Span("op", 1000), Span("", 1000)}));
  store_->ProcessBatch(Batch("", {Span("op", 1000), Span("op", 1000)}));

  const StatsSnapshot expected = {
      {"", {{"op", Stats{2, 0, 2}}}},
      {"beta", {{"", Stats{1, 0, 1}}, {"op", Stats{1, 0, 1}}}},
  };
  // GetStats sorts by service and then by operation name, so the empty service comes first
  // although it was seen last.
  EXPECT_EQ(store_->GetStats(), expected);

  // Indexes follow first appearance; the same operation under two services is two pairs.
  const auto& registry = store_->GetRegistry();
  // Counted after three batches with four spans: the repeated span of the empty service reuses its
  // pair.
  ASSERT_EQ(registry.Size(), 3u);
  const std::pair<std::string, std::string> pairs[] = {{"beta", "op"}, {"beta", ""}, {"", "op"}};
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(registry.Get(i).service->id_value, pairs[i].first);
    EXPECT_EQ(registry.Get(i).operation->id_value, pairs[i].second);
  }
}

TEST_F(StatsServiceTest, SamplesGoToTheMainServiceOnlyWhileAQueryExists) {
  store_->ProcessBatch(Batch("svc", {Span("op", 1000)}));
  // With no query to feed, the batch posts nothing to the main loop, though it is counted all the
  // same.
  EXPECT_EQ(RunMainServiceJobs(), 0u);

  const auto query = store_->CreateQuery({Durations()});
  store_->ProcessBatch(Batch("svc", {Span("op", 1000)}));
  EXPECT_EQ(RunMainServiceJobs(), 1u);

  EXPECT_TRUE(store_->DeleteQuery(query));
  store_->ProcessBatch(Batch("svc", {Span("op", 1000)}));
  // Deleting the last query stops the posting again.
  EXPECT_EQ(RunMainServiceJobs(), 0u);
}

TEST_F(StatsServiceTest, PostBatchCountsOnTheStoresOwnLoop) {
  store_->PostBatch(Batch("svc", {Span("op", 1000)}));
  // PostBatch only queues; nothing is counted before the store's loop runs.
  EXPECT_TRUE(store_->GetStats().empty());
  // Asking for the stop first lets Run work off what is queued and then return, so the test needs
  // no second thread.
  store_->StopAfterQueued();
  store_->Run();
  EXPECT_EQ(store_->GetStats().at(0).second.at(0).second.invocations, 1u);
}

TEST_F(StatsServiceTest, QueryUpdatesOfManyBatchesShareOneMainLoopJob) {
  const auto query = store_->CreateQuery({Durations()});
  for (int i = 0; i < 5; ++i) {
    store_->ProcessBatch(Batch("svc", {Span("op", 1000), Span("op", 2000)}));
  }
  // One job waits at a time, and later batches add their samples to it. It must still carry all
  // ten samples, as the two bins of five show.
  EXPECT_EQ(RunMainServiceJobs(), 1u);
  const auto snapshots = store_->ExecuteQuery(query);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(HistogramOf(**snapshots.front()->values.front()->opaque),
            (std::vector<std::pair<double, double>>{{1000, 5}, {2000, 5}}));
  // The next batch queues a new job.
  store_->ProcessBatch(Batch("svc", {Span("op", 1000)}));
  EXPECT_EQ(RunMainServiceJobs(), 1u);
}

// Collects formatted log lines.
class LineCollector : public boost::log::sinks::basic_formatted_sink_backend<
                          char, boost::log::sinks::synchronized_feeding> {
 public:
  // With synchronized_feeding the sink frontend serializes the calls, so the vector needs no lock
  // of its own here.
  void consume(const boost::log::record_view&, const std::string& line) { lines.push_back(line); }
  std::vector<std::string> lines;
};

// Collects the store's warning lines while it lives.
class Lines {
 public:
  Lines() {
    // With this formatter a line also carries its severity and "sub=" part. Sinks added without
    // one, as in the queue tests below, collect the bare message.
    sink_->set_formatter(&FormatLogLine);
    boost::log::core::get()->add_sink(sink_);
  }
  // The logging core is global to the process and holds the sink, so without this it would go on
  // collecting during later tests.
  ~Lines() { boost::log::core::get()->remove_sink(sink_); }
  const std::vector<std::string>& Get() const { return backend_->lines; }

 private:
  // Has to stay above sink_: members are initialized in the order they are declared, and sink_ is
  // built from this one.
  boost::shared_ptr<LineCollector> backend_ = boost::make_shared<LineCollector>();
  boost::shared_ptr<boost::log::sinks::synchronous_sink<LineCollector>> sink_ =
      boost::make_shared<boost::log::sinks::synchronous_sink<LineCollector>>(backend_);
};

constexpr std::string_view kOther = StatsService::kOtherOperations;

// A missing pair gives 0, the same as a pair without calls, so callers compare with a number above
// zero to prove that it exists.
std::uint64_t InvocationsOf(const StatsSnapshot& stats, std::string_view service,
                            std::string_view operation) {
  for (const auto& [s, operations] : stats) {
    if (s != service) continue;
    for (const auto& [o, counted] : operations) {
      if (o == operation) return counted.invocations;
    }
  }
  return 0;
}

// 32 pairs: 2 kept for overflow pairs, at most 4 a service.
TEST_F(StatsServiceTest, SpansPastABoundCountInTheirServicesOverflowPair) {
  Lines lines;
  auto store =
      std::make_shared<StatsService>(StatsTest::MainLoop(), 32, StatsService::kMaxQueuedWeight, 4);
  const auto query = store->CreateQuery({Durations()});
  // op0 to op3 take the four pairs allowed, op4 to op9 overflow, and the second op0 span still
  // finds its pair: 2 calls, 1 error, 1 + 2 ms.
  std::vector<jaegertracing::thrift::Span> flood;
  for (int i = 0; i < 10; ++i) flood.push_back(Span("op" + std::to_string(i), 1000));
  flood.push_back(Span("op0", 2000, {BoolTag("error", true)}));
  store->ProcessBatch(Batch("flood", flood));
  // op9 overflows again, since a refused name is not given a pair later, while op3 is known and
  // counts as its own.
  store->ProcessBatch(Batch("flood", {Span("op9", 1000), Span("op3", 1000)}));
  // A span that names the overflow pair counts there.
  store->ProcessBatch(Batch("flood", {Span(std::string(kOther), 1000)}));
  RunMainServiceJobs();

  const auto stats = store->GetStats();
  ASSERT_EQ(stats.size(), 1u);
  const std::vector<std::pair<std::string, Stats>> expected = {
      {std::string(kOther), Stats{8, 0, 8}},
      {"op0", Stats{2, 1, 3}},
      {"op1", Stats{1, 0, 1}},
      {"op2", Stats{1, 0, 1}},
      {"op3", Stats{2, 0, 2}}};
  EXPECT_EQ(stats[0].second, expected);
  // 6 from the first batch, 1 for the repeated op9, and the one that named the overflow pair
  // itself.
  EXPECT_EQ(store->GetOverflowSpans(), 8u);
  EXPECT_EQ(store->GetRefusedSpans(), 0u);
  // The queries see the overflow pair as any other.
  const auto snapshots = store->ExecuteQuery(query);
  ASSERT_EQ(snapshots.size(), 5u);
  // Snapshots follow the order in which pairs were made, and the overflow pair came fifth. In
  // GetStats it is first, because "(" sorts before the letters.
  EXPECT_EQ(snapshots.back()->resource_ids->front()->id_value, kOther);
  // One line for the service for now, naming it, with the count of its
  // first batch; the later batches wait for the next interval.
  ASSERT_EQ(lines.Get().size(), 1u);
  EXPECT_NE(lines.Get()[0].find("Service \"flood\": 6 span(s) counted under \"(other "
                                "operations)\" (more than 4 operations"),
            std::string::npos)
      << lines.Get()[0];
}

// The registry's room for pairs of their own fills (30 of 32), then new
// services still count under their own names, in overflow pairs of their
// own, and once those fill too, in the pair of all other services; nothing
// is ever left uncounted.
TEST_F(StatsServiceTest, NewServicesAreCountedAfterTheRegistryFills) {
  Lines lines;
  auto store =
      std::make_shared<StatsService>(StatsTest::MainLoop(), 32, StatsService::kMaxQueuedWeight, 4);
  // Fills 32 - 2 = 30 pairs, which leaves only the room kept for overflow pairs.
  for (int i = 0; i < 30; ++i) {
    store->ProcessBatch(Batch("s" + std::to_string(i), {Span("op", 1000)}));
  }
  EXPECT_EQ(store->GetRegistry().Size(), 30u);
  // Both spans go to an overflow pair of "late", the 31st pair.
  store->ProcessBatch(Batch("late", {Span("op", 1000), Span("op2", 1000)}));
  // The last place is kept for the pair of all other services, so "later" gets no pair under its
  // own name.
  store->ProcessBatch(Batch("later", {Span("op", 1000)}));
  // A known pair goes on counting when the registry is full; only the new operation is moved to
  // the pair of all other services.
  store->ProcessBatch(Batch("s0", {Span("op", 1000), Span("new", 1000)}));
  for (int i = 0; i < 100; ++i) {
    store->ProcessBatch(Batch("x" + std::to_string(i), {Span("op", 1000)}));
  }
  EXPECT_EQ(store->GetRegistry().Size(), 32u);
  const auto stats = store->GetStats();
  EXPECT_EQ(InvocationsOf(stats, "late", kOther), 2u);
  EXPECT_EQ(InvocationsOf(stats, "s0", "op"), 2u);
  // One span of "later", one new operation of s0 and the 100 of the x services.
  EXPECT_EQ(InvocationsOf(stats, StatsService::kOtherServices, kOther), 102u);
  // Those 102 and the two of "late".
  EXPECT_EQ(store->GetOverflowSpans(), 104u);
  EXPECT_EQ(store->GetRefusedSpans(), 0u);
  std::uint64_t total = 0;
  for (const auto& [service, operations] : stats) {
    for (const auto& [operation, counted] : operations) total += counted.invocations;
  }
  // In order: the 30 that filled the registry, late, later, s0 and the x services.
  EXPECT_EQ(total, 30u + 2 + 1 + 2 + 100);
  // The registry line once; one line per service that overflowed.
  // (s0's new operation found no room for an overflow pair of s0's own.)
  ASSERT_EQ(lines.Get().size(), 1u + 2);
  EXPECT_NE(lines.Get()[0].find("The statistics registry is full"), std::string::npos);
  EXPECT_NE(lines.Get()[1].find("Service \"late\": 2 span(s)"), std::string::npos);
  // The line is written at the first batch that overflowed there, hence 1 span and not 102.
  EXPECT_NE(lines.Get()[2].find("Service \"(other services)\": 1 span(s)"), std::string::npos);
}

// The store's own API, at the default bounds: a million operation names of
// one service, then a hundred thousand services, and still a new service is
// counted and every span accounted for.
TEST_F(StatsServiceTest, FloodsOfNamesLeaveRoomForNewServices) {
  Lines lines;
  // Taken from the steady clock, so a change of the system time cannot distort the bound on log
  // lines at the end.
  const auto began = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  for (int b = 0; b < 1000; ++b) {
    std::vector<jaegertracing::thrift::Span> spans;
    // b * 1000 + i gives every span a name of its own, a million in all.
    for (int i = 0; i < 1000; ++i) spans.push_back(Span(std::to_string(b * 1000 + i), 1000));
    store_->ProcessBatch(Batch("runaway", std::move(spans)));
    sent += 1000;
  }
  store_->ProcessBatch(Batch("checkout", {Span("pay", 1000)}));
  auto stats = store_->GetStats();
  ASSERT_EQ(stats.size(), 2u);
  // The extra one is the overflow pair. Index 1 is "runaway", because "checkout" sorts before it.
  EXPECT_EQ(stats[1].second.size(), StatsService::kDefaultMaxOperationsPerService + 1);
  EXPECT_EQ(InvocationsOf(stats, "runaway", kOther),
            1'000'000 - StatsService::kDefaultMaxOperationsPerService);
  EXPECT_EQ(InvocationsOf(stats, "checkout", "pay"), 1u);

  for (int i = 0; i < 100'000; ++i) {
    store_->ProcessBatch(Batch("svc-" + std::to_string(i), {Span("op", 1000)}));
  }
  store_->ProcessBatch(Batch("checkout", {Span("pay", 1000)}));
  store_->ProcessBatch(Batch("newcomer", {Span("op", 1000)}));
  // The first checkout span, the hundred thousand services, then the second checkout span and the
  // newcomer.
  sent += 1 + 100'000 + 2;
  EXPECT_EQ(store_->GetRegistry().Size(), StatsService::kDefaultMaxPairs);
  stats = store_->GetStats();
  EXPECT_EQ(InvocationsOf(stats, "checkout", "pay"), 2u);
  // Pairs of their own until the room kept for overflow pairs, then those
  // of the services, then the one of all other services, the newcomer's.
  constexpr std::uint64_t kMax = StatsService::kDefaultMaxPairs;
  // Already taken before the svc- services: 2048 operations of "runaway", its overflow pair and
  // checkout/pay. The services numbered below ownPairs get a pair for "op" itself.
  const std::uint64_t ownPairs = kMax - StatsService::OverflowRoom(kMax) - (2048 + 1 + 1);
  // One of the places kept is for the pair of all other services. With 32 pairs, as in the test
  // above, 2 are kept and a single service gets an overflow pair of its own.
  const std::uint64_t overflowPairs = StatsService::OverflowRoom(kMax) - 1;
  EXPECT_EQ(InvocationsOf(stats, "svc-" + std::to_string(ownPairs - 1), "op"), 1u);
  EXPECT_EQ(InvocationsOf(stats, "svc-" + std::to_string(ownPairs), kOther), 1u);
  EXPECT_EQ(InvocationsOf(stats, "svc-" + std::to_string(ownPairs + overflowPairs - 1), kOther),
            1u);
  // The services left after both groups; the 1 added is the newcomer.
  EXPECT_EQ(InvocationsOf(stats, StatsService::kOtherServices, kOther),
            100'000 - ownPairs - overflowPairs + 1);
  std::uint64_t total = 0;
  for (const auto& [service, operations] : stats) {
    for (const auto& [operation, counted] : operations) total += counted.invocations;
  }
  EXPECT_EQ(total, sent);
  EXPECT_EQ(store_->GetRefusedSpans(), 0u);
  // Bounded lines: the registry's once, the overflow ones at most ten per
  // minute begun (the report interval; a loaded machine may take more).
  const auto intervals = static_cast<std::size_t>((std::chrono::steady_clock::now() - began) /
                                                  std::chrono::minutes{1}) +
                         1;
  // A run of 90 seconds has begun two intervals, so it may write up to 21 lines.
  EXPECT_LE(lines.Get().size(), 1u + 10 * intervals);
}

// A name too long to count (or a service that names itself as all other
// services) counts in an overflow pair, with one line about long names.
TEST_F(StatsServiceTest, OverlongNamesCountInAnOverflowPairWithOneWarning) {
  Lines lines;
  const std::string longest(StatsService::kMaxNameBytes, 's');
  const std::string tooLong(StatsService::kMaxNameBytes + 1, 't');
  // The limit is inclusive: 256 bytes still make a pair, for the service as well as the operation,
  // and 257 do not.
  store_->ProcessBatch(Batch(longest, {Span(longest, 1000), Span(tooLong, 1000)}));
  store_->ProcessBatch(Batch(tooLong, {Span("op", 1000)}));
  // The reserved service name is accepted but brings no pair for "op"; the span joins the one from
  // the overlong service, which makes 2.
  store_->ProcessBatch(Batch(std::string(StatsService::kOtherServices), {Span("op", 1000)}));
  store_->ProcessBatch(Batch("svc", {Span(tooLong, 1000), Span("op", 1000)}));

  const std::string other(kOther);
  const StatsSnapshot expected = {
      {std::string(StatsService::kOtherServices), {{other, Stats{2, 0, 2}}}},
      {longest, {{other, Stats{1, 0, 1}}, {longest, Stats{1, 0, 1}}}},
      {"svc", {{other, Stats{1, 0, 1}}, {"op", Stats{1, 0, 1}}}}};
  EXPECT_EQ(store_->GetStats(), expected);
  EXPECT_EQ(store_->GetOverflowSpans(), 4u);
  // Lines about the overflow pairs may follow, so only the first line is pinned down.
  ASSERT_GE(lines.Get().size(), 1u);
  EXPECT_NE(lines.Get()[0].find("warning pylo"), std::string::npos) << lines.Get()[0];
  EXPECT_NE(lines.Get()[0].find("sub=StatsService] Spans whose service or operation name is "
                                "longer than 256 bytes are counted in an overflow pair."),
            std::string::npos)
      << lines.Get()[0];
}

// Batches counted on the statistics thread while queries are made, read,
// updated on the main thread and deleted from other threads; every span and
// every sample must be accounted for exactly once.
TEST_F(StatsServiceTest, ConcurrentBatchesQueriesAndSnapshots) {
  constexpr int kProducers = 3;
  constexpr int kBatches = 200;
  constexpr int kOperations = 40;

  // Made before any thread starts, so it is owed every sample of the run.
  const auto durations = store_->CreateQuery({Durations()});
  std::thread statsThread([this] { store_->Run(); });
  std::thread mainThread([] { StatsTest::MainLoop().Run(); });

  std::atomic<bool> done{false};
  std::mutex histogramMutex;
  double histogramTotal = 0;
  auto addHistograms = [&](const StatsService::SnapshotList& snapshots) {
    // Both readers add to the same total, and so does this thread at the end.
    std::lock_guard lock(histogramMutex);
    for (const auto& snapshot : snapshots) {
      for (const auto& [bin, count] : HistogramOf(**snapshot->values.front()->opaque)) {
        histogramTotal += count;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // A read drains the histogram, so each sample is handed to just one reader and the partial
        // totals can be added up.
        addHistograms(store_->ExecuteQuery(durations));
        // Holds samples of its own, so reading and deleting it must take nothing from the
        // durations query.
        const auto scratch = store_->CreateQuery(
            {CounterInstance{CounterKind::Invocations, 0, std::nullopt, "p1", ""}, Durations()});
        store_->GetStats();
        store_->ExecuteQuery(scratch);
        EXPECT_TRUE(store_->DeleteQuery(scratch));
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      for (int b = 0; b < kBatches; ++b) {
        // Each batch brings 2 spans and 3 ms, and an error when b is even. The result of PostBatch
        // is not looked at, but a batch refused for lack of room would show in the totals below.
        store_->PostBatch(Batch(
            "p" + std::to_string(p),
            {Span("op" + std::to_string(b % kOperations), 1000, {BoolTag("error", b % 2 == 0)}),
             Span("op" + std::to_string((b + 1) % kOperations), 2000)}));
      }
    });
  }
  for (auto& t : producers) {
    t.join();
  }
  // Must come after the producers have joined: once the stop is queued, batches posted behind it
  // could stay uncounted.
  store_->StopAfterQueued();
  statsThread.join();
  // Runs after every query update this store posted.
  StatsTest::MainLoop().Post([] { StatsTest::MainLoop().Stop(); });
  mainThread.join();
  // The readers go on until here, so they overlap with the counting and with the updates on the
  // main loop.
  done = true;
  for (auto& t : readers) {
    t.join();
  }
  // Picks up the samples that arrived after the readers' last read.
  addHistograms(store_->ExecuteQuery(durations));

  std::uint64_t invocations = 0, errors = 0, timeMs = 0;
  for (const auto& [service, operations] : store_->GetStats()) {
    for (const auto& [operation, stats] : operations) {
      invocations += stats.invocations;
      errors += stats.errors;
      timeMs += stats.timeMs;
    }
  }
  // With 3 producers of 200 batches: 1200 calls, 300 errors, 1800 ms, 3 * 40 = 120 pairs and 1200
  // samples.
  EXPECT_EQ(invocations, 2u * kProducers * kBatches);
  EXPECT_EQ(errors, 1u * kProducers * kBatches / 2);
  EXPECT_EQ(timeMs, 3u * kProducers * kBatches);
  EXPECT_EQ(store_->GetRegistry().Size(), 1u * kProducers * kOperations);
  EXPECT_EQ(histogramTotal, 2.0 * kProducers * kBatches);
}

TEST_F(StatsServiceTest, FullQueueLeavesBatchesUncountedWithOneLineAndRecovers) {
  auto backend = boost::make_shared<LineCollector>();
  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<LineCollector>>(backend);
  boost::log::core::get()->add_sink(sink);

  // Room for three batches of two spans (weight 3 each).
  auto store =
      std::make_shared<StatsService>(StatsTest::MainLoop(), ResourceIdRegistry::kCapacity, 9);
  const auto twoSpans = Batch("svc", {Span("op", 1000), Span("op", 1000)});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(store->PostBatch(twoSpans)) << i;
  }
  // Three batches of weight 3 fill the bound of 9 exactly, so the next one is refused.
  EXPECT_FALSE(store->PostBatch(twoSpans));
  // A batch weighs something even without spans, so it is refused as well and counts as the second
  // drop.
  EXPECT_FALSE(store->PostBatch(Batch("svc", {})));
  store->StopAfterQueued();
  store->Run();
  EXPECT_EQ(store->GetStats().at(0).second.at(0).second.invocations, 6u);

  // Drained: batches are taken again, and the drops were said once.
  EXPECT_TRUE(store->PostBatch(twoSpans));
  store->StopAfterQueued();
  store->Run();
  // Done before the ASSERT below, which leaves the test when it fails and would keep the sink
  // registered.
  boost::log::core::get()->remove_sink(sink);
  EXPECT_EQ(store->GetStats().at(0).second.at(0).second.invocations, 8u);
  // Two refused batches, one line: drops are added up and reported together.
  ASSERT_EQ(backend->lines.size(), 1u);
  EXPECT_EQ(backend->lines[0],
            "Statistics fell behind: 2 batches were not counted and 0 duration samples were not "
            "given to the queries.");
}

TEST_F(StatsServiceTest, PostBatchesCountsARunInOrderWithinTheSameBound) {
  auto backend = boost::make_shared<LineCollector>();
  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<LineCollector>>(backend);
  boost::log::core::get()->add_sink(sink);

  // Room for three batches of two spans; the fourth of the run is left out,
  // the fifth (one span) still fits.
  auto store =
      std::make_shared<StatsService>(StatsTest::MainLoop(), ResourceIdRegistry::kCapacity, 11);
  const std::string longName(StatsService::kMaxNameBytes + 1, 'x');
  // The weights are 3, 3, 3, 3 and 2 against a bound of 11: 9 are taken, the fourth would make 12
  // and is left out, and the last makes exactly 11. A refused batch does not end the run.
  store->PostBatches({Batch("b", {Span("op2", 1000), Span("op1", 2000, {BoolTag("error", true)})}),
                      Batch("a", {Span("op", 3000), Span(longName, 1000)}),
                      Batch(longName, {Span("op", 1000), Span("op", 1000)}),
                      Batch("c", {Span("op", 1000), Span("op", 1000)}),
                      Batch("b", {Span("op2", 500)})});
  store->StopAfterQueued();
  store->Run();
  boost::log::core::get()->remove_sink(sink);

  // Pairs in the order their spans came, names too long in overflow pairs.
  ASSERT_EQ(store->GetRegistry().Size(), 5u);
  EXPECT_EQ(store->GetRegistry().Get(0).operation->id_value, "op2");
  EXPECT_EQ(store->GetRegistry().Get(1).operation->id_value, "op1");
  EXPECT_EQ(store->GetRegistry().Get(2).service->id_value, "a");
  // The overlong operation keeps its service "a", while the overlong service below loses both
  // names.
  EXPECT_EQ(store->GetRegistry().Get(3).operation->id_value, StatsService::kOtherOperations);
  EXPECT_EQ(store->GetRegistry().Get(4).service->id_value, StatsService::kOtherServices);
  const auto stats = store->GetStats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].first, StatsService::kOtherServices);
  EXPECT_EQ(stats[0].second.at(0).second.invocations, 2u);
  EXPECT_EQ(stats[1].first, "a");
  // Operations are sorted by name, so index 0 is the overflow pair and index 1 is "op" with its 3
  // ms.
  EXPECT_EQ(stats[1].second.at(1).second.timeMs, 3u);
  EXPECT_EQ(stats[2].first, "b");
  EXPECT_EQ(stats[2].second.at(0).first, "op1");
  EXPECT_EQ(stats[2].second.at(0).second.errors, 1u);
  EXPECT_EQ(stats[2].second.at(1).first, "op2");
  EXPECT_EQ(stats[2].second.at(1).second.invocations, 2u);
  EXPECT_EQ(stats[2].second.at(1).second.timeMs, 2u);  // 1 ms and the 1 ms minimum
  // One line each for the batch left out, the overlong names and the two overflow pairs; the long
  // name itself is not repeated for each span.
  ASSERT_EQ(backend->lines.size(), 4u);
  EXPECT_EQ(backend->lines[0],
            "Statistics fell behind: 1 batches were not counted and 0 duration samples were not "
            "given to the queries.");
  EXPECT_EQ(backend->lines[1],
            "Spans whose service or operation name is longer than 256 bytes are counted in an "
            "overflow pair.");
  EXPECT_TRUE(backend->lines[2].starts_with("Service \"a\": 1 span(s) counted under "))
      << backend->lines[2];
  EXPECT_TRUE(backend->lines[3].starts_with("Service \"(other services)\": 2 span(s)"))
      << backend->lines[3];
}

}  // namespace
