// Cost of sampling streams with live span matching, on an in-process copy of
// the daemon's pipeline: the UDP intake (loopback, an ephemeral port), the
// span processor, the statistics engine, the queries and stream services
// bound behind the administrator authorisation (every call is made an
// administrator's at the head of the chain, as the token filters would) and
// the HTTP server on a loopback port. 10 streams, each over a query whose
// span selection is "*"/"*", each read by its own client over one chunked
// HTTP response (tagged ".stream.json").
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
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ServiceEnqueuer.h"
#include "api/StatsInterfaces.h"
#include "collector/BufferPool.h"
#include "collector/SpanProcessorService.h"
#include "collector/UdpServer.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "sorn/http/Server.h"
#include "stats_api/StreamService.h"
#include "tests/collector/AgentDatagram.h"
#include "tests/stats_api/StreamClient.h"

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

double ThreadCpu(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
double ProcessCpu() { return ThreadCpu(CLOCK_PROCESS_CPUTIME_ID); }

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

// Every call reaches the chain as an administrator's.
class AdministratorCalls : public Sorn::Core::AsyncApiProvider {
 public:
  explicit AdministratorCalls(Sorn::Core::AsyncApiProviderPtr next) : next_(std::move(next)) {}
  std::string GetName() const override { return "AdministratorCalls"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr methodId,
              std::shared_ptr<const Sorn::Data::DataValue> input,
              Sorn::Core::AsyncActivationPtr activation, Sorn::Core::ResultCallback cb) override {
    auto token = Sorn::Data::StructValue::Create("SamlToken");
    token->SetField("username", Sorn::Data::StringValue::Create("bench"));
    token->SetField("domain", Sorn::Data::StringValue::Create("example"));
    token->SetField("isAdministrator", Sorn::Data::BooleanValue::Create(true));
    activation->SetAuthnResult(token);
    next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
  }

 private:
  Sorn::Core::AsyncApiProviderPtr next_;
};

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

// A thread that runs `run` and tells its CPU clock.
std::thread Start(std::function<void()> run, clockid_t* clock) {
  std::promise<void> ready;
  auto started = ready.get_future();
  std::thread thread([run = std::move(run), clock, ready = std::move(ready)]() mutable {
    pthread_getcpuclockid(pthread_self(), clock);
    ready.set_value();
    run();
  });
  started.wait();
  return thread;
}

class Pipeline {
 public:
  Pipeline() {
    InitProcessObjects();
    // The daemon's default level: debug lines are filtered before formatting.
    InitConsoleLog(kInfo);
    threads_.push_back(Start([this] { main_.Run(); }, &mainClock_));
    threads_.push_back(Start([this] { stats_->Run(); }, &statsClock_));
    threads_.push_back(Start([this] { processor_->Run(); }, &processorClock_));
    threads_.push_back(Start([this] { api_.Run(); }, &apiClock_));
    interfaces_ = MakeStatsInterfaces(api_, stats_);
    streams_ = std::make_shared<StreamService>(interfaces_.queries);
    threads_.push_back(Start([this] { streams_->Run(); }, &streamClock_));
    processor_->AddHandler(stats_.get(), [stats = stats_](const SpanProcessorService::BatchPtr& b) {
      stats->PostBatch(b);
    });
    FeedStreams(true);

    auto interfaces = interfaces_.interfaces;
    interfaces.push_back(StreamService::Svc::BindService(streams_));
    auto guarded = GuardedSetOf(interfaces);
    auto local = Sorn::Provider::AsyncLocalProvider<>::Create(Sorn::Asio::MakeServiceEnqueuer(api_),
                                                              interfaces);
    auto head = std::make_shared<AdministratorCalls>(MakeAdminAuthz(api_, guarded, local));
    std::promise<void> listening;
    api_.Post([&] {
      server_ = std::make_shared<Sorn::Transport::PicoHttp::AsioTcpApiServer>(
          api_.GetIoContext(), 0, head, Sorn::Asio::MakeServiceEnqueuer(api_), nullptr, nullptr,
          Sorn::Transport::PicoHttp::ServerConfig{});
      if (server_->Listen()) {
        std::fprintf(stderr, "the API server does not listen\n");
        std::exit(1);
      }
      port_ = server_->Endpoint4().port();
      listening.set_value();
    });
    listening.get_future().wait();

    udp_ = std::make_unique<UdpServer>(
        0, [pool = pool_] { return pool->GetBuffer(); },
        [processor = processor_](BufferPool::SharedBuffer buffer, std::uint16_t length) {
          processor->Process(Scap::Format{}, std::move(buffer), length);
        });
    for (const auto& endpoint : udp_->GetLocalEndpoints()) {
      if (endpoint.address().is_v4()) udpPort_ = endpoint.port();
    }
    threads_.push_back(Start([this] { udp_->Run(); }, &udpClock_));
  }

  ~Pipeline() {
    clients_.clear();
    processor_->RemoveHandler(streams_.get());
    processor_->RemoveHandler(stats_.get());
    std::promise<void> closed;
    api_.Post([&] {
      server_.reset();
      closed.set_value();
    });
    closed.get_future().wait();
    udp_->Stop();
    streams_->Stop();
    api_.Stop();
    processor_->Stop();
    stats_->Stop();
    main_.Stop();
    for (auto& t : threads_) t.join();
  }

  void FeedStreams(bool on) {
    if (on) {
      processor_->AddHandler(
          streams_.get(),
          [streams = streams_](const SpanProcessorService::BatchPtr& b) { streams->PostBatch(b); });
    } else {
      processor_->RemoveHandler(streams_.get());
    }
  }

  // 10 queries with a "*"/"*" span selection, a stream on each (samples
  // only from spans: an interval of an hour), a client attached to each.
  void OpenStreams() {
    using namespace StreamTest;
    for (int i = 0; i < kStreams; ++i) {
      const Answer query = Send(port_, Request(kQueries, "create", QueryCreate({{kSpan}})));
      const std::string id = query.output.value("query", "");
      const Answer stream =
          Send(port_, Request(kStream, "create", StreamCreate(id, 3600, 600, 20)));
      if (id.empty() || !stream.error.empty()) {
        std::fprintf(stderr, "cannot open a stream: %s %s\n", query.raw.dump().c_str(),
                     stream.raw.dump().c_str());
        std::exit(1);
      }
      clients_.push_back(std::make_unique<Client>(port_, id));
    }
    // Each client has its first (empty) sample.
    for (const auto& client : clients_) {
      while (client->Frames() == 0) std::this_thread::sleep_for(1ms);
    }
  }

  std::uint64_t Counted() {
    std::uint64_t total = 0;
    for (const auto& [service, operations] : stats_->GetStats()) {
      for (const auto& [operation, s] : operations) total += s.invocations;
    }
    return total;
  }

  // Until the stream thread has had nothing to do for 100 ms.
  void WaitStreamThreadIdle() {
    double last = ThreadCpu(streamClock_);
    int quiet = 0;
    while (quiet < 10) {
      std::this_thread::sleep_for(10ms);
      const double now = ThreadCpu(streamClock_);
      quiet = now - last < 0.0005 ? quiet + 1 : 0;
      last = now;
    }
  }

  void Paced();
  void Intake();

 private:
  Service main_;
  std::shared_ptr<StatsService> stats_ = std::make_shared<StatsService>(main_);
  std::shared_ptr<SpanProcessorService> processor_ = std::make_shared<SpanProcessorService>();
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>(4096);
  Service api_;
  StatsInterfaces interfaces_;
  std::shared_ptr<StreamService> streams_;
  std::shared_ptr<Sorn::Transport::PicoHttp::AsioTcpApiServer> server_;
  std::unique_ptr<UdpServer> udp_;
  std::uint16_t port_ = 0;
  std::uint16_t udpPort_ = 0;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::thread> threads_;
  clockid_t mainClock_{}, statsClock_{}, processorClock_{}, apiClock_{}, streamClock_{},
      udpClock_{};
};

double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void Pipeline::Paced() {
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
  const std::uint64_t counted0 = Counted();
  const std::uint64_t dropped0 = streams_->DroppedBatches();
  std::vector<std::uint64_t> frames0;
  for (auto& client : clients_) frames0.push_back(client->Frames());
  const double stream0 = ThreadCpu(streamClock_), api0 = ThreadCpu(apiClock_),
               stats0 = ThreadCpu(statsClock_), processor0 = ThreadCpu(processorClock_);
  const auto start = SteadyClock::now();
  for (int seq = 1; seq <= batches; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(1'000'000 / kBatchesPerSecond) *
                                              (seq - 1));
    g_sent[static_cast<std::size_t>(seq)] = NowNs();
    const auto& d = datagrams[static_cast<std::size_t>(seq - 1)];
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double streamCpu = ThreadCpu(streamClock_) - stream0, apiCpu = ThreadCpu(apiClock_) - api0,
               statsCpu = ThreadCpu(statsClock_) - stats0,
               processorCpu = ThreadCpu(processorClock_) - processor0;
  // Frames still in flight arrive a little later.
  const auto settle = SteadyClock::now() + 3s;
  while (Counted() < counted0 + static_cast<std::uint64_t>(batches) * kSpansPerBatch &&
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
              static_cast<unsigned long long>(Counted() - counted0), batches * kSpansPerBatch,
              static_cast<unsigned long long>(streams_->DroppedBatches() - dropped0));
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

void Pipeline::Intake() {
  std::vector<std::string> datagrams;
  for (int i = 0; i < 20; ++i) datagrams.push_back(AgentDatagram::EmitBatch(LoadBatch(0)));
  const auto round = [&](bool on) {
    FeedStreams(on);
    const std::uint64_t target =
        Counted() + static_cast<std::uint64_t>(kIntakeBatches) * kSpansPerBatch;
    const double cpu0 = ProcessCpu();
    const auto start = SteadyClock::now();
    for (int i = 0; i < kIntakeBatches; ++i) {
      const auto& d = datagrams[static_cast<std::size_t>(i) % datagrams.size()];
      BufferPool::MutableBuffer buffer;
      while (!(buffer = pool_->GetBuffer())) std::this_thread::sleep_for(50us);
      std::memcpy(buffer->data(), d.data(), d.size());
      processor_->Process(Scap::Format{}, std::move(buffer), static_cast<std::uint16_t>(d.size()));
    }
    while (Counted() < target) std::this_thread::sleep_for(100us);
    const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const Rate rate{kIntakeBatches * kSpansPerBatch / wall,
                    kIntakeBatches * kSpansPerBatch / (ProcessCpu() - cpu0)};
    FeedStreams(true);
    // What the streams still have queued must not run into the next round.
    WaitStreamThreadIdle();
    return rate;
  };
  std::vector<double> offWall, offCpu, onWall, onCpu;
  const std::uint64_t dropped0 = streams_->DroppedBatches();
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
              static_cast<unsigned long long>(streams_->DroppedBatches() - dropped0));
}

}  // namespace

int main() {
  Pipeline pipeline;
  pipeline.OpenStreams();
  pipeline.Paced();
  pipeline.WaitStreamThreadIdle();
  pipeline.Intake();
  return 0;
}
