#pragma once

// The daemon's stream pipeline in one process, for the stream tests and the
// stream benchmark: the statistics engine and the stream service fed by the
// span processor, the queries and stream services bound as the daemon binds
// them behind the administrator authorisation and the local provider, and
// the real HTTP server on a loopback port; on request also the UDP intake.
// Only the token check is left out: a link at the head of the chain gives
// every call an administrator's authentication result, as the token filters
// would. Every loop runs on a thread of its own, whose CPU clock is kept.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/adapters/ServiceEnqueuer.h"
#include "api/stats/StatsInterfaces.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/intake/UdpServer.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "sorn/http/Server.h"
#include "stats_api/StreamService.h"
#include "tests/support/WaitUntil.h"

namespace StreamTest {

// Stands where the token filters stand in the daemon: every call reaches the
// rest of the chain as an administrator's.
class AdministratorCalls : public Sorn::Core::AsyncApiProvider {
 public:
  explicit AdministratorCalls(Sorn::Core::AsyncApiProviderPtr next) : next_(std::move(next)) {}
  std::string GetName() const override { return "AdministratorCalls"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr methodId,
              std::shared_ptr<const Sorn::Data::DataValue> input,
              Sorn::Core::AsyncActivationPtr activation, Sorn::Core::ResultCallback cb) override {
    auto token = Sorn::Data::StructValue::Create("SamlToken");
    token->SetField("username", Sorn::Data::StringValue::Create("ann"));
    token->SetField("domain", Sorn::Data::StringValue::Create("example"));
    token->SetField("isAdministrator", Sorn::Data::BooleanValue::Create(true));
    activation->SetAuthnResult(token);
    next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
  }

 private:
  Sorn::Core::AsyncApiProviderPtr next_;
};

class StreamPipeline {
 public:
  // The loops whose CPU time a caller may read.
  enum class Loop { kMain, kStats, kProcessor, kApi, kStreams, kUdp };

  // `buffers` datagram buffers in the pool; one second of a stream's
  // interval or timeout lasts `second` (tests that only count seconds
  // shorten it). Port() is 0 when the API server could not listen.
  explicit StreamPipeline(std::size_t buffers = 8,
                          std::chrono::microseconds second = std::chrono::seconds(1))
      : pool_(std::make_shared<BufferPool>(buffers)) {
    InitProcessObjects();
    Spawn([this] { main_.Run(); }, Loop::kMain);
    Spawn([this] { stats_->Run(); }, Loop::kStats);
    Spawn([this] { processor_->Run(); }, Loop::kProcessor);
    Spawn([this] { api_.Run(); }, Loop::kApi);
    StatsInterfaces stats = MakeStatsInterfaces(api_, stats_);
    streams_ = std::make_shared<StreamService>(stats.queries, second);
    Spawn([this] { streams_->Run(); }, Loop::kStreams);
    processor_->AddHandler(stats_.get(), [stats = stats_](const SpanProcessorService::BatchPtr& b) {
      stats->PostBatch(b);
    });
    FeedStreams(true);

    auto interfaces = stats.interfaces;
    interfaces.push_back(StreamService::Svc::BindService(streams_));
    auto guarded = GuardedSetOf(interfaces);
    auto local = Sorn::Provider::AsyncLocalProvider<>::Create(Sorn::Asio::MakeServiceEnqueuer(api_),
                                                              interfaces);
    auto head = std::make_shared<AdministratorCalls>(MakeAdminAuthz(api_, guarded, local));
    OnApi([&] {
      server_ = std::make_shared<Sorn::Transport::PicoHttp::TcpServer>(
          api_.GetIoContext(), 0, head, Sorn::Asio::MakeServiceEnqueuer(api_), nullptr, nullptr,
          Sorn::Transport::PicoHttp::ServerConfig{});
      if (!server_->Listen()) port_ = server_->Endpoint4().port();
    });
  }

  ~StreamPipeline() {
    if (udp_) udp_->Stop();
    processor_->RemoveHandler(streams_.get());
    processor_->RemoveHandler(stats_.get());
    OnApi([&] { server_.reset(); });
    streams_->Stop();
    api_.Stop();
    processor_->Stop();
    stats_->Stop();
    main_.Stop();
    for (auto& t : threads_) t.join();
  }
  StreamPipeline(const StreamPipeline&) = delete;
  StreamPipeline& operator=(const StreamPipeline&) = delete;

  // The UDP intake on an ephemeral IPv4 loopback port into the span
  // processor, as the daemon's; its port, or 0 when it has none.
  std::uint16_t ListenUdp() {
    udp_ = std::make_unique<UdpServer>(
        0, pool_, [processor = processor_](BufferPool::SharedBuffer buffer, std::uint16_t length) {
          processor->Process(Scap::Format{}, std::move(buffer), length);
        });
    std::uint16_t port = 0;
    for (const auto& endpoint : udp_->GetLocalEndpoints()) {
      if (endpoint.address().is_v4()) port = endpoint.port();
    }
    Spawn([this] { udp_->Run(); }, Loop::kUdp);
    return port;
  }

  // Whether the span processor hands its batches to the stream service too.
  void FeedStreams(bool on) {
    if (on) {
      ::FeedStreams(*processor_, streams_);
    } else {
      processor_->RemoveHandler(streams_.get());
    }
  }

  // One datagram straight into the span processor, as the intake hands it
  // over, once a buffer of the pool is free; false when none came free.
  bool Inject(const std::string& datagram) {
    BufferPool::MutableBuffer buffer;
    if (!Testing::WaitUntil([&] { return (buffer = pool_->GetBuffer()) != nullptr; },
                            std::chrono::seconds(30), std::chrono::microseconds(50))) {
      return false;
    }
    std::copy(datagram.begin(), datagram.end(), buffer->begin());
    processor_->Process(Scap::Format{}, std::move(buffer),
                        static_cast<std::uint16_t>(datagram.size()));
    return true;
  }

  // The invocations the statistics engine counted so far.
  std::uint64_t Counted() const {
    std::uint64_t total = 0;
    for (const auto& [service, operations] : stats_->GetStats()) {
      for (const auto& [operation, s] : operations) total += s.invocations;
    }
    return total;
  }

  // Runs fn on the API thread and returns once it ran.
  void OnApi(const std::function<void()>& fn) {
    std::promise<void> done;
    api_.Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // CPU seconds the loop's thread has used.
  double CpuSeconds(Loop loop) const {
    timespec t{};
    clock_gettime(clocks_[static_cast<std::size_t>(loop)], &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }

  std::uint16_t Port() const { return port_; }
  StreamService& Streams() { return *streams_; }

 private:
  // Runs `run` on a new thread, once that thread's CPU clock is known.
  void Spawn(std::function<void()> run, Loop loop) {
    std::promise<void> ready;
    auto started = ready.get_future();
    clockid_t* clock = &clocks_[static_cast<std::size_t>(loop)];
    threads_.emplace_back([run = std::move(run), clock, ready = std::move(ready)]() mutable {
      pthread_getcpuclockid(pthread_self(), clock);
      ready.set_value();
      run();
    });
    started.wait();
  }

  Service main_;
  std::shared_ptr<StatsService> stats_ = std::make_shared<StatsService>(main_);
  std::shared_ptr<SpanProcessorService> processor_ = std::make_shared<SpanProcessorService>();
  std::shared_ptr<BufferPool> pool_;
  Service api_;
  std::shared_ptr<StreamService> streams_;
  std::shared_ptr<Sorn::Transport::PicoHttp::TcpServer> server_;
  std::unique_ptr<UdpServer> udp_;
  std::uint16_t port_ = 0;
  clockid_t clocks_[6] = {};
  std::vector<std::thread> threads_;
};

}  // namespace StreamTest
