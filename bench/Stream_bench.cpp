// Cost of sampling streams with live span matching, on an in-process copy of
// the daemon's pipeline (tests/stats_api/StreamPipeline.h): the UDP intake
// (loopback, an ephemeral port), the span processor, the statistics engine,
// the queries and stream services bound behind the administrator
// authorisation (every call is made an administrator's at the head of the
// chain, as the token filters would) and the HTTP server on a loopback port.
// 10 streams, each over a query whose span selection is "*"/"*", each read by
// its own client over one chunked HTTP response (tagged ".stream.json").
//
//   paced: 10,000 spans/s (batches of 100 spans, 15 tags each) sent as agent
//   datagrams over UDP for kPacedSeconds: the stream thread's and the API
//   thread's CPU (share of one core), the batch-to-frame latency (datagram
//   sent -> frame holding that batch received by a client), p50/p99/max over
//   every frame of every client, and what was dropped on the way.
//
//   intake: the statistics engine's intake rate (spans decoded by the span
//   processor and counted, per wall second and per process CPU second) with
//   the stream service fed every batch (and its 10 clients reading) against
//   not fed, as fast as the span processor takes them; rounds interleaved,
//   order alternating, repeated, min/median/max, and the median ratio. The
//   batches go straight into the span processor here: over UDP a saturated
//   intake would count the socket's losses, not the engine.
//
// Not a test: nothing fails on a figure. Run: <build>/bench/stream_bench
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/stats_api/StreamPipeline.h"
#include "tests/support/AgentDatagram.h"

namespace {

namespace jt = jaegertracing::thrift;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr int kStreams = 10;
constexpr int kSpansPerBatch = 100;
constexpr int kTagsPerSpan = 15;
constexpr int kBatchesPerSecond = 100;  // 10,000 spans/s
constexpr int kPacedSeconds = 8;
constexpr int kIntakeBatches = 400;  // per round: 40,000 spans
constexpr int kRepetitions = 5;      // rounds per side

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
      .count();
}

double ProcessCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A batch of the load: 100 spans of 15 tags; the first tag of every span
// names the batch ("bseq-000123"), so a frame tells which batch it carries.
jt::Batch LoadBatch(int seq) {
  jt::Batch batch;
  batch.process.serviceName = "service-" + std::to_string(seq % 10);
  char marker[32];
  std::snprintf(marker, sizeof marker, "bseq-%06d", seq);
  for (int i = 0; i < kSpansPerBatch; ++i) {
    jt::Span span;
    span.traceIdLow = seq * 1000 + i + 1;
    span.spanId = i + 1;
    span.parentSpanId = i;
    span.operationName = "operation-" + std::to_string(i % 20);
    span.startTime = 1700000000000000 + i;
    span.duration = 1000 + 37 * i;
    std::vector<jt::Tag> tags{AgentDatagram::StringTag("batch", marker)};
    for (int t = 1; t < kTagsPerSpan; ++t) {
      tags.push_back(
          AgentDatagram::StringTag("tag-" + std::to_string(t), "value-" + std::to_string(t * i)));
    }
    span.__set_tags(tags);
    batch.spans.push_back(std::move(span));
  }
  return batch;
}

// Send times of the paced batches, by sequence number.
std::vector<std::atomic<std::int64_t>> g_sent(kBatchesPerSecond* kPacedSeconds + 1);

// One attached client: reads its chunked response as fast as it comes,
// cuts the frames and notes, for every frame of a paced batch, the time
// from that batch's datagram to the frame's arrival.
class Client {
 public:
  Client(std::uint16_t port, const std::string& query) : fd_(StreamTest::Connect(port, false, 5)) {
    const auto request =
        StreamTest::Request(StreamTest::kStream, "attach", StreamTest::Attach(query, "bench"));
    HttpTest::SendAll(fd_, HttpTest::Post(request.dump(), StreamTest::kStreamAccept));
    thread_ = std::thread([this] { Read(); });
  }
  ~Client() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::vector<double> Latencies() {
    std::lock_guard lock(mutex_);
    return latencies_;
  }
  std::uint64_t Frames() const { return frames_.load(); }
  std::uint64_t Bytes() const { return bytes_.load(); }
  void Measure(bool on) { measure_ = on; }

 private:
  void Read() {
    std::string raw;
    std::string body;
    std::size_t pos = 0;
    bool head = false;
    char buf[65536];
    while (!stop_) {
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) {
        if (stop_ || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        continue;
      }
      bytes_ += static_cast<std::uint64_t>(got);
      raw.append(buf, static_cast<std::size_t>(got));
      if (!head) {
        const std::size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head = true;
        pos = end + 4;
      }
      // Chunks into the body.
      for (;;) {
        const std::size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) break;
        const std::size_t size = std::strtoul(raw.c_str() + pos, nullptr, 16);
        if (size == 0 || raw.size() < eol + 2 + size + 2) break;
        body.append(raw, eol + 2, size);
        pos = eol + 2 + size + 2;
      }
      raw.erase(0, pos);
      pos = 0;
      // Frames out of the body.
      std::size_t at = 0;
      for (;;) {
        const std::size_t eol = body.find("\r\n", at);
        if (eol == std::string::npos) break;
        const std::size_t size = std::strtoul(body.c_str() + at, nullptr, 16);
        if (body.size() < eol + 2 + size + 2) break;
        OnFrame(std::string_view(body).substr(eol + 2, size));
        at = eol + 2 + size + 2;
      }
      body.erase(0, at);
    }
  }

  void OnFrame(std::string_view frame) {
    const std::int64_t now = NowNs();
    ++frames_;
    const std::size_t at = frame.find("bseq-");
    if (at == std::string_view::npos || !measure_) return;
    const int seq = std::atoi(std::string(frame.substr(at + 5, 6)).c_str());
    if (seq < 0 || static_cast<std::size_t>(seq) >= g_sent.size()) return;
    const std::int64_t sent = g_sent[static_cast<std::size_t>(seq)].load();
    if (sent == 0) return;
    std::lock_guard lock(mutex_);
    latencies_.push_back(static_cast<double>(now - sent) * 1e-6);
  }

  int fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> measure_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex mutex_;
  std::vector<double> latencies_;
};

using Loop = StreamTest::StreamPipeline::Loop;

class Bench {
 public:
  Bench() {
    if (pipeline_.Port() == 0) {
      std::fprintf(stderr, "the API server does not listen\n");
      std::exit(1);
    }
    udpPort_ = pipeline_.ListenUdp();
  }

  // 10 queries with a "*"/"*" span selection, a stream on each (samples
  // only from spans: an interval of an hour), a client attached to each.
  void OpenStreams() {
    using namespace StreamTest;
    const std::uint16_t port = pipeline_.Port();
    for (int i = 0; i < kStreams; ++i) {
      const Answer query = Send(port, Request(kQueries, "create", QueryCreate({{kSpan}})));
      const std::string id = query.output.value("query", "");
      const Answer stream = Send(port, Request(kStream, "create", StreamCreate(id, 3600, 600, 20)));
      if (id.empty() || !stream.error.empty()) {
        std::fprintf(stderr, "cannot open a stream: %s %s\n", query.raw.dump().c_str(),
                     stream.raw.dump().c_str());
        std::exit(1);
      }
      clients_.push_back(std::make_unique<Client>(port, id));
    }
    // Each client has its first (empty) sample.
    for (const auto& client : clients_) {
      while (client->Frames() == 0) std::this_thread::sleep_for(1ms);
    }
  }

  // Until the stream thread has had nothing to do for 100 ms.
  void WaitStreamThreadIdle() {
    double last = pipeline_.CpuSeconds(Loop::kStreams);
    int quiet = 0;
    while (quiet < 10) {
      std::this_thread::sleep_for(10ms);
      const double now = pipeline_.CpuSeconds(Loop::kStreams);
      quiet = now - last < 0.0005 ? quiet + 1 : 0;
      last = now;
    }
  }

  void Paced();
  void Intake();

 private:
  StreamTest::StreamPipeline pipeline_{4096};
  std::uint16_t udpPort_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;  // closed before the pipeline stops
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void Bench::Paced() {
  const int batches = kBatchesPerSecond * kPacedSeconds;
  std::vector<std::string> datagrams;
  for (int seq = 1; seq <= batches; ++seq) {
    datagrams.push_back(AgentDatagram::EmitBatch(LoadBatch(seq)));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(udpPort_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  for (auto& client : clients_) client->Measure(true);
  const std::uint64_t counted0 = pipeline_.Counted();
  const std::uint64_t dropped0 = pipeline_.Streams().DroppedBatches();
  std::vector<std::uint64_t> frames0;
  for (auto& client : clients_) frames0.push_back(client->Frames());
  const double stream0 = pipeline_.CpuSeconds(Loop::kStreams),
               api0 = pipeline_.CpuSeconds(Loop::kApi), stats0 = pipeline_.CpuSeconds(Loop::kStats),
               processor0 = pipeline_.CpuSeconds(Loop::kProcessor);
  const auto start = SteadyClock::now();
  for (int seq = 1; seq <= batches; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / kBatchesPerSecond) *
                                              (seq - 1));
    g_sent[static_cast<std::size_t>(seq)] = NowNs();
    const auto& d = datagrams[static_cast<std::size_t>(seq - 1)];
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double streamCpu = pipeline_.CpuSeconds(Loop::kStreams) - stream0,
               apiCpu = pipeline_.CpuSeconds(Loop::kApi) - api0,
               statsCpu = pipeline_.CpuSeconds(Loop::kStats) - stats0,
               processorCpu = pipeline_.CpuSeconds(Loop::kProcessor) - processor0;
  // Frames still in flight arrive a little later.
  const auto settle = SteadyClock::now() + 3s;
  while (pipeline_.Counted() < counted0 + static_cast<std::uint64_t>(batches) * kSpansPerBatch &&
         SteadyClock::now() < settle) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1s);
  ::close(fd);

  std::vector<double> latencies;
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < clients_.size(); ++i) {
    const auto l = clients_[i]->Latencies();
    latencies.insert(latencies.end(), l.begin(), l.end());
    frames += clients_[i]->Frames() - frames0[i];
    clients_[i]->Measure(false);
  }
  std::printf(
      "paced: %d batches of %d spans (%d tags) over UDP in %.2f s: %.0f spans/s, %d streams\n",
      batches, kSpansPerBatch, kTagsPerSpan, seconds, batches * kSpansPerBatch / seconds, kStreams);
  std::printf("  counted %llu of %d spans; batches the stream service dropped: %llu\n",
              static_cast<unsigned long long>(pipeline_.Counted() - counted0),
              batches * kSpansPerBatch,
              static_cast<unsigned long long>(pipeline_.Streams().DroppedBatches() - dropped0));
  std::printf("  frames received %llu of %d (batch x stream; the rest dropped in the windows)\n",
              static_cast<unsigned long long>(frames), batches * kStreams);
  std::printf(
      "  CPU (share of one core): stream thread %.2f, API thread %.2f, statistics thread %.2f, "
      "span processor %.2f\n",
      streamCpu / seconds, apiCpu / seconds, statsCpu / seconds, processorCpu / seconds);
  std::printf("  batch-to-frame latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu frames)\n",
              Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0),
              latencies.size());
}

struct Rate {
  double wall;
  double cpu;
};

void Report(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("  %s: min %.0f median %.0f max %.0f spans/s\n", name, values.front(),
              values[values.size() / 2], values.back());
}

void Bench::Intake() {
  std::vector<std::string> datagrams;
  for (int i = 0; i < 20; ++i) datagrams.push_back(AgentDatagram::EmitBatch(LoadBatch(0)));
  const auto round = [&](bool on) {
    pipeline_.FeedStreams(on);
    const std::uint64_t target =
        pipeline_.Counted() + static_cast<std::uint64_t>(kIntakeBatches) * kSpansPerBatch;
    const double cpu0 = ProcessCpu();
    const auto start = SteadyClock::now();
    for (int i = 0; i < kIntakeBatches; ++i) {
      pipeline_.Inject(datagrams[static_cast<std::size_t>(i) % datagrams.size()]);
    }
    while (pipeline_.Counted() < target) std::this_thread::sleep_for(100us);
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const Rate rate{kIntakeBatches * kSpansPerBatch / wall,
                    kIntakeBatches * kSpansPerBatch / (ProcessCpu() - cpu0)};
    pipeline_.FeedStreams(true);
    // What the streams still have queued must not run into the next round.
    WaitStreamThreadIdle();
    return rate;
  };
  std::vector<double> offWall, offCpu, onWall, onCpu;
  const std::uint64_t dropped0 = pipeline_.Streams().DroppedBatches();
  for (int r = 0; r < kRepetitions; ++r) {
    for (const bool on : {r % 2 == 0, r % 2 != 0}) {
      const Rate rate = round(on);
      (on ? onWall : offWall).push_back(rate.wall);
      (on ? onCpu : offCpu).push_back(rate.cpu);
    }
  }
  std::printf("intake: %d rounds of %d spans per side, interleaved\n", kRepetitions,
              kIntakeBatches * kSpansPerBatch);
  Report("streams off (wall)", offWall);
  Report("streams on  (wall)", onWall);
  Report("streams off (per process CPU second)", offCpu);
  Report("streams on  (per process CPU second)", onCpu);
  std::sort(offWall.begin(), offWall.end());
  std::sort(onWall.begin(), onWall.end());
  std::sort(offCpu.begin(), offCpu.end());
  std::sort(onCpu.begin(), onCpu.end());
  const std::size_t m = offWall.size() / 2;
  std::printf("  median ratio on/off: wall %.2f, per CPU second %.2f\n", onWall[m] / offWall[m],
              onCpu[m] / offCpu[m]);
  std::printf("  batches the stream service dropped behind: %llu\n",
              static_cast<unsigned long long>(pipeline_.Streams().DroppedBatches() - dropped0));
}

}  // namespace

int main() {
  InitProcessObjects();
  // The daemon's default level: debug lines are filtered before formatting.
  InitConsoleLog(kInfo);
  Bench bench;
  bench.OpenStreams();
  bench.Paced();
  bench.WaitStreamThreadIdle();
  bench.Intake();
  return 0;
}
