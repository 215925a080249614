// The stream service over HTTP, in process (tests/stats_api/StreamPipeline.h):
// the real queries and stream services, bound as the daemon binds them
// behind the administrator authorisation and the local provider, served by
// the real HTTP server on a loopback port; spans go as agent datagrams
// through the real span processor into the statistics engine and the stream
// service. Only the token check is left out. Clients are blocking sockets
// that read the chunked responses frame by frame
// (tests/stats_api/StreamClient.h); finished responses are read again by the
// independent reader HttpResponses.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "stats_api/StreamService.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/stats_api/StreamPipeline.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using namespace StreamTest;
using Testing::WaitUntil;
namespace jt = jaegertracing::thrift;
using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SystemClock::now().time_since_epoch())
      .count();
}

// One attach on its own connection, read frame by frame.
class Feed {
 public:
  Feed(std::uint16_t port, const json& input, bool smallWindow = false)
      : fd_(Connect(port, smallWindow)), reader_(fd_) {
    HttpTest::SendAll(fd_, HttpTest::Post(Request(kStream, "attach", input).dump(), kStreamAccept));
  }
  ~Feed() { Close(); }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // The next frame as an answer; nothing when the response ended (or the
  // connection did) first.
  std::optional<Answer> Next() {
    if (!headRead_) {
      headRead_ = true;
      if (!reader_.ReadHead()) return std::nullopt;
    }
    const auto frame = reader_.NextFrame();
    if (!frame) return std::nullopt;
    return ParseAnswer(*frame);
  }
  // The next sample (a frame with an output); fails the test otherwise.
  json NextSample() {
    const auto answer = Next();
    EXPECT_TRUE(answer) << "no frame; received: " << reader_.Raw().substr(0, 2000);
    if (!answer) return nullptr;
    EXPECT_EQ(answer->error, "") << answer->raw.dump();
    return answer->output;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Fd() const { return fd_; }
  ResponseReader& Reader() { return reader_; }

 private:
  int fd_;
  ResponseReader reader_;
  bool headRead_ = false;
};

constexpr std::chrono::milliseconds kShortSecond{250};

std::int64_t StampOf(const json& sample) {
  return sample.is_object() ? EpochMs(sample.value("timestamp", "")) : -1;
}

// The first structure named `name` inside a tagged value, without its tags.
json FindStruct(const json& tagged, const std::string& name) {
  if (tagged.is_object()) {
    for (const auto& [key, inner] : tagged.items()) {
      if (key == name) return Untag(inner);
      if (json found = FindStruct(inner, name); !found.is_null()) return found;
    }
  } else if (tagged.is_array()) {
    for (const auto& element : tagged) {
      if (json found = FindStruct(element, name); !found.is_null()) return found;
    }
  }
  return nullptr;
}

// The trace ids of the spans a span sample carries, in order.
std::vector<std::int64_t> TraceIds(const Answer& sample) {
  std::vector<std::int64_t> out;
  std::function<void(const json&)> walk = [&](const json& v) {
    if (v.is_object()) {
      for (const auto& [key, inner] : v.items()) {
        if (key == "com.morvex.stats.provider.values.trace_span") {
          out.push_back(Untag(inner).value("trace_id", std::int64_t{-1}));
        } else {
          walk(inner);
        }
      }
    } else if (v.is_array()) {
      for (const auto& element : v) walk(element);
    }
  };
  walk(sample.raw);
  return out;
}

class StreamHttp : public ::testing::Test {
 protected:
  // The pipeline, whose interval and timeout seconds last `second`
  // (shortened where a case only counts them), bound and served.
  void Start(std::chrono::microseconds second = 1s) {
    pipeline_ = std::make_unique<StreamPipeline>(8, second);
    port_ = pipeline_->Port();
    ASSERT_NE(port_, 0) << "the API server does not listen";
  }

  void TearDown() override {
    if (!pipeline_) return;
    // A stream whose client waits holds that client's response, which
    // holds the provider chain, which holds the service: delete them.
    StreamService& streams = pipeline_->Streams();
    pipeline_->OnApi([&] {
      for (const auto& query : made_) streams.DeleteEx(query);
    });
    EXPECT_TRUE(WaitUntil([&] {
      return std::all_of(made_.begin(), made_.end(),
                         [&](const std::string& q) { return streams.GetEx(q).Error(); });
    }));
    // A stream leaves the registry at once and is torn down after, on the
    // stream thread, where its client's response is let go: every stream
    // made ends with one line there, deleted or timed out.
    EXPECT_TRUE(WaitUntil([&] {
      std::size_t ended = 0;
      for (const auto& line : capture_.Lines("StreamService")) {
        ended += line.message.rfind("Delete the stream: ", 0) == 0;
      }
      return ended >= created_;
    }));
    pipeline_.reset();
  }

  Answer Rpc(const std::string& service, const std::string& operation, const json& input,
             std::string* sornError = nullptr) {
    return Send(port_, Request(service, operation, input), sornError);
  }

  std::string NewQuery(const std::vector<Selection>& selections) {
    const Answer created = Rpc(kQueries, "create", QueryCreate(selections));
    EXPECT_EQ(created.error, "") << created.raw.dump();
    return created.output.value("query", "");
  }
  // Invocations of 300 pairs, every one counted: each sample is far larger
  // than the socket buffers, so a reader that stops reading stalls a write.
  static constexpr std::size_t kWidePairs = 300;
  std::string WideQuery() {
    std::vector<std::string> operations;
    for (std::size_t i = 0; i < kWidePairs; ++i)
      operations.push_back("operation-" + std::to_string(i));
    SendSpans(BatchOf("wide", operations));
    return NewQuery({{kInvocations}});
  }
  Answer NewStream(const std::string& query, std::int64_t interval,
                   std::optional<std::int64_t> timeout = std::nullopt,
                   std::optional<std::int64_t> buffer = std::nullopt) {
    made_.push_back(query);
    Answer created = Rpc(kStream, "create", StreamCreate(query, interval, timeout, buffer));
    if (created.error.empty()) ++created_;
    return created;
  }
  bool StreamExists(const std::string& query) {
    const Answer got = Rpc(kStream, "get", ById(query));
    EXPECT_TRUE(got.error == "" || got.error == kErrors + "not_found") << got.raw.dump();
    return got.error.empty();
  }

  // The batch as an agent sends it, through the span processor to the
  // engine and the streams; returns once the engine counted it.
  void SendSpans(const jt::Batch& batch) {
    const std::uint64_t before = pipeline_->Counted();
    ASSERT_TRUE(pipeline_->Inject(AgentDatagram::EmitBatch(batch)));
    ASSERT_TRUE(WaitUntil([&] { return pipeline_->Counted() >= before + batch.spans.size(); }));
  }

  // One span per operation (AgentDatagram::BatchOf), all of trace
  // `traceId` and each with an "http.method" tag.
  static jt::Batch BatchOf(const std::string& service, const std::vector<std::string>& operations,
                           std::int64_t traceId = 42) {
    jt::Batch batch = AgentDatagram::BatchOf(service, operations);
    for (auto& span : batch.spans) {
      span.traceIdLow = traceId;
      span.__set_tags({AgentDatagram::StringTag("http.method", "GET")});
    }
    return batch;
  }

  // Every line of the case; outlives the threads that write them.
  LogCapture capture_;
  std::unique_ptr<StreamPipeline> pipeline_;
  std::uint16_t port_ = 0;
  std::vector<std::string> made_;  // queries given a stream
  std::size_t created_ = 0;        // streams made
};

// Refusals of the stream interface over HTTP. An attach refused at once
// answers one error with its "sorn-error" header and ends its body.
TEST_F(StreamHttp, RefusalsCarryTheirStandardErrors) {
  Start(kShortSecond);
  const std::string query = NewQuery({{kInvocations}});
  ASSERT_EQ(NewStream(query, 10).error, "");
  struct Case {
    const char* name;
    std::string operation;
    json input;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"second stream on a query", "create", StreamCreate(query, 5),
       kErrors + "already_in_desired_state"},
      {"interval 0", "create", StreamCreate(query, 0), kErrors + "invalid_argument"},
      {"interval whose delay overflows", "create", StreamCreate(query, INT64_MAX / 1000),
       kErrors + "invalid_argument"},
      {"timeout 601", "create", StreamCreate(query, 1, 601), kErrors + "invalid_argument"},
      {"buffer 21", "create", StreamCreate(query, 1, std::nullopt, 21),
       kErrors + "invalid_argument"},
      {"no such query", "create", StreamCreate("no-such-query", 1), kErrors + "not_found"},
      {"update", "update",
       Input({{"query", query},
              {"spec", Struct(kStream + ".update_spec",
                              {{"interval", Opt(3)}, {"timeout", Opt()}, {"buffer", Opt()}})}}),
       kErrors + "not_found"},
      {"get of no stream", "get", ById("no-such-query"), kErrors + "not_found"},
      {"delete of no stream", "delete", ById("no-such-query"), kErrors + "not_found"},
  };
  for (const auto& c : cases) {
    std::string header;
    const Answer a = Rpc(kStream, c.operation, c.input, &header);
    EXPECT_EQ(a.error, c.error) << c.name << ": " << a.raw.dump();
    EXPECT_EQ(header, c.error) << c.name;
  }
  const Answer info = Rpc(kStream, "get", ById(query));
  EXPECT_EQ(info.output, (json{{"interval", 10}, {"timeout", 30}, {"buffer", 1}}))
      << info.raw.dump();

  // Attach refusals on a streaming response: one frame, then the last chunk.
  const std::vector<std::pair<json, std::string>> attaches = {
      {Attach("no-such-query", "a"), kErrors + "not_found"},
      {Attach(query, ""), kErrors + "invalid_argument"},
  };
  for (const auto& [input, error] : attaches) {
    Feed feed(port_, input);
    const auto answer = feed.Next();
    ASSERT_TRUE(answer) << feed.Reader().Raw();
    EXPECT_EQ(answer->error, error);
    EXPECT_EQ(feed.Reader().Header("sorn-error"), error);
    EXPECT_FALSE(feed.Next());
    EXPECT_TRUE(feed.Reader().Ended()) << feed.Reader().Raw();
  }
}

// Pacing: interval 1, a window of 2. The client reads the first sample and
// then stops reading; its tiny receive window stalls the write of the next
// sample (a sample of 300 pairs is far larger than the socket buffers), so
// the transport asks for nothing more while samples go on being taken. The
// window overflows (the drop warning), and once the client reads again it
// gets, after the stalled sample, the oldest sample still stored: one taken
// at least an interval before the newest, itself taken before the stalled
// write completed. Real seconds: sample times are compared with arrivals.
TEST_F(StreamHttp, SlowReaderGetsTheOldestStoredSampleAndTheWindowDrops) {
  Start();
  const std::string query = WideQuery();
  ASSERT_EQ(NewStream(query, 1, 600, 2).error, "");
  const std::string bufferChannel = "SornStream-" + query + "-Buffer";
  const auto dropLines = [&] {
    std::vector<LogCapture::Line> out;
    for (const auto& line : capture_.Lines(bufferChannel)) {
      if (line.message.rfind("A new sample is dropped!", 0) == 0) out.push_back(line);
    }
    return out;
  };

  const auto attached = SteadyClock::now();
  Feed feed(port_, Attach(query, "slow"), /*smallWindow=*/true);
  const json first = feed.NextSample();
  ASSERT_EQ(first["snapshots"].size(), kWidePairs);
  // The window also pushes out samples already delivered, which are not
  // counted; wait until it lost two that were never read.
  const std::regex counts("dropped=([0-9]+)");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto lines = dropLines();
        std::smatch m;
        return !lines.empty() && std::regex_search(lines.back().message, m, counts) &&
               std::stoll(m[1]) >= 2;
      },
      60s, 20ms));

  struct Frame {
    std::int64_t stamp;
    std::int64_t arrived;
  };
  std::vector<Frame> frames{{StampOf(first), 0}};
  const std::int64_t resumed = NowMs();
  while (frames.back().stamp < resumed + 1000) {
    const json sample = feed.NextSample();
    ASSERT_TRUE(sample.is_object());
    ASSERT_EQ(sample["query"], query);
    ASSERT_EQ(sample["snapshots"].size(), kWidePairs);
    frames.push_back({StampOf(sample), NowMs()});
  }
  // In order, each sample once; where the window dropped, a gap.
  std::size_t afterGap = 0;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_GT(frames[i].stamp, frames[i - 1].stamp);
    if (!afterGap && frames[i].stamp - frames[i - 1].stamp >= 1900) afterGap = i;
  }
  std::string seen;
  for (const auto& f : frames) {
    seen += std::to_string(f.stamp - frames.front().stamp) + "@" +
            std::to_string(f.arrived ? f.arrived - frames.front().stamp : 0) + " ";
  }
  ASSERT_GT(afterGap, 0u) << "no sample was dropped: " << seen;
  // The oldest of the two stored, not the newest: its successor was taken
  // before it arrived (samples are at least an interval apart).
  ASSERT_LT(afterGap + 1, frames.size());
  EXPECT_LE(frames[afterGap + 1].stamp, frames[afterGap].arrived + 5);
  EXPECT_LE(frames[afterGap].stamp, frames[afterGap].arrived - 1000 + 5);

  // One warning per interval at most, each with the window's counts.
  const auto lines = dropLines();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - attached).count();
  EXPECT_LE(lines.size(), static_cast<std::size_t>(seconds) + 1);
  for (const auto& line : lines) {
    EXPECT_EQ(line.severity, kWarning);
    EXPECT_NE(line.message.find("capacity=2"), std::string::npos) << line.message;
    EXPECT_NE(line.message.find("dropped="), std::string::npos) << line.message;
  }
}

// Span selections: each batch with matching spans becomes one sample whose
// values carry trace_span structures; a batch that matches nothing makes no
// sample. A window of 3 while the client stalls on a large sample: of the
// samples behind it only the newest 3 are kept, delivered oldest first.
TEST_F(StreamHttp, SpanMatchesArriveAsTraceSpansAndAFullWindowKeepsTheNewest) {
  Start(kShortSecond);
  const std::string query = NewQuery({{kSpan, "web", "*", 5}});
  // Long interval: after the first (empty) sample only spans make samples.
  ASSERT_EQ(NewStream(query, 3600, 600, 3).error, "");
  Feed feed(port_, Attach(query, "spans"), /*smallWindow=*/true);
  const json first = feed.NextSample();
  EXPECT_TRUE(first["snapshots"].empty()) << first.dump();

  // db spans match nothing; the web batch of 2 spans gives one sample.
  SendSpans(BatchOf("db", {"get"}, 100));
  SendSpans(BatchOf("web", {"get", "put"}, 101));
  const auto sample = feed.Next();
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->error, "") << sample->raw.dump();
  EXPECT_EQ(TraceIds(*sample), (std::vector<std::int64_t>{101, 101}));
  const json& snapshots = sample->output["snapshots"];
  ASSERT_EQ(snapshots.size(), 2u);
  std::vector<std::string> operations;
  for (const auto& snapshot : snapshots) {
    operations.push_back(snapshot["resource_ids"][0]["id_value"]);
    EXPECT_EQ(snapshot["resource_ids"][1]["id_value"], "web");
    ASSERT_EQ(snapshot["values"].size(), 1u);
    EXPECT_EQ(snapshot["values"][0]["chandle"], 5);
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"get", "put"}));
  const json span = FindStruct(sample->raw, "com.morvex.stats.provider.values.trace_span");
  EXPECT_EQ(span.value("span_id", std::int64_t{0}), 1) << span.dump();
  EXPECT_NE(sample->raw.dump().find("http.method"), std::string::npos);

  // The client waits for the next sample again (the second continuation).
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t n = 0;
    for (const auto& line : capture_.Lines("SornStream-" + query + "-Send")) {
      n += line.message == "Flushed";
    }
    return n >= 2;
  }));
  // Batches 1..7; 1 is large (its write stalls), the others small.
  std::vector<std::string> many(200, "get");
  SendSpans(BatchOf("web", many, 1));
  for (std::int64_t id = 2; id <= 7; ++id) SendSpans(BatchOf("web", {"get"}, id));
  const std::string streamChannel = "SornStream-" + query;
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t n = 0;
    for (const auto& line : capture_.Lines(streamChannel)) {
      n += line.message.rfind("Number of spans returned: ", 0) == 0;
    }
    return n >= 8;
  }));
  std::vector<std::int64_t> got;
  while (got.empty() || got.back() != 7) {
    const auto next = feed.Next();
    ASSERT_TRUE(next && next->error.empty()) << (next ? next->raw.dump() : feed.Reader().Raw());
    const auto ids = TraceIds(*next);
    ASSERT_FALSE(ids.empty());
    got.push_back(ids.front());
  }
  // 1 in flight (unless the stream thread was quicker than the
  // continuation), then the newest three, oldest first; 2 to 4 dropped.
  const std::vector<std::int64_t> newest(got.end() - std::min<std::size_t>(got.size(), 3),
                                         got.end());
  EXPECT_EQ(newest, (std::vector<std::int64_t>{5, 6, 7}));
  EXPECT_LE(got.size(), 4u);
  if (got.size() == 4) {
    EXPECT_EQ(got.front(), 1);
  }
  std::size_t drops = 0;
  for (const auto& line : capture_.Lines(streamChannel + "-Buffer")) {
    drops += line.message.rfind("A new sample is dropped!", 0) == 0;
  }
  // Three drops within one interval: one line.
  EXPECT_EQ(drops, 1u);
}

// from_timestamp moves the read cursor back to stored samples, also ones
// already delivered. A second attach by the same client replaces the first
// while a sample to the first is still in flight (its reader stalled): once
// that sample is written, the old response ends with Canceled and the last
// chunk, and its connection takes the next request; the new one goes on
// receiving. Another client is refused while the stream has a client id.
TEST_F(StreamHttp, ReattachReplacesTheOldFeedAndSeeksBackToStoredSamples) {
  Start();
  const std::string query = WideQuery();
  ASSERT_EQ(NewStream(query, 1, 600, 5).error, "");
  const auto flushed = [&] {
    std::size_t n = 0;
    for (const auto& line : capture_.Lines("SornStream-" + query + "-Send")) {
      n += line.message.rfind("Flushing result: ", 0) == 0;
    }
    return n;
  };
  Feed old(port_, Attach(query, "client-1"), /*smallWindow=*/true);
  std::vector<json> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(old.NextSample());
  ASSERT_TRUE(seen.back().is_object());
  // The fifth sample is handed to the old response, whose write stalls.
  ASSERT_TRUE(WaitUntil([&] { return flushed() >= 5; }));

  // Replay from the third sample's second on (from the second sample on,
  // samples are at least a second apart, so the second before is older).
  const std::int64_t from = StampOf(seen[2]) / 1000;
  Feed replay(port_, Attach(query, "client-1", IsoSeconds(from)));
  EXPECT_EQ(replay.NextSample()["timestamp"], seen[2]["timestamp"]);
  EXPECT_EQ(replay.NextSample()["timestamp"], seen[3]["timestamp"]);

  // The old response: the sample in flight, Canceled, the last chunk.
  std::vector<Answer> tail;
  while (auto frame = old.Next()) tail.push_back(*frame);
  ASSERT_TRUE(old.Reader().Ended()) << old.Reader().Raw().substr(0, 2000);
  // When the fifth write did not stall
  // after all (socket buffers grow on loopback) and the re-attach was slow,
  // the next interval's sample went out too before the feed was replaced.
  ASSERT_GE(tail.size(), 2u);
  std::int64_t previous = StampOf(seen[3]);
  for (std::size_t i = 0; i + 1 < tail.size(); ++i) {
    EXPECT_EQ(tail[i].error, "");
    const std::int64_t stamp = EpochMs(tail[i].output.value("timestamp", ""));
    EXPECT_GT(stamp, previous);
    previous = stamp;
  }
  EXPECT_EQ(tail.back().error, kErrors + "canceled");
  EXPECT_EQ(tail.back().errorType, "CANCELED");
  const json responses = HttpTest::Responses(old.Reader().Raw());
  ASSERT_EQ(responses.size(), 1u) << responses.dump();
  EXPECT_EQ(responses[0]["chunks"].back(), 0);
  ASSERT_TRUE(responses[0]["framesJson"].is_array()) << responses.dump();
  EXPECT_EQ(responses[0]["framesJson"], json(std::vector<bool>(seen.size() + tail.size(), true)));
  HttpTest::SendAll(old.Fd(), HttpTest::Post(Request(kStream, "get", ById(query)).dump()));
  ResponseReader next(old.Fd());
  ASSERT_TRUE(next.ReadHead());
  const auto body = next.WholeBody();
  ASSERT_TRUE(body);
  EXPECT_EQ(ParseAnswer(*body).output.value("buffer", 0), 5);

  // Another client: refused; the stream keeps its client.
  Feed other(port_, Attach(query, "client-2"));
  const auto refused = other.Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, kErrors + "resource_busy");
  EXPECT_FALSE(other.Next());
  EXPECT_TRUE(other.Reader().Ended());

  // The old feed's end never detached the new one: it still gets new samples.
  old.Close();
  const std::int64_t closedAt = NowMs();
  json live;
  do {
    live = replay.NextSample();
    ASSERT_TRUE(live.is_object());
  } while (StampOf(live) < closedAt + 1500);

  // A start after every stored sample: the next sample is a new one.
  const std::int64_t attachedAt = NowMs();
  Feed later(port_, Attach(query, "client-1", IsoSeconds(attachedAt / 1000 + 3600)));
  EXPECT_GE(StampOf(later.NextSample()), attachedAt - 5);
}

// A stream without a client goes after its timeout: one never attached
// counted from its creation, one whose client went away from when the
// transport saw it go (the stream outlived its timeout while attached).
TEST_F(StreamHttp, StreamsWithoutAClientTimeOut) {
  Start(kShortSecond);
  SendSpans(BatchOf("web", {"get"}));
  const std::string idle = NewQuery({{kInvocations}});
  const std::string left = NewQuery({{kInvocations}});
  const auto created = SteadyClock::now();
  ASSERT_EQ(NewStream(idle, 1, 2).error, "");
  ASSERT_EQ(NewStream(left, 1, 2).error, "");
  EXPECT_EQ(Rpc(kStream, "get", ById(idle)).output,
            (json{{"interval", 1}, {"timeout", 2}, {"buffer", 1}}));
  auto feed = std::make_unique<Feed>(port_, Attach(left, "leaving"));
  // Attached well beyond the timeout (8 samples: 4 timeouts).
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(feed->NextSample().is_object());
  ASSERT_TRUE(WaitUntil([&] { return !StreamExists(idle); }, 30s, 20ms));
  EXPECT_GE(SteadyClock::now() - created, 2 * kShortSecond);
  EXPECT_TRUE(StreamExists(left));

  const auto closed = SteadyClock::now();
  feed.reset();
  ASSERT_TRUE(WaitUntil([&] { return !StreamExists(left); }, 30s, 20ms));
  EXPECT_GE(SteadyClock::now() - closed, 2 * kShortSecond);
  // Gone from the map: a new stream may be made for the query.
  EXPECT_EQ(NewStream(left, 1).error, "");
  EXPECT_EQ(NewStream(idle, 1).error, "");
}

// Deleting the stream ends its feed with Canceled; deleting its query ends
// it at the next sample with NOT_FOUND. Either way the last chunk follows,
// the connection stays open for the next request, and the stream is gone.
TEST_F(StreamHttp, DeletionEndsTheFeedWithItsErrorAndTheLastChunk) {
  Start(kShortSecond);
  SendSpans(BatchOf("web", {"get"}));
  struct Case {
    const char* name;
    std::string service;
    std::string error;
    std::string errorType;
  };
  const std::vector<Case> cases = {
      {"stream deleted", kStream, kErrors + "canceled", "CANCELED"},
      {"query deleted", kQueries, kErrors + "not_found", "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string query = NewQuery({{kInvocations}});
    ASSERT_EQ(NewStream(query, 1).error, "");
    Feed feed(port_, Attach(query, "reader"));
    ASSERT_TRUE(feed.NextSample().is_object());
    const Answer deleted = Rpc(c.service, "delete", ById(query));
    ASSERT_EQ(deleted.error, "") << deleted.raw.dump();

    std::optional<Answer> last;
    while (auto frame = feed.Next()) last = frame;
    ASSERT_TRUE(feed.Reader().Ended()) << feed.Reader().Raw().substr(0, 2000);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->error, c.error) << last->raw.dump();
    EXPECT_EQ(last->errorType, c.errorType);
    // The body's last bytes: the error's frame, then the last chunk.
    EXPECT_TRUE(feed.Reader().Raw().ends_with("\r\n\r\n0\r\n\r\n")) << feed.Reader().Raw();
    const json responses = HttpTest::Responses(feed.Reader().Raw());
    ASSERT_EQ(responses.size(), 1u) << responses.dump();
    EXPECT_EQ(responses[0]["chunks"].back(), 0);
    EXPECT_NE(responses[0]["frames"].back().get<std::string>().find(c.error), std::string::npos);

    HttpTest::SendAll(feed.Fd(), HttpTest::Post(Request(kStream, "get", ById(query)).dump()));
    ResponseReader next(feed.Fd());
    ASSERT_TRUE(next.ReadHead());
    EXPECT_TRUE(next.WholeBody()) << next.Raw();
    EXPECT_TRUE(WaitUntil([&] { return !StreamExists(query); }, 30s, 20ms));
  }
}

}  // namespace
