// The scrape's bytes over every part the daemon can have, each counter set
// to a value of its own, against the text the writer gave before the
// families were declared beside their counters (tests/admin/scrape.txt):
// no name, help, label, order or value may move. The process families'
// values change from run to run and are masked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "admin/Metrics.h"
#include "farwind/ExportCounters.h"
#include "tests/collector/stats/StatsTestSupport.h"

namespace {

using namespace StatsTest;

std::string ReadFixture() {
  std::ifstream in(std::string(PYLO_SOURCE_DIR) + "/tests/admin/scrape.txt", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// process_* sample lines keep their name and labels; the value is masked.
std::string MaskProcessValues(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("process_")) line = line.substr(0, line.rfind(' ')) + " <value>";
    out += line + '\n';
  }
  return out;
}

class ScrapeBytes : public ::testing::Test {
 protected:
  void SetUp() override {
    RunMainServiceJobs();
    dir_ = std::filesystem::temp_directory_path() /
           ("pylo-scrape-bytes-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    RunMainServiceJobs();
  }
  std::filesystem::path dir_;
};

TEST_F(ScrapeBytes, EveryPartAsItWasWritten) {
  auto store = std::make_shared<SpanFileStoreService>(dir_.string(), 4, 1);
  // Made after the store listed the directory: a capture file of 100 bytes
  // and one compressed of 23; other names are not capture files.
  std::ofstream(dir_ / "spans-1.scap") << std::string(100, 'x');
  std::ofstream(dir_ / "spans-0.scap.gz") << std::string(23, 'x');
  std::ofstream(dir_ / "other.txt") << std::string(1000, 'x');
  auto stats = std::make_shared<StatsService>(MainLoop(), StatsService::kDefaultMaxPairs,
                                              StatsService::kMaxQueuedWeight, 300);
  stats->ProcessBatch(Batch("svc", {Span("op", 1500), Span("op", 20, {BoolTag("error", true)})}));
  stats->ProcessBatch(Batch("other", {Span("get", 7)}));

  auto v4 = std::make_shared<UdpServer::SocketCounters>();
  v4->endpoint = "127.0.0.1:6831";
  v4->datagrams = 11;
  v4->bytes = 12;
  v4->kernelDrops = 13;
  auto v6 = std::make_shared<UdpServer::SocketCounters>();
  v6->endpoint = "[::1]:6831";
  v6->datagrams = 21;
  v6->bytes = 22;
  v6->kernelDrops = 23;
  auto drains = std::make_shared<UdpServer::DrainCounters>();
  drains->drains = 31;
  drains->nanoseconds = 1'500'000'000;
  drains->cpuNanoseconds = 250'000'000;
  drains->slowDrains = 32;
  drains->longestNanoseconds = 5'000'001;
  auto decoder = std::make_shared<SpanProcessorService>();
  {
    auto& d = const_cast<SpanProcessorService::DecodeCounters&>(decoder->GetDecodeCounters());
    d.malformed = 41;
    d.zipkin = 42;
    d.otherCall = 43;
    d.batches = 44;
    d.spans = 45;
    d.otlpRequests = 46;
    d.otlpRefused = 47;
    d.otlpRejectedSpans = 48;
  }
  auto otlp = std::make_shared<Otlp::Counters>();
  for (std::size_t i = 0; i < Otlp::kResultCount; ++i) otlp->requests[i] = 50 + i;
  otlp->spansAccepted = 58;
  otlp->spansRefused = 59;
  // Its file is not named as a capture file, so the disk usage stays 123.
  SpanFileSinkService writer(
      1 << 20, [this] { return (dir_ / "writer.out").string(); }, [](const std::string&) {});
  {
    auto& w = const_cast<SpanFileSinkService::Counters&>(writer.GetCounters());
    w.records = 61;
    w.bytes = 62;
  }
  {
    auto& c = const_cast<SpanFileStoreService::Counters&>(store->GetCounters());
    c.filesFinished = 71;
    c.filesCompressed = 72;
    c.filesDeleted = 73;
    c.waiting = 74;
  }
  auto api = std::make_shared<Sorn::Transport::PicoHttp::ServerCounters>();
  api->opened = 300;
  api->closedDeadline = 81;
  api->closedLimit = 82;
  api->closedPeer = 83;
  api->answerBytesQueued = 84;
  api->CountCall("ok");
  api->CountCall("ok");
  api->CountCall("operation_not_found");
  auto provider = std::make_shared<Sorn::DoorState>("identity provider", false);
  provider->Set(Sorn::DoorState::Status::kUp);
  provider->failures = 91;
  auto& m = MetricsExportCounters();
  auto& t = TraceExportCounters();
  m.linesSent = 101;
  m.linesDropped = 102;
  m.connectFailures = 103;
  m.batchesWaiting = -1;  // a sender's count may pass below zero for a moment
  m.batchesDropped = 105;
  t.linesSent = 111;
  t.linesDropped = 112;
  t.connectFailures = 113;
  t.batchesWaiting = 114;
  t.batchesDropped = 115;
  auto pool = std::make_shared<BufferPool>(4);

  auto sources = std::make_shared<Admin::Sources>();
  sources->sockets = {v4, v6};
  sources->drains = drains;
  sources->pool = pool;
  sources->decoder = decoder;
  sources->otlp = otlp;
  sources->captureWriter = &writer;
  sources->captureStore = store;
  sources->stats = stats;
  sources->api = api;
  sources->apiEnabled = true;
  sources->identityProvider = provider;
  sources->maxOperationSeries = 3;  // one pair of its own, the other summed
  Admin::MetricsWriter scrape(sources, 121);
  std::string text;
  while (scrape.Next(text)) {
  }
  for (ExportCounters* c : {&m, &t}) {
    c->linesSent = 0;
    c->linesDropped = 0;
    c->connectFailures = 0;
    c->batchesWaiting = 0;
    c->batchesDropped = 0;
  }
  EXPECT_EQ(MaskProcessValues(text), ReadFixture());
}

}  // namespace
