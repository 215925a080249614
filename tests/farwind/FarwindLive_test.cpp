// A live export in-process: real datagrams decoded by the span processor and
// counted by the statistics engine, the export created through its service,
// collectors listening on the fixed ports 2878 and 30000. CTest runs every
// case in its own network namespace (tests/e2e/netns-run.sh).

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/stats/StatsService.h"

#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/runtime/Service.h"
#include "farwind/FarwindService.h"
#include "tests/farwind/LineListener.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

namespace {

namespace jt = jaegertracing::thrift;
using Com::Morvex::Pylo::FarwindSvc;
using Testing::WaitUntil;

jt::Tag StrTag(const std::string& key, const std::string& value) {
  return AgentDatagram::StringTag(key, value);
}

// One datagram of `spans` spans of service "shop\"x", the first with
// hostile tags and logs.
std::string ShopDatagram(int spans, std::size_t padding = 0) {
  jt::Batch batch;
  batch.process.serviceName = "shop\"x";
  for (int i = 0; i < spans; ++i) {
    jt::Span span;
    span.traceIdLow = 100 + i;
    span.spanId = 200 + i;
    span.parentSpanId = 0;
    span.operationName = "GET /a";
    span.startTime = 1700000000000000;
    span.duration = 1500 + i;
    std::vector<jt::Tag> tags = {StrTag("pad", std::string(padding, 'p'))};
    if (i == 0) {
      jt::Tag bin;
      bin.key = "bin";
      bin.vType = jt::TagType::BINARY;
      bin.__set_vBinary(std::string("\"\n\\\xff\0", 5));
      tags.push_back(StrTag("evil\"key", "v\r\n\t\"\\\xfe"));
      tags.push_back(bin);
      jt::Log log;
      log.timestamp = 1700000000000001;
      log.fields = {StrTag("event\n", "bad \xff utf8 \"q\""), StrTag("k", "v")};
      span.__set_logs({log});
    }
    span.__set_tags(tags);
    batch.spans.push_back(span);
  }
  return AgentDatagram::EmitBatch(batch);
}

class FarwindLiveTest : public ::testing::Test {
 protected:
  FarwindLiveTest() {
    InitProcessObjects();
    processor_->AddHandler(stats_.get(), [stats = stats_](const SpanProcessorService::BatchPtr& b) {
      stats->PostBatch(b);
    });
    threads_.emplace_back([s = stats_] { s->Run(); });
    threads_.emplace_back([p = processor_] { p->Run(); });
    // The span processor drops datagrams until its loop runs.
    std::promise<void> running;
    processor_->Post([&running] { running.set_value(); });
    running.get_future().wait();
  }

  ~FarwindLiveTest() override {
    if (!instance_.empty()) Delete();
    processor_->Stop();
    stats_->Stop();
    for (auto& thread : threads_) thread.join();
  }

  void Feed(const std::string& datagram) {
    BufferPool::MutableBuffer buffer;
    ASSERT_TRUE(WaitUntil([&] { return (buffer = pool_->GetBuffer()) != nullptr; }));
    std::memcpy(buffer->data(), datagram.data(), datagram.size());
    processor_->Process(Scap::Format{}, std::move(buffer),
                        static_cast<std::uint16_t>(datagram.size()));
  }

  void Create(const std::string& hostname = "127.0.0.1") {
    auto spec = FarwindSvc::CreateSpec::Create();
    spec->hostname = hostname;
    spec->application = "app";
    spec->source = "h1";
    Sorn::AsyncResult<FarwindSvc::CreateMethod::Result> result(
        [this](std::optional<FarwindSvc::CreateMethod::Result> value, Sorn::ErrorValuePtr,
               Sorn::Progress) {
          if (value && *value) instance_ = (*value)->instance;
        },
        {});
    farwind_->Create(spec, nullptr, result);
    ASSERT_FALSE(instance_.empty());
  }

  void Delete() {
    // The senders' threads are detached: the test waits for their ends, so
    // that no thread still sends (and logs) while the test program ends and
    // its logging goes.
    const auto ends = farwind_->GetSenderEnds();
    ASSERT_EQ(ends.size(), 2u);
    bool ok = false;
    Sorn::AsyncResult<Sorn::Void> result([&ok](std::optional<Sorn::Void> value, Sorn::ErrorValuePtr,
                                               Sorn::Progress) { ok = value.has_value(); },
                                         {});
    farwind_->Delete(instance_, nullptr, result);
    EXPECT_TRUE(ok);
    instance_.clear();
    for (const auto& end : ends) EXPECT_TRUE(end.WaitFor(std::chrono::seconds(30)));
  }

  FarwindTimings timings_{std::chrono::milliseconds(300), std::chrono::milliseconds(600),
                          std::chrono::milliseconds(500)};
  Service mainLoop_;
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>(16);
  std::shared_ptr<StatsService> stats_ = std::make_shared<StatsService>(mainLoop_);
  std::shared_ptr<SpanProcessorService> processor_ = std::make_shared<SpanProcessorService>();
  std::shared_ptr<FarwindService> farwind_ =
      std::make_shared<FarwindService>(stats_, processor_, timings_);
  std::vector<std::thread> threads_;
  std::string instance_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every line that starts with "{" must be a JSON object to Python.
bool PythonParsesJsonLines(const std::vector<std::string>& lines) {
  const std::string dir = ::testing::TempDir();
  const std::string data = dir + "/live_lines.txt";
  const std::string script = dir + "/live_check.py";
  {
    std::ofstream out(data, std::ios::binary);
    for (const auto& line : lines) out << line << '\n';
  }
  std::ofstream(script) << "import json,sys\n"
                           "n=0\n"
                           "for l in open(sys.argv[1],'rb').read().split(b'\\n')[:-1]:\n"
                           "  if l.startswith(b'{'):\n"
                           "    o=json.loads(l.decode('utf-8'))\n"
                           "    assert isinstance(o,dict) and o['logs'][0]['fields']['k']=='v'\n"
                           "    n+=1\n"
                           "sys.exit(0 if n>0 else 1)\n";
  return std::system(("/usr/bin/python3 " + script + " " + data).c_str()) == 0;
}

TEST_F(FarwindLiveTest, DecodedBatchesBecomeLinesOnBothPorts) {
  LineListener metrics(kFarwindMetricsPort);
  LineListener traces(kFarwindTracePort);
  Create();
  std::weak_ptr<FarwindService::MetricsSender> metricsSender = farwind_->GetMetricsSender();
  std::weak_ptr<FarwindService::TraceSender> traceSender = farwind_->GetTraceSender();
  Feed(ShopDatagram(3));

  // Three span lines and one span-log line, each line whole.
  ASSERT_TRUE(traces.WaitFor([](const std::string& all) { return Contains(all, "]}\n"); }));
  ASSERT_TRUE(WaitUntil([&] { return traces.Lines().size() >= 4; }));
  const auto lines = traces.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].starts_with("\"GET /a\" source=\"h1\" traceId=")) << lines[0];
  EXPECT_TRUE(Contains(lines[0], " \"service\"=\"shop\\\"x\" "));
  EXPECT_TRUE(Contains(lines[0], " \"evil\\\"key\"=\"v\r \t\\\"\\\\\xfe\" "));
  EXPECT_TRUE(Contains(lines[0], std::string(" \"bin\"=\"\\\" \\\\\xff\0\" ", 17)));
  EXPECT_TRUE(lines[0].ends_with(" \"_spanLogs\"=\"true\" 1700000000000 1"));
  EXPECT_TRUE(lines[1].starts_with("{\"spanId\":\""));
  EXPECT_TRUE(PythonParsesJsonLines(lines));

  // Counters from the engine, the histogram of the minute, heart-beats.
  ASSERT_TRUE(metrics.WaitFor([](const std::string& all) {
    return Contains(all, "\"tracing.derived.app.shop\\\"x.GET /a.invocation.count\" 3 ") &&
           Contains(all, "!M ") && Contains(all, "\"component\"=\"farwind-generated\"");
  }));
  const std::string all = metrics.Received();
  EXPECT_TRUE(Contains(all,
                       " #3 1000 \"tracing.derived.app.shop\\\"x.GET /a.duration.micros\" "
                       "source=\"h1\""));
  EXPECT_TRUE(Contains(all, "\"component\"=\"opentracing\" \"service\"=\"shop\\\"x\""));
  EXPECT_EQ(metrics.Accepted(), 1);

  // Deleting lets both sender threads end and release their senders.
  Delete();
  EXPECT_TRUE(WaitUntil([&] { return metricsSender.expired() && traceSender.expired(); }));
}

TEST_F(FarwindLiveTest, CollectorAwayForAWhile) {
  LogCapture log;
  Create("localhost");
  for (int i = 0; i < 30; ++i) Feed(ShopDatagram(2));
  const auto trace = farwind_->GetTraceSender();
  // Every batch is tried and lost; the failures are bounded in the log.
  ASSERT_TRUE(WaitUntil([&] { return stats_->GetStats().size() == 1; }));
  // The queue can be empty before a sender has tried to connect: wait for
  // the failure itself.
  auto failures = [&log] {
    std::size_t n = 0;
    for (const auto& line : log.Lines("Default")) {
      if (Contains(line.message, "Cannot connect to localhost:")) ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return failures() >= 1 && trace->PendingBatchCount() == 0; }));
  EXPECT_LE(failures(), 20u);  // ten per client a minute, two clients

  // Back again: the next batch and the next tick arrive.
  LineListener metrics(kFarwindMetricsPort);
  LineListener traces(kFarwindTracePort);
  Feed(ShopDatagram(1));
  EXPECT_TRUE(traces.WaitFor([](const std::string& all) { return Contains(all, "\"GET /a\""); }));
  EXPECT_TRUE(metrics.WaitFor(
      [](const std::string& all) { return Contains(all, ".GET /a.invocation.count\" 61 "); }));
}

TEST_F(FarwindLiveTest, SilentCollectorDropsTheOldestBatchesAndWarnsOnce) {
  LogCapture log;
  LineListener traces(kFarwindTracePort, LineListener::Mode::kSilent);
  Create();
  const auto trace = farwind_->GetTraceSender();
  std::size_t most = 0;
  // Each datagram is 200 spans: a few hundred waiting batches reach the bound.
  // Once dropping, more batches keep to the one warning of the minute.
  for (int i = 0, more = 50; more > 0; ++i) {
    if (trace->DroppedBatches() > 0) --more;
    Feed(ShopDatagram(200, 100));
    most = std::max(most, trace->PendingBatchCount());
    ASSERT_LT(i, 20000);
  }
  EXPECT_GT(trace->DroppedBatches(), 0u);
  EXPECT_LE(most, PendingBatches::kMaxSpans / 200 + 1);
  const auto warnings = log.Lines("FarwindTraceService");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, kWarning);
  EXPECT_TRUE(warnings[0].message.starts_with("Dropped ")) << warnings[0].message;
}

}  // namespace
