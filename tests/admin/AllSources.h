/*
 * Fills one Admin::Sources with counters of known values, so that a scrape of it comes out the
 * same on each run, apart from the process and version lines. The constructor makes the services,
 * writes or feeds their counters, and wraps them as the metric parts held in sources_. Scrape()
 * renders that object to text, while Sources() gives the same object to callers that list its
 * declared families, so the two can be compared. The export counters belong to the process, not to
 * the object: the destructor zeroes them, so two of these objects must not be alive at once.
 */
#pragma once

// Every part the daemon's scrape can have, in the order main puts them,
// each counter set to a value of its own: the scrape's bytes are compared
// with a fixture, and its families with the declarations (here and in
// tests/app/Components_test.cpp, against the component list). Main thread;
// the directory is the capture store's, made and emptied by the caller.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "admin/Metrics.h"
#include "auth/ProviderMetrics.h"
#include "collector/capture/StoreMetrics.h"
#include "collector/decode/DecodeMetrics.h"
#include "collector/intake/IntakeMetrics.h"
#include "collector/stats/StatsMetrics.h"
#include "farwind/ExportCounters.h"
#include "forward/ForwardMetrics.h"
#include "jaeger_http/JaegerHttpCounters.h"
#include "otlp/OtlpCounters.h"
#include "otlp/OtlpDoor.h"
#include "otlp_grpc/GrpcCounters.h"
#include "otlp_grpc/GrpcDoor.h"
#include "sampling/SamplingCounters.h"
#include "sorn/http/ServerMetrics.h"
#include "tests/collector/stats/StatsTestSupport.h"
#include "zipkin/ZipkinCounters.h"

namespace AdminTest {

class AllSources {
 public:
  // The directory must exist already: an ofstream into a missing one fails without a word and the
  // files would not be there. The writer's name callback copies dir, as it may be called after the
  // reference parameter is gone.
  explicit AllSources(const std::filesystem::path& dir)
      : store_(std::make_shared<SpanFileStoreService>(dir.string(), 4, 1)),
        // Its file is not named as a capture file.
        writer_(
            1 << 20, [dir] { return (dir / "writer.out").string(); },
            [](const std::string&, std::uint64_t) {}) {
    using namespace StatsTest;
    // Made after the store listed the directory: a capture file of 100
    // bytes and one compressed of 23; other names are not capture files.
    std::ofstream(dir / "spans-1.scap") << std::string(100, 'x');
    // Plain text, not gzip data: the name alone marks it as compressed. Each temporary stream
    // closes at the end of its statement, so the bytes are on disk before a scrape.
    std::ofstream(dir / "spans-0.scap.gz") << std::string(23, 'x');
    // Large on purpose: counted by mistake, it would turn 100 bytes into 1100 or 23 into 1023.
    std::ofstream(dir / "other.txt") << std::string(1000, 'x');
    // Two pairs in all: svc/op with two spans, one of them an error, and other/get with one. The
    // series limit set further down needs both.
    stats_->ProcessBatch(
        Batch("svc", {Span("op", 1500), Span("op", 20, {BoolTag("error", true)})}));
    stats_->ProcessBatch(Batch("other", {Span("get", 7)}));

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
    drains->latePauses = 33;
    // Five milliseconds and one nanosecond: seven significant digits, so a number printed with six
    // would lose the final 1.
    drains->longestNanoseconds = 5'000'001;
    {
      // The getter returns a const reference to the service's own counters. Casting it away sets
      // them directly, with no input to decode; it is allowed because the service itself was not
      // made const.
      auto& d = const_cast<SpanProcessorService::DecodeCounters&>(decoder_->GetDecodeCounters());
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
    // Results run up from 50 and the next field takes 58, so values stay distinct for at most
    // eight results; a ninth would be 58 too. The gRPC, Jaeger and Zipkin blocks leave the same
    // room.
    for (std::size_t i = 0; i < otlp->byResult.size(); ++i) otlp->byResult[i] = 50 + i;
    otlp->spansAccepted = 58;
    otlp->spansRefused = 59;
    auto grpc = std::make_shared<OtlpGrpc::Counters>();
    for (std::size_t i = 0; i < grpc->byResult.size(); ++i) grpc->byResult[i] = 130 + i;
    grpc->spansAccepted = 138;
    grpc->spansRefused = 139;
    // Takes five numbers in a row: 190 gives 190 to 194, so the second door starts at 195.
    const auto tally = [](std::uint64_t first) {
      auto t = std::make_shared<Sorn::Asio::ConnectionTally>();
      t->open = first;
      t->room = first + 1;
      t->overShare = first + 2;
      t->idle = first + 3;
      t->deadline = first + 4;
      return t;
    };
    auto sampling = std::make_shared<Sampling::Counters>();
    for (std::size_t i = 0; i < sampling->byResult.size(); ++i) sampling->byResult[i] = 140 + i;
    auto jaegerHttp = std::make_shared<JaegerHttp::Counters>();
    for (std::size_t i = 0; i < jaegerHttp->byResult.size(); ++i) jaegerHttp->byResult[i] = 170 + i;
    jaegerHttp->spansAccepted = 178;
    auto zipkin = std::make_shared<Zipkin::Counters>();
    for (std::size_t i = 0; i < zipkin->byResult.size(); ++i) zipkin->byResult[i] = 180 + i;
    zipkin->spansAccepted = 188;
    zipkin->spansRefused = 189;
    auto forward = std::make_shared<Forward::Counters>();
    forward->spansSent = 150;
    forward->spansRejected = 151;
    forward->spansLost = 152;
    forward->spansRefused = 153;
    forward->requestsSent = 154;
    forward->requestsPartial = 155;
    forward->requestsRejected = 156;
    forward->requestsFailed = 157;
    forward->retries = 158;
    forward->backlogBytes = 159;
    forward->backlogFiles = 160;
    forward->oldestUnsent = 161'000'000'000;
    forward->requestsUnauthorized = 162;
    forward->requestsSplit = 163;
    forward->stateHeld = 1;
    {
      auto& w = const_cast<SpanFileSinkService::Counters&>(writer_.GetCounters());
      w.records = 61;
      w.bytes = 62;
      w.syncs = 63;
      w.syncNanoseconds = 64'500'000'000;
    }
    {
      auto& c = const_cast<SpanFileStoreService::Counters&>(store_->GetCounters());
      c.filesFinished = 71;
      c.filesCompressed = 72;
      c.filesDeleted = 73;
      c.waiting = 74;
    }
    auto api = std::make_shared<Sorn::Transport::PicoHttp::ServerCounters>();
    // More than the closings together: 81 + 82 + 83 = 246, which leaves 54 connections not closed.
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
    SetExport(MetricsExportCounters(), 101, -1);  // a count may dip below zero for a moment
    // Sets 111, 112, 113 and 115; the 114 waiting fills the gap SetExport leaves at first + 3.
    SetExport(TraceExportCounters(), 111, 114);

    sources_->captureProbe->failures = 121;
    sources_->captureStore = store_;
    sources_->stats = stats_;
    sources_->api = api;
    sources_->apiEnabled = true;
    sources_->maxOperationSeries = 3;  // one pair of its own, the other summed
    // Order here is order in the scrape, so moving an entry breaks the fixture though no counter
    // changed. Declared and written families both come from this list: a part left out is missing
    // from both, and they still agree.
    sources_->metrics = {
        MakeUdpSocketMetrics({v4, v6}),
        MakeBufferPoolMetrics(pool_),
        MakeUdpDrainMetrics(drains),
        MakeDecodeMetrics(decoder_),
        Metrics::MakeByResultSource<Otlp::Counters, Otlp::kMetricRows, Otlp::kMetricReader>(otlp),
        std::make_shared<Metrics::CountersSource<Sorn::Asio::ConnectionTally, Otlp::kConnectionRows,
                                                 Otlp::kConnectionReader>>(tally(190)),
        Metrics::MakeByResultSource<OtlpGrpc::Counters, OtlpGrpc::kMetricRows,
                                    OtlpGrpc::kMetricReader>(grpc),
        std::make_shared<Metrics::CountersSource<
            Sorn::Asio::ConnectionTally, OtlpGrpc::kConnectionRows, OtlpGrpc::kConnectionReader>>(
            tally(195)),
        Metrics::MakeByResultSource<Sampling::Counters, Sampling::kMetricRows,
                                    Sampling::kMetricReader>(sampling),
        Metrics::MakeByResultSource<JaegerHttp::Counters, JaegerHttp::kMetricRows,
                                    JaegerHttp::kMetricReader>(jaegerHttp),
        Metrics::MakeByResultSource<Zipkin::Counters, Zipkin::kMetricRows, Zipkin::kMetricReader>(
            zipkin),
        MakeCaptureWriterMetrics(writer_),
        MakeCaptureStoreMetrics(store_),
        Admin::MakeCaptureProbeMetrics(sources_->captureProbe),
        MakeStatsMetrics(stats_),
        Sorn::Transport::PicoHttp::MakeServerMetrics(api),
        MakeIdentityProviderMetrics(provider),
        MakeExportMetrics(),
        Forward::MakeMetrics(forward)};
  }
  ~AllSources() {
    SetExport(MetricsExportCounters(), 0, 0);
    SetExport(TraceExportCounters(), 0, 0);
  }

  std::shared_ptr<const Admin::Sources> Sources() const { return sources_; }

  // Next() has to append to text, since the empty loop gathers nothing itself. Each call starts a
  // new writer, hence a whole scrape.
  std::string Scrape() const {
    Admin::MetricsWriter writer(sources_);
    std::string text;
    while (writer.Next(text)) {
    }
    return text;
  }

 private:
  // The senders' counters are the process's: first + 0, 1, 2 and 4, and
  // the waiting batches.
  static void SetExport(ExportCounters& c, std::uint64_t first, std::int64_t waiting) {
    c.linesSent = first;
    // Zero means reset: without the test, the destructor's call would leave 1, 2 and 4 behind.
    c.linesDropped = first == 0 ? 0 : first + 1;
    c.connectFailures = first == 0 ? 0 : first + 2;
    c.batchesWaiting = waiting;
    c.batchesDropped = first == 0 ? 0 : first + 4;
  }

  std::shared_ptr<SpanFileStoreService> store_;
  SpanFileSinkService writer_;
  // Tied to the test main loop, so whoever destroys this object runs
  // StatsTest::RunMainServiceJobs() afterwards, as the fixture and the reference tool do.
  std::shared_ptr<StatsService> stats_ = std::make_shared<StatsService>(
      StatsTest::MainLoop(), StatsService::kDefaultMaxPairs, StatsService::kMaxQueuedWeight, 300);
  std::shared_ptr<SpanProcessorService> decoder_ = std::make_shared<SpanProcessorService>();
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>(4);
  std::shared_ptr<Admin::Sources> sources_ = std::make_shared<Admin::Sources>();
};

}  // namespace AdminTest
