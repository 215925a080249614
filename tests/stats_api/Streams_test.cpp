// The stream service: its sample window, the delivery of one stream to a
// client through a chain of stream result holders (a fake transport that
// asks for the next result when the test says so), and the service with its
// own stream thread over real queries of a real statistics engine. Intervals
// and timeouts run on a shortened second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "stats_api/QueriesService.h"
#include "stats_api/StreamService.h"
#include "stats_api/detail/Buffer.h"
#include "stats_api/detail/SornStream.h"
#include "tests/collector/stats/StatsTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Com::Morvex::Stats::Provider::Result;
using ResultPtr = std::shared_ptr<const Result>;
using Svc = Com::Morvex::Stats::Provider::StreamSvc;
using Holder = Svc::AttachResult;
using ErrorPtr = std::shared_ptr<const Sorn::Data::ErrorValue>;
using Strings = std::vector<std::string>;

const std::string kNotFound = "com.morvex.sorn.std.errors.not_found";
const std::string kCanceled = "com.morvex.sorn.std.errors.canceled";
const std::string kInvalid = "com.morvex.sorn.std.errors.invalid_argument";
const std::string kBusy = "com.morvex.sorn.std.errors.resource_busy";
const std::string kAlready = "com.morvex.sorn.std.errors.already_in_desired_state";

std::string NameOf(const ErrorPtr& error) { return error ? error->GetName() : "none"; }

ResultPtr Sample(std::int64_t seconds, const std::string& query = "q") {
  auto result = Result::Create();
  result->query = query;
  result->timestamp.seconds = seconds;
  result->timestamp.text = "t" + std::to_string(seconds);
  return result;
}

Strings Messages(const LogCapture& capture, const std::string& channel) {
  Strings out;
  for (const auto& line : capture.Lines(channel)) out.push_back(line.message);
  return out;
}

std::size_t CountStarting(const Strings& lines, const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& line) { return line.rfind(prefix, 0) == 0; }));
}

// ---------------------------------------------------------------------------
// The sample window.

std::vector<std::int64_t> Drain(Buffer& buffer) {
  std::vector<std::int64_t> out;
  while (const auto sample = buffer.Next()) out.push_back(sample->timestamp.seconds);
  return out;
}

TEST(StreamBuffer, KeepsTheNewestSamplesBehindItsCursor) {
  InitProcessObjects();
  struct Case {
    const char* what;
    std::uint64_t capacity;
    // Pushed with their timestamps; -1 reads one sample, -2 seeks to 0, -3
    // seeks past every sample, -4 seeks to 200.
    std::vector<std::int64_t> steps;
    std::vector<std::int64_t> read;  // what the steps' reads returned
    std::vector<std::int64_t> rest;  // what reading then returns
    std::string text;
  };
  const std::vector<Case> cases = {
      {"capacity 0 is 1",
       0,
       {100, 200},
       {},
       {200},
       "Buffer(size=1 capacity=1 transmitted=1 dropped=1)"},
      {"full: the oldest goes, not the new one",
       2,
       {100, 200, 300},
       {},
       {200, 300},
       "Buffer(size=2 capacity=2 transmitted=2 dropped=1)"},
      {"a sample already read leaves without counting as dropped",
       2,
       {100, -1, 200, 300},
       {100},
       {200, 300},
       "Buffer(size=2 capacity=2 transmitted=3 dropped=0)"},
      {"a slow reader resumes with the oldest stored",
       3,
       {100, -1, 200, 300, 400, 500, 600},
       {100},
       {400, 500, 600},
       "Buffer(size=3 capacity=3 transmitted=4 dropped=2)"},
      {"a sample sought back to and pushed out before it is read again is dropped",
       2,
       {100, 200, -1, -1, -2, 300},
       {100, 200},
       {200, 300},
       "Buffer(size=2 capacity=2 transmitted=4 dropped=1)"},
      {"seek past the end waits for the next push",
       3,
       {100, 200, -3, -1, 300},
       {},
       {300},
       "Buffer(size=3 capacity=3 transmitted=1 dropped=0)"},
      {"seek to 0 rewinds to delivered samples",
       3,
       {100, 200, -1, -1, -2},
       {100, 200},
       {100, 200},
       "Buffer(size=2 capacity=3 transmitted=4 dropped=0)"},
      {"seek to a time between samples",
       3,
       {100, 150, 250, -4},
       {},
       {250},
       "Buffer(size=3 capacity=3 transmitted=1 dropped=0)"},
      {"seek on an empty window changes nothing", 2, {-3, 100}, {}, {100}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Buffer buffer(c.capacity, "SornStream-q");
    std::vector<std::int64_t> read;
    for (const auto step : c.steps) {
      if (step == -1) {
        const auto sample = buffer.Next();
        if (sample) read.push_back(sample->timestamp.seconds);
      } else if (step == -2) {
        buffer.Seek(0);
      } else if (step == -3) {
        buffer.Seek(1'000'000);
      } else if (step == -4) {
        buffer.Seek(200);
      } else {
        buffer.Push(Sample(step));
      }
    }
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(Drain(buffer), c.rest);
    EXPECT_EQ(buffer.Next(), nullptr);
    if (!c.text.empty()) {
      EXPECT_EQ(buffer.ToString(), c.text);
    }
    EXPECT_EQ(buffer.Capacity(), std::max<std::uint64_t>(c.capacity, 1));
  }
}

// A reader that keeps up loses nothing, though every push past the window's
// size removes a sample it has read: no drop is counted or warned of.
TEST(StreamBuffer, AReaderThatKeepsUpReadsOfNoDrop) {
  InitProcessObjects();
  LogCapture capture;
  Buffer buffer(2, "SornStream-steady");
  std::vector<std::int64_t> read;
  for (std::int64_t i = 0; i < 10; ++i) {
    buffer.Push(Sample(i));
    read.push_back(buffer.Next()->timestamp.seconds);
  }
  EXPECT_EQ(read, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(buffer.ToString(), "Buffer(size=2 capacity=2 transmitted=10 dropped=0)");
  EXPECT_EQ(
      CountStarting(Messages(capture, "SornStream-steady-Buffer"), "A new sample is dropped!"), 0u);
}

// A stalled reader: one drop line per period, counting the drops it stands for.
TEST(StreamBuffer, DropLineAtMostOncePerPeriodWithItsCount) {
  InitProcessObjects();
  LogCapture capture;
  Buffer buffer(1, "SornStream-drops", 10s);
  const auto start = Buffer::Clock::now();
  for (int i = 0; i < 5; ++i) buffer.Push(Sample(i), start + std::chrono::seconds(i));
  // Four drops from second 1 on: one line; the period starts at that line.
  buffer.Push(Sample(5), start + 10s);
  buffer.Push(Sample(6), start + 11s);  // the period is over: this line counts 4 + 1
  EXPECT_EQ(Messages(capture, "SornStream-drops-Buffer"),
            (Strings{"A new sample is dropped! Buffer(size=1 capacity=1 transmitted=0 dropped=1) "
                     "(1 dropped since the last warning)",
                     "A new sample is dropped! Buffer(size=1 capacity=1 transmitted=0 dropped=6) "
                     "(5 dropped since the last warning)"}));
  EXPECT_EQ(Drain(buffer), (std::vector<std::int64_t>{6}));
}

// ---------------------------------------------------------------------------
// A fake transport: every holder it hands out records what completes it; the
// continuation of a delivered sample waits until the test asks for the next
// result (Continue) or ends the feed (End). Any thread. Its holders share its
// state, so one answered after the test let go of the client is harmless.
class FakeClient {
 public:
  struct Event {
    ResultPtr value;
    ErrorPtr error;
  };

  std::shared_ptr<Holder> NewHolder() {
    ++state_->made;
    return Holder::Create(
        [state = state_](std::optional<ResultPtr> value, ErrorPtr error, Sorn::Progress,
                         Holder::Next next) {
          std::lock_guard lock(state->mutex);
          state->events.push_back({value ? *value : nullptr, std::move(error)});
          state->pending = std::move(next);
          state->changed.notify_all();
        },
        {}, "attach");
  }

  // Waits until `count` results were delivered.
  bool WaitEvents(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->events.size() >= count; });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }
  Event Last() {
    std::lock_guard lock(state_->mutex);
    return state_->events.empty() ? Event{} : state_->events.back();
  }
  bool HasContinuation() {
    std::lock_guard lock(state_->mutex);
    return static_cast<bool>(state_->pending);
  }
  // The transport wrote the last sample and wants the next one.
  void Continue() { Take()(NewHolder()); }
  // The transport ends the feed.
  void End() { Take()(nullptr); }
  // The transport lets the continuation go without calling it.
  void Drop() { const Holder::Next dropped = Take(); }

  int Made() const { return state_->made.load(); }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    Holder::Next pending;
    std::atomic<int> made{0};
  };

  Holder::Next Take() {
    std::lock_guard lock(state_->mutex);
    EXPECT_TRUE(state_->pending) << "no continuation to call";
    auto next = std::move(state_->pending);
    state_->pending = nullptr;
    if (!next) next = [](Sorn::OptionalPtr<Holder>) {};
    return next;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::vector<std::int64_t> Seconds(const std::vector<FakeClient::Event>& events) {
  std::vector<std::int64_t> out;
  for (const auto& e : events) out.push_back(e.value ? e.value->timestamp.seconds : -1);
  return out;
}

// The stream's controller, recording what the stream asks of it. The test
// thread is the stream's thread: posted work runs at once.
struct FakeOwner {
  void ScheduleTimeout() { ++timeouts; }
  void DeleteStream() { ++deletions; }
  void Post(std::function<void()> job) { job(); }
  std::atomic<int> timeouts{0};
  std::atomic<int> deletions{0};
};

// Queries over a real engine; the API loop (the queries' expiry timers) is
// only run by the tests that need it.
class StreamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    InitProcessObjects();
    StatsTest::RunMainServiceJobs();
  }
  void TearDown() override { StatsTest::RunMainServiceJobs(); }

  static std::shared_ptr<const Com::Morvex::Stats::Provider::CounterInstance> Instance(
      const std::string& counter, const std::string& service) {
    auto instance = Com::Morvex::Stats::Provider::CounterInstance::Create();
    instance->counter = counter;
    instance->chandle = 7;
    instance->resource_ids = {{"service", service}, {"operation", "*"}};
    return instance;
  }
  // A query of invocations and of the spans of `spanService`.
  std::string NewQuery(const std::string& spanService = "web") {
    auto spec = QueriesService::Svc::CreateSpec::Create();
    spec->time_to_live = 600;
    spec->instances = {Instance("operation.invocations.SERVICE.OPERATION", "*"),
                       Instance("operation.span.SERVICE.OPERATION", spanService)};
    auto created = queries_->CreateEx(spec);
    EXPECT_FALSE(created.Failed());
    return created.Failed() || !created.Value() ? std::string() : created.Value()->query;
  }

  using TestStream = SornStream<FakeOwner>;
  std::shared_ptr<TestStream> NewStream(std::uint64_t capacity, const std::string& query = "q") {
    return std::make_shared<TestStream>(queries_, owner_, query, 1, 3, capacity);
  }

  Service api_;
  std::shared_ptr<StatsService> stats_ = std::make_shared<StatsService>(StatsTest::MainLoop());
  std::shared_ptr<QueriesService> queries_ = std::make_shared<QueriesService>(api_, stats_);
  std::shared_ptr<FakeOwner> owner_ = std::make_shared<FakeOwner>();
};

// ---------------------------------------------------------------------------
// One stream's delivery, driven from the test thread.

using StreamDelivery = StreamFixture;

// A sample as the stream's sampling adds one: pushed, then flushed.
template <typename S>
void Add(S& stream, std::int64_t seconds) {
  stream->Push(Sample(seconds));
  stream->Flush();
}

TEST_F(StreamDelivery, OneSamplePerContinuationAndTheOldestStoredAfterAnOverflow) {
  auto stream = NewStream(3);
  Add(stream, 100);
  Add(stream, 200);
  FakeClient client;
  stream->Attach("a", std::nullopt, client.NewHolder());
  // The oldest waiting sample at once, the next only on the continuation.
  ASSERT_TRUE(client.WaitEvents(1));
  Add(stream, 300);
  EXPECT_EQ(client.Events().size(), 1u);
  client.Continue();
  ASSERT_TRUE(client.WaitEvents(2));
  // The window overflows while a sample is in flight: 300, 400 and 500 were
  // waiting, 600 and 700 push 300 and 400 out.
  for (const std::int64_t s : {400, 500, 600, 700}) Add(stream, s);
  client.Continue();
  ASSERT_TRUE(client.WaitEvents(3));
  client.Continue();
  ASSERT_TRUE(client.WaitEvents(4));
  client.Continue();
  ASSERT_TRUE(client.WaitEvents(5));
  client.Continue();  // nothing waits: the holder is kept for the next push
  Add(stream, 800);
  ASSERT_TRUE(client.WaitEvents(6));
  EXPECT_EQ(Seconds(client.Events()), (std::vector<std::int64_t>{100, 200, 500, 600, 700, 800}));
  EXPECT_EQ(owner_->timeouts.load(), 0);
}

TEST_F(StreamDelivery, AttachFromATimestampReplaysStoredSamples) {
  auto stream = NewStream(5);
  for (const std::int64_t s : {100, 200, 300}) Add(stream, s);
  FakeClient first;
  stream->Attach("a", std::nullopt, first.NewHolder());
  ASSERT_TRUE(first.WaitEvents(1));
  first.Continue();
  ASSERT_TRUE(first.WaitEvents(2));
  // The same client again, from 100: 100 and 200 once more.
  FakeClient again;
  stream->Attach("a", 100, again.NewHolder());
  ASSERT_TRUE(again.WaitEvents(1));
  again.Continue();
  ASSERT_TRUE(again.WaitEvents(2));
  EXPECT_EQ(Seconds(again.Events()), (std::vector<std::int64_t>{100, 200}));
}

// Re-attach: the replaced delivery ends (Canceled, also for a holder its
// transport hands over later), and its later end never detaches the new one.
TEST_F(StreamDelivery, ReattachEndsTheReplacedDeliveryAndKeepsTheNewOne) {
  LogCapture capture;
  auto stream = NewStream(3);
  Add(stream, 100);
  FakeClient old;
  stream->Attach("a", std::nullopt, old.NewHolder());
  ASSERT_TRUE(old.WaitEvents(1));  // 100 in flight on the old delivery
  FakeClient fresh;
  stream->Attach("a", std::nullopt, fresh.NewHolder());
  EXPECT_EQ(fresh.Events().size(), 0u);  // nothing waits for it yet
  // The old transport wrote 100 and asks for more: its holder is answered.
  old.Continue();
  ASSERT_TRUE(old.WaitEvents(2));
  EXPECT_EQ(NameOf(old.Last().error), kCanceled);
  EXPECT_FALSE(old.HasContinuation());
  Add(stream, 200);
  ASSERT_TRUE(fresh.WaitEvents(1));
  EXPECT_EQ(Seconds(fresh.Events()), (std::vector<std::int64_t>{200}));
  EXPECT_TRUE(stream->IsAttached());

  // A replaced delivery whose transport ends the feed: the new client stays.
  FakeClient third;
  stream->Attach("a", std::nullopt, third.NewHolder());
  fresh.End();  // 200 was in flight on `fresh`
  EXPECT_TRUE(stream->IsAttached());
  EXPECT_EQ(owner_->timeouts.load(), 0);
  Add(stream, 300);
  ASSERT_TRUE(third.WaitEvents(1));
  EXPECT_EQ(Seconds(third.Events()), (std::vector<std::int64_t>{300}));
  // A waiting holder of a replaced delivery is answered at once.
  FakeClient fourth;
  third.Continue();  // third waits now
  stream->Attach("a", std::nullopt, fourth.NewHolder());
  ASSERT_TRUE(third.WaitEvents(2));
  EXPECT_EQ(NameOf(third.Last().error), kCanceled);
  EXPECT_EQ(CountStarting(Messages(capture, "AsyncResult"), "Result of"), 0u);
}

// The feed ends when the transport calls the continuation without a holder,
// or lets it go uncalled.
TEST_F(StreamDelivery, TheCurrentClientsEndDetachesAndRearmsTheTimeout) {
  for (const bool called : {true, false}) {
    SCOPED_TRACE(called ? "called empty" : "dropped");
    auto stream = NewStream(2);
    Add(stream, 100);
    FakeClient client;
    const int timeouts = owner_->timeouts.load();
    stream->Attach("a", std::nullopt, client.NewHolder());
    ASSERT_TRUE(client.WaitEvents(1));
    EXPECT_TRUE(stream->IsAttached());
    if (called) {
      client.End();
    } else {
      client.Drop();
    }
    EXPECT_FALSE(stream->IsAttached());
    EXPECT_EQ(owner_->timeouts.load(), timeouts + 1);
    EXPECT_EQ(stream->ClientId(), "a");  // only "a" may attach again
  }
}

// The query goes: the waiting client gets NotFound, a client whose sample is
// in flight gets it on its continuation, and the stream asks to be removed.
TEST_F(StreamDelivery, AFailingQueryEndsTheFeedWithItsError) {
  for (const bool inFlight : {false, true}) {
    SCOPED_TRACE(inFlight ? "sample in flight" : "client waiting");
    const std::string query = NewQuery();
    auto stream = NewStream(2, query);
    FakeClient client;
    stream->Attach("a", std::nullopt, client.NewHolder());
    stream->Execute();
    ASSERT_TRUE(client.WaitEvents(1));
    ASSERT_TRUE(client.Last().value);
    EXPECT_EQ(client.Last().value->query, query);
    if (!inFlight) client.Continue();
    ASSERT_FALSE(queries_->DeleteEx(query).Error());
    const int deletions = owner_->deletions.load();
    stream->Execute();
    EXPECT_EQ(owner_->deletions.load(), deletions + 1);
    if (inFlight) client.Continue();
    ASSERT_TRUE(client.WaitEvents(2));
    EXPECT_EQ(NameOf(client.Last().error), kNotFound);
  }
}

// ---------------------------------------------------------------------------
// The service, with its stream thread.

class StreamServiceTest : public StreamFixture {
 protected:
  static constexpr auto kSecond = 10ms;

  void TearDown() override {
    StopThread();
    StreamFixture::TearDown();
  }
  void StartThread() {
    thread_ = std::thread([this] { service_->Run(); });
  }
  void StopThread() {
    if (!thread_.joinable()) return;
    service_->Stop();
    thread_.join();
  }

  static Svc::CreateSpec Spec(std::int64_t interval, std::optional<std::int64_t> timeout = {},
                              std::optional<std::int64_t> buffer = {}) {
    Svc::CreateSpec spec;
    spec.interval = interval;
    spec.timeout = timeout;
    spec.buffer = buffer;
    return spec;
  }
  static Svc::AttachSpec Client(const std::string& id) {
    Svc::AttachSpec spec;
    spec.client_id = id;
    return spec;
  }
  bool Exists(const std::string& query) { return !service_->GetEx(query).Error(); }

  std::shared_ptr<StreamService> service_ = std::make_shared<StreamService>(queries_, kSecond);
  std::thread thread_;
};

TEST_F(StreamServiceTest, RefusalsWithTheirInfoLines) {
  LogCapture capture;
  const std::string query = NewQuery();
  const std::string taken = NewQuery();
  ASSERT_FALSE(service_->CreateEx(taken, Spec(5)).Error());
  const auto big = StreamService::kMaxInterval;
  const std::string tooLarge = "Sampling interval is too large: '" + std::to_string(big + 1) +
                               "' (at most " + std::to_string(big) + " seconds).";
  struct Case {
    std::string query;
    Svc::CreateSpec spec;
    std::string error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {query, Spec(0), kInvalid, "Sampling interval must be greater than zero: '0'."},
      {query, Spec(-5), kInvalid, "Sampling interval must be greater than zero: '-5'."},
      {query, Spec(0, 0), kInvalid, "Sampling interval must be greater than zero: '0'."},
      {query, Spec(big + 1), kInvalid, tooLarge},
      {query, Spec(std::numeric_limits<std::int64_t>::max()), kInvalid,
       "Sampling interval is too large: '9223372036854775807' (at most " + std::to_string(big) +
           " seconds)."},
      {query, Spec(1, 0), kInvalid, "Invalid timeout: 1 <= timeout <= 600: '0'."},
      {query, Spec(1, 601), kInvalid, "Invalid timeout: 1 <= timeout <= 600: '601'."},
      {query, Spec(1, -1), kInvalid, "Invalid timeout: 1 <= timeout <= 600: '-1'."},
      {query, Spec(1, 5, 0), kInvalid, "Invalid buffer size: 1 <= bufferSize <= 20: '0'."},
      {query, Spec(1, 5, 21), kInvalid, "Invalid buffer size: 1 <= bufferSize <= 20: '21'."},
      {"nope", Spec(1), kNotFound, "Query 'nope' not found."},
      {"bad\nid", Spec(1), kNotFound, "Query 'bad\\x0aid' not found."},
      {taken, Spec(1), kAlready, "Stream for query '" + taken + "' already exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = capture.Lines("StreamService").size();
    EXPECT_EQ(NameOf(service_->CreateEx(c.query, c.spec).Error()), c.error);
    const auto lines = Messages(capture, "StreamService");
    ASSERT_GT(lines.size(), before);
    EXPECT_EQ(lines.back(), c.line);
  }
  EXPECT_FALSE(Exists(query));

  // Get, update, delete and attach of what does not exist, and attach refusals.
  ASSERT_FALSE(service_->CreateEx(query, Spec(5)).Error());
  FakeClient owner;
  ASSERT_FALSE(service_->AttachEx(query, Client("b"), owner.NewHolder()));
  struct Other {
    std::string what;
    ErrorPtr error;
    std::string expected;
    std::string line;  // empty: none
  };
  FakeClient refused;
  const std::vector<Other> others = {
      {"get", service_->GetEx("gone").Error(), kNotFound, "No stream found for query 'gone'."},
      {"update", service_->UpdateEx().Error(), kNotFound, ""},
      {"delete", service_->DeleteEx("gone\x1b").Error(), kNotFound,
       "No stream found for query 'gone\\x1b'."},
      {"attach unknown", service_->AttachEx("gone2", Client("a"), refused.NewHolder()), kNotFound,
       "No stream found for query 'gone2'."},
      {"attach without client id", service_->AttachEx(query, Client(""), refused.NewHolder()),
       kInvalid, ""},
      {"attach by another client", service_->AttachEx(query, Client("a\r"), refused.NewHolder()),
       kBusy, "Stream for query '" + query + "' is attached by another client than 'a\\x0d'."},
  };
  for (const auto& o : others) {
    SCOPED_TRACE(o.what);
    EXPECT_EQ(NameOf(o.error), o.expected);
    if (!o.line.empty()) {
      EXPECT_EQ(CountStarting(Messages(capture, "StreamService"), o.line), 1u);
    }
  }
}

TEST_F(StreamServiceTest, DefaultsAndTheLargestInterval) {
  struct Case {
    Svc::CreateSpec spec;
    std::int64_t interval, timeout, buffer;
  };
  const auto big = StreamService::kMaxInterval;
  const std::vector<Case> cases = {{Spec(10), 10, 30, 1},
                                   {Spec(300), 300, 900, 1},
                                   {Spec(2, 600, 20), 2, 600, 20},
                                   {Spec(7, 1, 1), 7, 1, 1},
                                   {Spec(big), big, 3 * big, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    const std::string query = NewQuery();
    ASSERT_FALSE(service_->CreateEx(query, c.spec).Error());
    const auto info = service_->GetEx(query);
    ASSERT_FALSE(info.Failed());
    EXPECT_EQ(info.Value()->interval, c.interval);
    EXPECT_EQ(info.Value()->timeout, c.timeout);
    EXPECT_EQ(info.Value()->buffer, c.buffer);
    EXPECT_EQ(NameOf(service_->UpdateEx().Error()), kNotFound);
  }
}

TEST_F(StreamServiceTest, AnUnattachedStreamGoesAfterItsTimeoutAndCanBeMadeAgain) {
  LogCapture capture;
  const std::string query = NewQuery();
  ASSERT_FALSE(service_->CreateEx(query, Spec(1, 2)).Error());
  EXPECT_EQ(NameOf(service_->CreateEx(query, Spec(1)).Error()), kAlready);
  StartThread();  // the timeout runs from here
  ASSERT_TRUE(Testing::WaitUntil([&] { return !Exists(query); }));
  // The line follows the removal from the map.
  const std::string deleted = "Delete the stream: SornStream(queryId=" + query;
  EXPECT_TRUE(Testing::WaitUntil(
      [&] { return CountStarting(Messages(capture, "StreamService"), deleted) == 1; }));
  ASSERT_FALSE(service_->CreateEx(query, Spec(1)).Error());
}

// Attached, the stream samples every interval and outlives its timeout; the
// client's end re-arms the timeout.
TEST_F(StreamServiceTest, SamplesWhileAttachedAndTimesOutAfterTheClientEnds) {
  const std::string query = NewQuery();
  ASSERT_FALSE(service_->CreateEx(query, Spec(1, 2)).Error());
  FakeClient client;
  ASSERT_FALSE(service_->AttachEx(query, Client("a"), client.NewHolder()));
  StartThread();  // attached before its timeout could run
  // Eight samples, one per continuation: four timeouts' worth of time.
  for (std::size_t n = 1; n <= 8; ++n) {
    ASSERT_TRUE(client.WaitEvents(n));
    ASSERT_TRUE(client.Last().value) << NameOf(client.Last().error);
    EXPECT_EQ(client.Last().value->query, query);
    if (n < 8) client.Continue();
  }
  EXPECT_TRUE(Exists(query));
  client.End();
  ASSERT_TRUE(Testing::WaitUntil([&] { return !Exists(query); }));
}

TEST_F(StreamServiceTest, DeletingTheStreamOrItsQueryEndsTheFeed) {
  StartThread();
  struct Case {
    bool deleteQuery;
    std::string error;
  };
  for (const auto& c : {Case{false, kCanceled}, Case{true, kNotFound}}) {
    SCOPED_TRACE(c.error);
    const std::string query = NewQuery();
    ASSERT_FALSE(service_->CreateEx(query, Spec(1, 600)).Error());
    FakeClient client;
    ASSERT_FALSE(service_->AttachEx(query, Client("a"), client.NewHolder()));
    ASSERT_TRUE(client.WaitEvents(1));
    client.Continue();
    if (c.deleteQuery) {
      ASSERT_FALSE(queries_->DeleteEx(query).Error());
    } else {
      ASSERT_FALSE(service_->DeleteEx(query).Error());
    }
    // Samples taken before the deletion may still arrive; the feed ends with the error.
    ASSERT_TRUE(Testing::WaitUntil([&] {
      const auto last = client.Last();
      if (!last.error && client.HasContinuation()) client.Continue();
      return last.error != nullptr;
    }));
    EXPECT_EQ(NameOf(client.Last().error), c.error);
    ASSERT_TRUE(Testing::WaitUntil([&] { return !Exists(query); }));
  }
}

// The delete's answer means the stream is gone: a create right after it
// succeeds every time, while the old stream's teardown (its client's
// Canceled) finishes on the stream thread and leaves the new stream alone.
TEST_F(StreamServiceTest, CreateRightAfterDeleteAlwaysSucceeds) {
  LogCapture capture;
  StartThread();
  const std::string query = NewQuery();
  constexpr int kCycles = 300;
  std::vector<std::unique_ptr<FakeClient>> clients;
  ASSERT_FALSE(service_->CreateEx(query, Spec(1, 600)).Error());
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    // Every tenth stream has a client, so teardowns have work to do.
    if (cycle % 10 == 0) {
      auto& client = *clients.emplace_back(std::make_unique<FakeClient>());
      ASSERT_FALSE(service_->AttachEx(query, Client("a"), client.NewHolder()));
    }
    ASSERT_FALSE(service_->DeleteEx(query).Error()) << "cycle " << cycle;
    EXPECT_EQ(NameOf(service_->GetEx(query).Error()), kNotFound) << "cycle " << cycle;
    ASSERT_FALSE(service_->CreateEx(query, Spec(1, 600)).Error()) << "cycle " << cycle;
  }
  ASSERT_TRUE(Testing::WaitUntil([&] {
    return CountStarting(Messages(capture, "StreamService"), "Delete the stream: ") == kCycles;
  }));
  EXPECT_TRUE(Exists(query));
  for (auto& client : clients) {
    ASSERT_TRUE(Testing::WaitUntil([&] {
      const auto last = client->Last();
      if (!last.error && client->HasContinuation()) client->Continue();
      return last.error != nullptr;
    }));
    EXPECT_EQ(NameOf(client->Last().error), kCanceled);
  }
  // One delete per stream: the second answers not_found.
  ASSERT_FALSE(service_->DeleteEx(query).Error());
  EXPECT_EQ(NameOf(service_->DeleteEx(query).Error()), kNotFound);
}

TEST_F(StreamServiceTest, OnlyTheFirstClientMayAttachAgainAndReplacesItsDelivery) {
  StartThread();
  const std::string query = NewQuery();
  ASSERT_FALSE(service_->CreateEx(query, Spec(60, 600)).Error());
  FakeClient first;
  ASSERT_FALSE(service_->AttachEx(query, Client("b"), first.NewHolder()));
  ASSERT_TRUE(first.WaitEvents(1));  // the first sample at once
  first.Continue();
  FakeClient other;
  EXPECT_EQ(NameOf(service_->AttachEx(query, Client("a"), other.NewHolder())), kBusy);
  FakeClient second;
  ASSERT_FALSE(service_->AttachEx(query, Client("b"), second.NewHolder()));
  ASSERT_TRUE(first.WaitEvents(2));
  EXPECT_EQ(NameOf(first.Last().error), kCanceled);
  ASSERT_TRUE(second.WaitEvents(1));  // attaching samples at once
  EXPECT_TRUE(second.Last().value);
  // After the client left, still only "b".
  second.End();
  EXPECT_EQ(NameOf(service_->AttachEx(query, Client("a"), other.NewHolder())), kBusy);
}

// Span matches become samples whether or not a client is attached; a
// stream thread that falls behind loses whole batches, counted and warned
// about at most once a minute.
TEST_F(StreamServiceTest, BatchesBecomeSpanSamplesAndABacklogDropsWholeBatches) {
  LogCapture capture;
  const std::string query = NewQuery("web");
  ASSERT_FALSE(service_->CreateEx(query, Spec(600, 600, 20)).Error());
  const auto batch =
      StatsTest::Batch("web", {StatsTest::Span("get", 10), StatsTest::Span("put", 20)});
  const auto elsewhere = StatsTest::Batch("db", {StatsTest::Span("get", 10)});
  // The stream thread does not run yet: the batches queue up to the bound.
  const auto now = StreamService::Clock::now();
  const auto bound = static_cast<std::size_t>(StreamService::kMaxPendingBatches);
  for (std::size_t i = 0; i < bound + 5; ++i) service_->PostBatch(i == 0 ? batch : elsewhere, now);
  EXPECT_EQ(service_->DroppedBatches(), 5u);
  service_->PostBatch(elsewhere, now + 61s);
  EXPECT_EQ(service_->DroppedBatches(), 6u);
  EXPECT_EQ(
      Messages(capture, "StreamService"),
      (Strings{"The stream thread falls behind: 1 span batch(es) dropped since the last warning "
               "(1 in all).",
               "The stream thread falls behind: 5 span batch(es) dropped since the last warning "
               "(6 in all)."}));

  StartThread();
  FakeClient client;
  ASSERT_FALSE(service_->AttachEx(query, Client("a"), client.NewHolder()));
  // The window holds the span sample (two spans) before the attach's first
  // sample, the oldest first.
  ASSERT_TRUE(client.WaitEvents(1));
  ASSERT_TRUE(client.Last().value);
  const auto& spans = client.Last().value->snapshots;
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_TRUE(spans.front()->values.front()->opaque);
  // Later batches reach the attached client.
  client.Continue();
  ASSERT_TRUE(client.WaitEvents(2));  // the attach's sample
  client.Continue();
  service_->PostBatch(StatsTest::Batch("web", {StatsTest::Span("head", 1)}));
  ASSERT_TRUE(client.WaitEvents(3));
  ASSERT_TRUE(client.Last().value);
  EXPECT_EQ(client.Last().value->snapshots.size(), 1u);
}

// The streams' selection follows the streams and their queries; a run of
// selected batches reaches only the streams its selection was made for (a
// stream made since might miss spans only it selects: it gets none of the
// run), whole batches reach every stream.
TEST_F(StreamServiceTest, ARunReachesOnlyTheStreamsItsSelectionCovers) {
  EXPECT_FALSE(service_->Selection());
  const std::string query = NewQuery("web");
  ASSERT_FALSE(service_->CreateEx(query, Spec(600, 600, 20)).Error());
  const auto made = service_->Selection();
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->SelectsService("web"));
  EXPECT_FALSE(made->SelectsService("db"));
  EXPECT_FALSE(made->AnyEnded());
  const auto older =
      std::make_shared<const SpanSelection>(made->Filters(), std::vector<std::uint64_t>{});
  const auto batch = StatsTest::Batch("web", {StatsTest::Span("get", 10)});
  service_->PostBatches({batch}, older);
  service_->PostBatches({batch, batch}, made);
  service_->PostBatch(batch);
  StartThread();
  FakeClient client;
  ASSERT_FALSE(service_->AttachEx(query, Client("a"), client.NewHolder()));
  // Three span samples, then the attach's sample of the query.
  std::vector<std::size_t> snapshots;
  for (std::size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(client.WaitEvents(n));
    ASSERT_TRUE(client.Last().value);
    snapshots.push_back(client.Last().value->snapshots.size());
    if (n < 4) client.Continue();
  }
  EXPECT_EQ(snapshots, (std::vector<std::size_t>{1, 1, 1, 0}));

  ASSERT_FALSE(queries_->DeleteEx(query).Error());
  EXPECT_TRUE(service_->Selection()->AnyEnded());
  ASSERT_FALSE(service_->DeleteEx(query).Error());
  EXPECT_FALSE(service_->Selection());
}

// What waits for the stream thread when the service goes (an attach not yet
// run, a transport's continuation that comes later) is answered Canceled,
// never let go unanswered.
TEST_F(StreamServiceTest, HoldersOnTheirWayWhenTheServiceGoesAreAnsweredCanceled) {
  LogCapture capture;
  const std::string query = NewQuery();
  ASSERT_FALSE(service_->CreateEx(query, Spec(60, 600)).Error());
  FakeClient queued;
  ASSERT_FALSE(service_->AttachEx(query, Client("a"), queued.NewHolder()));
  service_.reset();  // its loop never ran: the attach was still queued
  ASSERT_TRUE(queued.WaitEvents(1));
  EXPECT_EQ(NameOf(queued.Last().error), kCanceled);

  service_ = std::make_shared<StreamService>(queries_, kSecond);
  ASSERT_FALSE(service_->CreateEx(query, Spec(60, 600)).Error());
  FakeClient delivered;
  ASSERT_FALSE(service_->AttachEx(query, Client("a"), delivered.NewHolder()));
  StartThread();
  ASSERT_TRUE(delivered.WaitEvents(1));  // the first sample, at once
  StopThread();
  service_.reset();
  delivered.Continue();  // the transport wrote it and asks for more
  ASSERT_TRUE(delivered.WaitEvents(2));
  EXPECT_EQ(NameOf(delivered.Last().error), kCanceled);
  EXPECT_EQ(CountStarting(Messages(capture, "AsyncResult"), "Result of"), 0u);
}

// A script's create/delete cycles: past the deletions' limit their count is
// told as deletions, not as refused requests.
TEST_F(StreamServiceTest, DeletionsPastTheirLimitAreCountedAsDeletions) {
  LogCapture capture;
  StartThread();
  const std::string query = NewQuery();
  const auto cycle = [&] {
    ASSERT_FALSE(service_->CreateEx(query, Spec(5)).Error());
    ASSERT_FALSE(service_->DeleteEx(query).Error());
  };
  const auto said = [&](const std::string& part) {
    const auto lines = Messages(capture, "StreamService");
    return std::count_if(lines.begin(), lines.end(),
                         [&](const auto& line) { return line.find(part) != std::string::npos; });
  };
  // The service's minute is 600 ms here: 25 deletions at once pass its 20.
  for (int i = 0; i < 25; ++i) cycle();
  EXPECT_TRUE(::Testing::WaitUntil([&] {
    cycle();
    return said("more stream deletion(s) were not logged.") > 0;
  }));
  EXPECT_EQ(said("refused"), 0);
}

TEST_F(StreamServiceTest, NoStreamNoBatchWork) {
  service_->PostBatch(StatsTest::Batch("web", {StatsTest::Span("get", 10)}));
  EXPECT_EQ(service_->DroppedBatches(), 0u);
  for (int i = 0; i < StreamService::kMaxPendingBatches + 1; ++i) {
    service_->PostBatch(StatsTest::Batch("web", {}));
  }
  EXPECT_EQ(service_->DroppedBatches(), 0u);
}

// The API thread (this one) attaches, re-attaches, continues and ends
// feeds while the stream thread samples every millisecond and a third
// thread posts batches: every holder handed out is completed exactly once.
TEST_F(StreamServiceTest, AttachingAndFlushingWhileTheStreamThreadPushes) {
  LogCapture capture;
  auto fast = std::make_shared<StreamService>(queries_, 1ms);
  std::thread loop([&] { fast->Run(); });
  const std::string query = NewQuery("web");
  ASSERT_FALSE(fast->CreateEx(query, Spec(1, 600, 2)).Error());
  std::atomic<bool> stop{false};
  std::thread spans([&] {
    const auto batch = StatsTest::Batch("web", {StatsTest::Span("get", 1)});
    while (!stop.load()) {
      fast->PostBatch(batch);
      std::this_thread::yield();
    }
  });
  std::vector<std::unique_ptr<FakeClient>> clients;
  for (int round = 0; round < 20; ++round) {
    auto& client = *clients.emplace_back(std::make_unique<FakeClient>());
    ASSERT_FALSE(fast->AttachEx(query, Client("a"), client.NewHolder()));
    for (std::size_t n = 1; n <= 5; ++n) {
      ASSERT_TRUE(client.WaitEvents(n));
      if (client.Last().error) break;  // replaced meanwhile: not here
      if (n < 5) client.Continue();
    }
    if (round % 2 == 0) client.End();  // odd rounds are replaced by the next attach
  }
  stop = true;
  spans.join();
  ASSERT_FALSE(fast->DeleteEx(query).Error());
  EXPECT_NE(fast->GetEx(query).Error(), nullptr);
  // The stream left the map with the answer; its teardown logs when done.
  ASSERT_TRUE(Testing::WaitUntil([&] {
    return CountStarting(Messages(capture, "StreamService"), "Delete the stream: ") == 1;
  }));
  fast->Stop();
  loop.join();
  // Every holder handed out was answered: with samples, or with Canceled
  // when its delivery was replaced or the stream deleted.
  for (auto& client : clients) {
    EXPECT_EQ(client->Events().size(), static_cast<std::size_t>(client->Made()));
  }
  EXPECT_EQ(CountStarting(Messages(capture, "AsyncResult"), "Result of"), 0u);
}

}  // namespace
