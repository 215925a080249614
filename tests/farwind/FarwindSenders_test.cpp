/*
 * Runs the metrics and trace senders with a client that records buffers instead of sending them. A
 * test configures a sender, schedules its timers, starts its loop through Running and posts
 * batches; since the sending happens on that other thread, results are awaited with WaitUntil. The
 * recordings are static and shared by all clients, so they are locked and the fixture clears them
 * before each test. The last case drives the PendingBatches queue alone, on a loop it starts only
 * after filling the queue.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "farwind/FarwindFilters.h"
#include "farwind/FarwindSenders.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace FarwindSendersCases {
namespace {

namespace jt = jaegertracing::thrift;
using Testing::WaitUntil;

// Runs during static initialization, before any test starts; the comma expression discards the
// result of the call and yields true.
const bool kLogging = (InitProcessObjects(), true);

// Keeps every buffer sent, with the client that sent it.
struct Sent {
  int client;
  std::uint16_t port;
  std::string data;
};
// Given to the sender templates as their client type. The tests never hold the clients a sender
// makes, so everything they need to see is static.
class RecordingClient {
 public:
  RecordingClient(const std::string&, std::uint16_t port, std::chrono::milliseconds)
      : id_(++made), port_(port) {}
  SendResult Send(std::string_view data) {
    // Empty buffers aren't recorded, so an empty list means that no sender had any content to
    // send.
    if (data.empty()) return SendResult::kNothing;
    std::lock_guard lock(mutex);
    sent.push_back({id_, port_, std::string(data)});
    return SendResult::kSent;
  }
  // Returns a copy, which a test can walk through while the sender thread goes on adding.
  static std::vector<Sent> All() {
    std::lock_guard lock(mutex);
    return sent;
  }
  static std::string Joined() {
    std::string all;
    // The lock is taken inside All(); holding it here as well would deadlock, as std::mutex isn't
    // recursive.
    for (const auto& s : All()) all += s.data;
    return all;
  }
  static void Reset() {
    std::lock_guard lock(mutex);
    sent.clear();
  }

  static inline std::mutex mutex;
  static inline std::vector<Sent> sent;
  static inline std::atomic<int> made{0};

 private:
  int id_;
  std::uint16_t port_;
};

using Metrics = FarwindMetricsService<RecordingClient>;
using Trace = FarwindTraceService<RecordingClient>;

// Each pair is an operation and a duration in microseconds. Ids count from 1 within a batch, with
// the same number for trace and span.
std::shared_ptr<const jt::Batch> MakeBatch(
    const std::string& service, const std::vector<std::pair<std::string, std::int64_t>>& spans) {
  auto batch = std::make_shared<jt::Batch>();
  batch->process.serviceName = service;
  std::int64_t id = 1;
  for (const auto& [operation, duration] : spans) {
    jt::Span span;
    span.traceIdLow = id;
    span.spanId = id++;
    span.operationName = operation;
    span.startTime = 1700000000000000;
    span.duration = duration;
    batch->spans.push_back(span);
  }
  return batch;
}

FarwindFilters Compile(const FarwindMetricList& metrics) {
  FarwindFilters filters;
  // EXPECT rather than ASSERT, because the fatal form can only be used in functions that return
  // void.
  EXPECT_TRUE(CompileMetrics(metrics, filters));
  return filters;
}

// Runs a sender on its own thread for the test's length.
template <typename Sender>
class Running {
 public:
  explicit Running(std::shared_ptr<Sender> sender)
      : sender_(std::move(sender)), thread_([s = sender_] { s->Run(); }) {}
  ~Running() {
    // Shutdown has to come before the join, which would otherwise wait for a loop that nobody
    // ends. Being in the destructor, this also runs when a failed ASSERT leaves the test early.
    sender_->Shutdown();
    thread_.join();
  }

 private:
  // Must stay declared before thread_: members are initialized in this order, and the thread's
  // lambda copies this pointer.
  std::shared_ptr<Sender> sender_;
  std::thread thread_;
};

class FarwindSendersTest : public ::testing::Test {
 protected:
  FarwindSendersTest() { RecordingClient::Reset(); }

  FarwindTimings fast_{std::chrono::milliseconds(50), std::chrono::milliseconds(80),
                       std::chrono::milliseconds(200)};
  std::atomic<int> ticks_{0};
  // The three numbers come out as invocation count, error count and total time: 5, 1 and 30 for
  // "GET /a". The quote in the second operation checks that names are escaped on their way into a
  // line.
  StatsSnapshot snapshot_{{"shop", {{"GET /a", Stats{5, 1, 30}}, {"x\"y", Stats{1, 0, 2}}}}};
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(FarwindSendersTest, MetricsWithTheDefaults) {
  auto sender = std::make_shared<Metrics>(
      [this] {
        ++ticks_;
        return snapshot_;
      },
      fast_);
  sender->Configure(Compile(DefaultMetrics()), "collector", "h1", "app", "none", "none");
  sender->ScheduleTick();
  sender->ScheduleHeartbeat();
  // Destroyed at the end of the test body, which joins the thread before the fixture members used
  // by the snapshot callback are gone.
  Running running(sender);

  // Exemplars for the default operations only, at once, on the metrics port.
  const std::string agent(kDefaultExemplarService);
  // "Other" yields no exemplar but still counts in the histograms, as does its negative duration.
  sender->PostBatch(MakeBatch(agent, {{"Install", 1500}, {"Other", -5}, {"Install", 2999}}));
  // The first tick may go out before the batch is taken: look for the
  // exemplars' own buffer rather than the first one sent.
  const auto exemplars = [] {
    for (const auto& sent : RecordingClient::All()) {
      if (Contains(sent.data, ".duration.ex\"")) return std::optional<Sent>(sent);
    }
    return std::optional<Sent>();
  };
  ASSERT_TRUE(WaitUntil([&] { return exemplars().has_value(); }));
  const auto first = *exemplars();
  EXPECT_EQ(first.port, kFarwindMetricsPort);
  EXPECT_EQ(first.data,
            "\"tracing.derived.app.lifecycle-agent.Install.duration.ex\" 1500 1700000000000000 "
            "source=\"h1\" \"application\"=\"app\" \"service\"=\"lifecycle-agent\" "
            "\"operationName\"=\"Install\" \"cluster\"=\"none\" \"shard\"=\"none\" "
            "\"error\"=\"none\" \"vm.cluster.id\"=\"none\" \"vm.datacenter.id\"=\"none\" "
            "\"vm.host.id\"=\"none\" \"vm.id\"=\"none\"\n"
            "\"tracing.derived.app.lifecycle-agent.Install.duration.ex\" 2999 1700000000000000 "
            "source=\"h1\" \"application\"=\"app\" \"service\"=\"lifecycle-agent\" "
            "\"operationName\"=\"Install\" \"cluster\"=\"none\" \"shard\"=\"none\" "
            "\"error\"=\"none\" \"vm.cluster.id\"=\"none\" \"vm.datacenter.id\"=\"none\" "
            "\"vm.host.id\"=\"none\" \"vm.id\"=\"none\"\n");

  // Counters from the statistics, histograms of the spans since the last
  // tick (a negative duration in the 1 ms bucket), heart-beats for the
  // services seen in batches.
  ASSERT_TRUE(WaitUntil([] {
    const auto all = RecordingClient::Joined();
    return Contains(all, "!M ") && Contains(all, "heartbeat") && Contains(all, ".error.count");
  }));
  const auto all = RecordingClient::Joined();
  EXPECT_TRUE(Contains(all, "\"tracing.derived.app.shop.GET /a.invocation.count\" 5 "));
  EXPECT_TRUE(Contains(all, "\"tracing.derived.app.shop.GET /a.error.count\" 1 "));
  EXPECT_TRUE(Contains(all, "\"tracing.derived.app.shop.GET /a.total_time.millis.count\" 30 "));
  EXPECT_TRUE(Contains(all, "\"tracing.derived.app.shop.x\\\"y.invocation.count\" 1 "));
  // The durations 1500 and 2999 fall into the buckets 1000 and 2000, one span each, and both
  // buckets share one line.
  EXPECT_TRUE(Contains(all,
                       " #1 1000 #1 2000 \"tracing.derived.app.lifecycle-agent.Install."
                       "duration.micros\" source=\"h1\""));
  EXPECT_TRUE(Contains(all, " #1 1000 \"tracing.derived.app.lifecycle-agent.Other."));
  EXPECT_TRUE(Contains(all, "\"component\"=\"opentracing\" \"service\"=\"lifecycle-agent\""));
  EXPECT_TRUE(Contains(all, "\"component\"=\"farwind-generated\" \"service\"=\"lifecycle-agent\""));
  // Shop was never seen in a batch: no heart-beat for it.
  EXPECT_FALSE(Contains(all, "\"component\"=\"opentracing\" \"service\"=\"shop\""));
  // Each histogram count goes out once.
  std::size_t histograms = 0;
  // Stepping one past each hit keeps find from returning the same place again. Several ticks may
  // have passed by now, so a second hit would mean that counts were kept after being sent.
  for (std::size_t at = 0; (at = all.find("Install.duration.micros", at)) != std::string::npos;
       ++at) {
    ++histograms;
  }
  EXPECT_EQ(histograms, 1u);

  // A new configuration: a new client, and the next lines carry it.
  // A tick that took the old configuration just before may still send
  // with the old client; every buffer of the new client is of the new one.
  RecordingClient::Reset();
  // Has to be read before Configure: clients made for the new configuration then have higher ids
  // than this.
  const int oldClients = RecordingClient::made;
  sender->Configure(Compile(DefaultMetrics()), "collector", "h1", "app", "c2", "none");
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& sent : RecordingClient::All()) {
      if (sent.client > oldClients && Contains(sent.data, ".error.count")) return true;
    }
    return false;
  }));
  for (const auto& sent : RecordingClient::All()) {
    // Comparing the two conditions checks both directions: buffers of a new client carry the new
    // cluster, and those of an old one don't.
    EXPECT_EQ(Contains(sent.data, "\"cluster\"=\"c2\""), sent.client > oldClients) << sent.data;
  }
}

TEST_F(FarwindSendersTest, NoMetricsSendNothing) {
  auto sender = std::make_shared<Metrics>(
      [this] {
        ++ticks_;
        return snapshot_;
      },
      fast_);
  sender->Configure(Compile({}), "collector", "h1", "app", "none", "none");
  sender->ScheduleTick();
  sender->ScheduleHeartbeat();
  Running running(sender);
  sender->PostBatch(MakeBatch("shop", {{"GET /a", 10}}));
  // Four calls of the snapshot callback show that ticks did happen, so the empty recording isn't
  // just a matter of looking too early.
  ASSERT_TRUE(WaitUntil([this] { return ticks_ >= 4; }));
  EXPECT_TRUE(RecordingClient::All().empty());
}

TEST_F(FarwindSendersTest, SpansOfSelectedServicesOnly) {
  auto sender = std::make_shared<Trace>(fast_);
  const std::string spans(FarwindMetricNames[kSpanLine].key);
  auto only = Com::Morvex::Pylo::FarwindSvc::Metric::Create();
  only->key = spans;
  only->resources = {{"service", "shop"}, {"operation", "*"}, {"workflow", "*"}};
  sender->Configure(Compile({only}), "collector", "h1", "app", "none", "none");
  Running running(sender);
  // Posted first, so that its spans, if they were let through, would come ahead of the "shop"
  // spans and fail the checks on the first buffer.
  sender->PostBatch(MakeBatch("other", {{"GET /b", 10}}));
  sender->PostBatch(MakeBatch("shop", {{"GET /a", 2500}, {"GET /c", 10}}));
  ASSERT_TRUE(WaitUntil([] { return !RecordingClient::All().empty(); }));
  const auto sent = RecordingClient::All();
  // Both spans of the batch travel in a single buffer.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].port, kFarwindTracePort);
  EXPECT_TRUE(sent[0].data.starts_with("\"GET /a\" source=\"h1\" traceId="));
  EXPECT_TRUE(Contains(sent[0].data, "\n\"GET /c\" source=\"h1\""));
  EXPECT_TRUE(
      sent[0].data.ends_with(" \"service\"=\"shop\" \"cluster\"=\"none\" "
                             "\"shard\"=\"none\" 1700000000000 0\n"));
}

// Deleted before its thread got to run: the loop must not start afterwards.
TEST_F(FarwindSendersTest, ShutdownBeforeRunEndsTheThread) {
  auto sender = std::make_shared<Metrics>([] { return StatsSnapshot{}; }, fast_);
  sender->Configure(Compile(DefaultMetrics()), "collector", "h1", "app", "none", "none");
  sender->ScheduleTick();
  sender->ScheduleHeartbeat();
  sender->Shutdown();
  std::atomic<bool> returned{false};
  std::thread thread([sender, &returned] {
    sender->Run();
    returned = true;
  });
  const bool ended = WaitUntil([&] { return returned.load(); }, std::chrono::seconds(5));
  // Ends the loop if Shutdown didn't, so that the join returns and the test fails instead of
  // hanging.
  if (!ended) sender->Stop();
  thread.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(RecordingClient::All().empty());
}

TEST(PendingBatches, DropsTheOldestAndWarnsOnce) {
  LogCapture log;
  Service loop;
  Logger logger("PendingTest");
  std::vector<std::string> done;
  // The last two arguments are the bounds, 4 batches and 1000 spans. The loop isn't running yet,
  // so nothing leaves the queue except by being dropped.
  PendingBatches pending(
      loop, logger,
      [&](PendingBatches::BatchPtr batch) { done.push_back(batch->process.serviceName); }, 4, 1000);
  for (int i = 0; i < 10; ++i) pending.Push(MakeBatch("s" + std::to_string(i), {{"op", 1}}));
  EXPECT_EQ(pending.Size(), 4u);
  // Of s0 to s9, the first six are dropped and s6 to s9 remain.
  EXPECT_EQ(pending.DroppedBatches(), 6u);
  // The span bound holds too: one large batch pushes out the rest.
  pending.Push(MakeBatch("big", std::vector<std::pair<std::string, std::int64_t>>(999, {"op", 1})));
  // Four waiting spans and 999 new ones make 1003. Dropping s6, s7 and s8 brings that to exactly
  // 1000, which is still within the bound, so s9 stays.
  EXPECT_EQ(pending.Size(), 2u);
  const auto lines = log.Lines("PendingTest");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, kWarning);
  // The text reports the first drop alone; the eight that follow add no further line.
  EXPECT_EQ(lines[0].message,
            "Dropped 1 span batches (1 spans) waiting to be sent: the collector is away or slower "
            "than the spans arrive.");
  loop.Post([&] {
    if (done.size() == 2) loop.Stop();
  });
  std::thread thread([&] { loop.Run(); });
  ASSERT_TRUE(WaitUntil([&] { return pending.Size() == 0; }));
  loop.Stop();
  // `done` is filled on the loop's thread without a lock, so it may only be read after this join.
  thread.join();
  EXPECT_EQ(done, (std::vector<std::string>{"s9", "big"}));
}

}  // namespace

}  // namespace FarwindSendersCases
