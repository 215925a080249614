#include "collector/stats/StatsService.h"

#include <gtest/gtest.h>

#include <atomic>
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
  for (const auto& c : cases) {
    auto store = std::make_shared<StatsService>(StatsTest::MainLoop());
    const auto query = store->CreateQuery({Durations()});
    store->ProcessBatch(Batch("svc", {Span("op", c.durationUs)}));
    EXPECT_EQ(RunMainServiceJobs(), 1u);

    const auto stats = store->GetStats();
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].second.at(0).second, (Stats{1, 0, c.timeMs})) << c.durationUs;
    const auto snapshots = store->ExecuteQuery(query);
    ASSERT_EQ(snapshots.size(), 1u) << c.durationUs;
    EXPECT_EQ(HistogramOf(**snapshots.front()->values.front()->opaque),
              (std::vector<std::pair<double, double>>{{c.sampleUs, 1}}))
        << c.durationUs;
  }
}

TEST_F(StatsServiceTest, TimeAddsUpAcrossSpansAndBatches) {
  store_->ProcessBatch(Batch("svc", {Span("op", 2500), Span("op", -7000), Span("op", 10000)}));
  store_->ProcessBatch(Batch("svc", {Span("op", 500)}));
  EXPECT_EQ(store_->GetStats().at(0).second.at(0).second, (Stats{4, 0, 14}));
}

// A tag "error" holding the boolean true under another declared type.
jaegertracing::thrift::Tag DeclaredAs(jaegertracing::thrift::TagType::type type) {
  auto tag = BoolTag("error", true);
  tag.vType = type;
  return tag;
}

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
  store_->ProcessBatch(Batch("beta", {Span("op", 1000), Span("", 1000)}));
  store_->ProcessBatch(Batch("", {Span("op", 1000), Span("op", 1000)}));

  const StatsSnapshot expected = {
      {"", {{"op", Stats{2, 0, 2}}}},
      {"beta", {{"", Stats{1, 0, 1}}, {"op", Stats{1, 0, 1}}}},
  };
  EXPECT_EQ(store_->GetStats(), expected);

  // Indexes follow first appearance; the same operation under two services is two pairs.
  const auto& registry = store_->GetRegistry();
  ASSERT_EQ(registry.Size(), 3u);
  const std::pair<std::string, std::string> pairs[] = {{"beta", "op"}, {"beta", ""}, {"", "op"}};
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(registry.Get(i).service->id_value, pairs[i].first);
    EXPECT_EQ(registry.Get(i).operation->id_value, pairs[i].second);
  }
}

TEST_F(StatsServiceTest, SamplesGoToTheMainServiceOnlyWhileAQueryExists) {
  store_->ProcessBatch(Batch("svc", {Span("op", 1000)}));
  EXPECT_EQ(RunMainServiceJobs(), 0u);

  const auto query = store_->CreateQuery({Durations()});
  store_->ProcessBatch(Batch("svc", {Span("op", 1000)}));
  EXPECT_EQ(RunMainServiceJobs(), 1u);

  EXPECT_TRUE(store_->DeleteQuery(query));
  store_->ProcessBatch(Batch("svc", {Span("op", 1000)}));
  EXPECT_EQ(RunMainServiceJobs(), 0u);
}

TEST_F(StatsServiceTest, PostBatchCountsOnTheStoresOwnLoop) {
  store_->PostBatch(Batch("svc", {Span("op", 1000)}));
  EXPECT_TRUE(store_->GetStats().empty());
  store_->StopAfterQueued();
  store_->Run();
  EXPECT_EQ(store_->GetStats().at(0).second.at(0).second.invocations, 1u);
}

TEST_F(StatsServiceTest, QueryUpdatesOfManyBatchesShareOneMainLoopJob) {
  const auto query = store_->CreateQuery({Durations()});
  for (int i = 0; i < 5; ++i) {
    store_->ProcessBatch(Batch("svc", {Span("op", 1000), Span("op", 2000)}));
  }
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
  void consume(const boost::log::record_view&, const std::string& line) { lines.push_back(line); }
  std::vector<std::string> lines;
};

TEST_F(StatsServiceTest, FullRegistryRefusesNewPairsAndServicesWithOneWarningAndKeepsCounting) {
  auto backend = boost::make_shared<LineCollector>();
  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<LineCollector>>(backend);
  sink->set_formatter(&FormatLogLine);
  boost::log::core::get()->add_sink(sink);

  auto store = std::make_shared<StatsService>(StatsTest::MainLoop(), 2);
  const auto query = store->CreateQuery({Durations()});
  store->ProcessBatch(Batch("svc", {Span("a", 1000), Span("b", 1000), Span("c", 1000),
                                    Span("c", 1000), Span("a", 3000)}));
  store->ProcessBatch(Batch("other", {Span("d", 1000), Span("b", 1000)}));
  store->ProcessBatch(Batch("svc", {Span("b", 1000)}));
  // Once full, nothing grows: neither services with spans nor without.
  for (int i = 0; i < 100; ++i) {
    store->ProcessBatch(Batch("new " + std::to_string(i), {}));
    store->ProcessBatch(Batch("newer " + std::to_string(i), {Span("x", 1000)}));
  }
  RunMainServiceJobs();
  boost::log::core::get()->remove_sink(sink);

  const StatsSnapshot expected = {{"svc", {{"a", Stats{2, 0, 4}}, {"b", Stats{2, 0, 2}}}}};
  EXPECT_EQ(store->GetStats(), expected);
  EXPECT_EQ(store->GetRegistry().Size(), 2u);
  ASSERT_EQ(backend->lines.size(), 1u);
  EXPECT_NE(backend->lines[0].find("sub=StatsService] The statistics registry is full"),
            std::string::npos)
      << backend->lines[0];
  // Refused spans give no sample either.
  const auto snapshots = store->ExecuteQuery(query);
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(HistogramOf(**snapshots.front()->values.front()->opaque),
            (std::vector<std::pair<double, double>>{{1000, 1}, {3000, 1}}));
  EXPECT_EQ(HistogramOf(**snapshots.back()->values.front()->opaque),
            (std::vector<std::pair<double, double>>{{1000, 2}}));
}

TEST_F(StatsServiceTest, OverlongNamesAreNotCountedWithOneWarning) {
  auto backend = boost::make_shared<LineCollector>();
  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<LineCollector>>(backend);
  sink->set_formatter(&FormatLogLine);
  boost::log::core::get()->add_sink(sink);

  const std::string longest(StatsService::kMaxNameBytes, 's');
  const std::string tooLong(StatsService::kMaxNameBytes + 1, 't');
  store_->ProcessBatch(Batch(longest, {Span(longest, 1000), Span(tooLong, 1000)}));
  store_->ProcessBatch(Batch(tooLong, {Span("op", 1000)}));
  store_->ProcessBatch(Batch("svc", {Span(tooLong, 1000), Span("op", 1000)}));
  boost::log::core::get()->remove_sink(sink);

  const StatsSnapshot expected = {{longest, {{longest, Stats{1, 0, 1}}}},
                                  {"svc", {{"op", Stats{1, 0, 1}}}}};
  EXPECT_EQ(store_->GetStats(), expected);
  EXPECT_EQ(store_->GetRegistry().Size(), 2u);
  ASSERT_EQ(backend->lines.size(), 1u);
  EXPECT_NE(backend->lines[0].find("warning pylo"), std::string::npos) << backend->lines[0];
  EXPECT_NE(backend->lines[0].find("sub=StatsService] Spans whose service or operation name is "
                                   "longer than 256 bytes are not counted."),
            std::string::npos)
      << backend->lines[0];
}

// Batches counted on the statistics thread while queries are made, read,
// updated on the main thread and deleted from other threads; every span and
// every sample must be accounted for exactly once.
TEST_F(StatsServiceTest, ConcurrentBatchesQueriesAndSnapshots) {
  constexpr int kProducers = 3;
  constexpr int kBatches = 200;
  constexpr int kOperations = 40;

  const auto durations = store_->CreateQuery({Durations()});
  std::thread statsThread([this] { store_->Run(); });
  std::thread mainThread([] { StatsTest::MainLoop().Run(); });

  std::atomic<bool> done{false};
  std::mutex histogramMutex;
  double histogramTotal = 0;
  auto addHistograms = [&](const StatsService::SnapshotList& snapshots) {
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
        addHistograms(store_->ExecuteQuery(durations));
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
  store_->StopAfterQueued();
  statsThread.join();
  // Runs after every query update this store posted.
  StatsTest::MainLoop().Post([] { StatsTest::MainLoop().Stop(); });
  mainThread.join();
  done = true;
  for (auto& t : readers) {
    t.join();
  }
  addHistograms(store_->ExecuteQuery(durations));

  std::uint64_t invocations = 0, errors = 0, timeMs = 0;
  for (const auto& [service, operations] : store_->GetStats()) {
    for (const auto& [operation, stats] : operations) {
      invocations += stats.invocations;
      errors += stats.errors;
      timeMs += stats.timeMs;
    }
  }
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
  EXPECT_FALSE(store->PostBatch(twoSpans));
  EXPECT_FALSE(store->PostBatch(Batch("svc", {})));
  store->StopAfterQueued();
  store->Run();
  EXPECT_EQ(store->GetStats().at(0).second.at(0).second.invocations, 6u);

  // Drained: batches are taken again, and the drops were said once.
  EXPECT_TRUE(store->PostBatch(twoSpans));
  store->StopAfterQueued();
  store->Run();
  boost::log::core::get()->remove_sink(sink);
  EXPECT_EQ(store->GetStats().at(0).second.at(0).second.invocations, 8u);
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
  store->PostBatches({Batch("b", {Span("op2", 1000), Span("op1", 2000, {BoolTag("error", true)})}),
                      Batch("a", {Span("op", 3000), Span(longName, 1000)}),
                      Batch(longName, {Span("op", 1000), Span("op", 1000)}),
                      Batch("c", {Span("op", 1000), Span("op", 1000)}),
                      Batch("b", {Span("op2", 500)})});
  store->StopAfterQueued();
  store->Run();
  boost::log::core::get()->remove_sink(sink);

  // Pairs in the order their spans came, names too long left out.
  ASSERT_EQ(store->GetRegistry().Size(), 3u);
  EXPECT_EQ(store->GetRegistry().Get(0).operation->id_value, "op2");
  EXPECT_EQ(store->GetRegistry().Get(1).operation->id_value, "op1");
  EXPECT_EQ(store->GetRegistry().Get(2).service->id_value, "a");
  const auto stats = store->GetStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].first, "a");
  EXPECT_EQ(stats[0].second.at(0).second.timeMs, 3u);
  EXPECT_EQ(stats[1].first, "b");
  EXPECT_EQ(stats[1].second.at(0).first, "op1");
  EXPECT_EQ(stats[1].second.at(0).second.errors, 1u);
  EXPECT_EQ(stats[1].second.at(1).first, "op2");
  EXPECT_EQ(stats[1].second.at(1).second.invocations, 2u);
  EXPECT_EQ(stats[1].second.at(1).second.timeMs, 2u);  // 1 ms and the 1 ms minimum
  ASSERT_EQ(backend->lines.size(), 2u);
  EXPECT_EQ(backend->lines[0],
            "Statistics fell behind: 1 batches were not counted and 0 duration samples were not "
            "given to the queries.");
  EXPECT_EQ(backend->lines[1],
            "Spans whose service or operation name is longer than 256 bytes are not counted.");
}

}  // namespace
