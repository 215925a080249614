#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/stats/SpanSelection.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/core/common/SharedSnapshot.h"
#include "stats_api/QueriesService.h"
#include "stats_api/detail/SornStream.h"
#include "stats_types/StreamSvc.h"

namespace jaegertracing::thrift {
class Batch;
}

// The stream service ("com.morvex.stats.provider.stream"): at most one
// sampling stream per query. While a client is attached, the stream executes
// its query every interval and delivers the results; every decoded batch is
// matched against the query's span selections whether or not a client is
// attached. A stream without a client is removed after its timeout.
//
// It owns the stream thread's loop: the stream thread runs Run, and the
// streams are its own. Threads: the operations run on the API thread and
// decide there against the registry of streams (which query has one, with
// what settings, and which client may attach), the one piece of state both
// threads share, under its lock; what they do to a stream they post to the
// stream thread. Timers, sampling, attaching, delivery, deletion and span
// matching run on the stream thread (every timer is created, replaced and
// destroyed there), which never waits: not on the API thread, and not on a
// client, whose transport takes each result over to its own loop.
// PostBatches and Selection run on the span-processor thread: the streams'
// span selections are published for it (Selection) whenever a stream comes
// or goes, so that it copies only the spans some stream selects.
class StreamService : public Com::Morvex::Stats::Provider::StreamSvc::AsyncServiceInterface,
                      private Service,
                      public std::enable_shared_from_this<StreamService> {
 public:
  using Svc = Com::Morvex::Stats::Provider::StreamSvc;
  using ErrorPtr = QueriesService::ErrorPtr;
  using BatchPtr = std::shared_ptr<const jaegertracing::thrift::Batch>;
  using SelectionPtr = std::shared_ptr<const SpanSelection>;
  using Clock = Sorn::Log::LineLimiter::Clock;
  class StreamEx;
  using Stream = SornStream<StreamEx>;

  template <typename T>
  using Outcome = QueriesService::Outcome<T>;

  static constexpr std::int64_t kMaxTimeout = 600;  // seconds
  static constexpr std::int64_t kMaxBuffer = 20;    // samples
  // The largest interval whose delay in microseconds, and that of the
  // default timeout (3 x interval), fit in a signed 64-bit number.
  static constexpr std::int64_t kMaxInterval =
      std::numeric_limits<std::int64_t>::max() / 3 / 1'000'000;
  // Batches queued toward the stream thread; beyond it whole batches are
  // dropped, so a stream thread that falls behind cannot grow memory.
  static constexpr std::int64_t kMaxPendingBatches = 256;

  // Made with make_shared. `second` is how long one second of an interval
  // or timeout lasts on this loop's timers: the product's is the real
  // second, tests shorten it (at most one second).
  explicit StreamService(std::shared_ptr<QueriesService> queries,
                         std::chrono::microseconds second = std::chrono::seconds(1));
  ~StreamService() override;

  // The stream thread runs the loop; Stop from any thread.
  using Service::Run;
  using Service::Stop;

  // The interface, on the API thread.
  void Create(const std::string& query, const std::shared_ptr<const Svc::CreateSpec>& spec,
              const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::CreateMethod::Result>& result) override;
  void Get(const std::string& query, const Sorn::Core::AsyncActivationPtr& activation,
           const Sorn::AsyncResult<Svc::GetMethod::Result>& result) override;
  void Update(const std::string& query, const std::shared_ptr<const Svc::UpdateSpec>& spec,
              const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::UpdateMethod::Result>& result) override;
  void Attach(const std::string& query, const std::shared_ptr<const Svc::AttachSpec>& spec,
              const Sorn::Core::AsyncActivationPtr& activation,
              const std::shared_ptr<Svc::AttachResult>& result) override;
  void Delete(const std::string& query, const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::DeleteMethod::Result>& result) override;

  Outcome<Sorn::Void> CreateEx(const std::string& query, const Svc::CreateSpec& spec)
      EXCLUDES(registryMutex_);
  Outcome<std::shared_ptr<const Svc::Info>> GetEx(const std::string& query)
      EXCLUDES(registryMutex_);
  Outcome<Sorn::Void> UpdateEx();
  // Null error: attached (the stream delivers through `result`, from the
  // stream thread; Canceled when the stream goes first).
  ErrorPtr AttachEx(const std::string& query, const Svc::AttachSpec& spec,
                    const std::shared_ptr<Svc::AttachResult>& result) EXCLUDES(registryMutex_);
  Outcome<Sorn::Void> DeleteEx(const std::string& query) EXCLUDES(registryMutex_);

  // The span processor's handler: hands a run of batches to the stream
  // thread in one go and returns. Made under `selection` (null: whole
  // batches), they reach only the streams it covers. `now` dates a drop for
  // the rate of its warning.
  void PostBatches(const std::vector<BatchPtr>& batches, const SelectionPtr& selection,
                   Clock::time_point now);
  void PostBatches(const std::vector<BatchPtr>& batches, const SelectionPtr& selection) {
    PostBatches(batches, selection, Clock::now());
  }
  // One whole batch, for every stream.
  void PostBatch(const BatchPtr& batch) { PostBatch(batch, Clock::now()); }
  void PostBatch(const BatchPtr& batch, Clock::time_point now);
  // Any thread: whether any stream exists, so that batches are worth making.
  bool HasStreams() const { return streamCount_.load() != 0; }
  // Any thread: the span selections of every listed stream, null while
  // there is none.
  SelectionPtr Selection() const { return selection_.load(); }
  // Batches dropped because the stream thread fell behind.
  std::uint64_t DroppedBatches() const { return droppedBatches_.load(); }

  // One stream's controller: its stream and its single timer (the timeout
  // while no client is attached, the sampling timer while one is). Its state
  // is the stream thread's.
  class StreamEx : public std::enable_shared_from_this<StreamEx> {
   public:
    StreamEx(StreamService& service, std::string queryId, std::uint64_t serial);
    ~StreamEx();

    // Any thread: each posts its work to the stream thread.
    // The timeout, unless a client is attached by then.
    void ScheduleTimeout();
    // Removes the stream; its client gets Canceled.
    void DeleteStream();
    // Runs job on the stream thread; a job that comes after the service
    // went is let go.
    void Post(std::function<void()> job);

    // Any thread: takes the stream out of the registry at once (it is no
    // longer found, and its query may have a new stream); false when it was
    // out already.
    bool Unlist() EXCLUDES(service_.registryMutex_);

   private:
    friend class StreamService;
    // From here the stream thread has it, and its timeout runs.
    void Start();
    // The stream exists and is still listed.
    bool Live() const;
    void ScheduleTimeoutNow();
    void ScheduleSampleNow();
    // The timer's sampling step.
    void Sample();
    // A client takes over: the first sample at once, then every interval.
    void Attach(const std::string& clientId, std::optional<std::int64_t> from,
                std::shared_ptr<Svc::AttachResult> client);
    // The stream goes: its timer, its client (Canceled) and its window.
    void End();

    StreamService& service_;
    const std::weak_ptr<StreamService> weakService_;
    const std::string queryId_;
    // The stream among the owners of span selections.
    const std::uint64_t serial_;
    std::shared_ptr<Stream> stream_;  // null once deleted
    // Set once, under the registry lock, when the stream leaves the registry;
    // read by the stream thread without it.
    std::atomic<bool> unlisted_{false};
    std::unique_ptr<Service::Timer> timer_;
  };

 private:
  // A stream as the operations see it.
  struct Listed {
    std::shared_ptr<StreamEx> controller;
    std::shared_ptr<const Svc::Info> info;
    // The client that attached first: only it may attach again.
    std::string client;
    // Its query's span selections, and the flag of the query's removal.
    std::vector<SpanSelection::Filter> filters;
    std::shared_ptr<const std::atomic<bool>> removed;
  };

  // The stream's registry entry; null when there is none.
  Listed* FindStream(const std::string& query) REQUIRES(registryMutex_);
  // NotFound, with its info line.
  Sorn::Failure NoStream(const std::string& query);
  // Stream thread: one batch through the span selections of every stream
  // `selection` covers (null: every stream).
  void RunBatch(const BatchPtr& batch, const SpanSelection* selection);
  // Publishes the listed streams' selections; after every change of streams_.
  void PublishSelection() REQUIRES(registryMutex_);
  // Whether one more batch may queue toward the stream thread; a refused one
  // is counted and warned about.
  bool AdmitBatch(Clock::time_point now);
  std::chrono::microseconds Delay(std::int64_t seconds) const { return second_ * seconds; }
  // A refusal's explanation at info, bounded: clients choose its text.
  void Explain(const std::string& text);
  void TellDeleted(const std::string& query);

  const std::shared_ptr<QueriesService> queries_;
  const std::chrono::microseconds second_;

  Sorn::Mutex registryMutex_;
  std::map<std::string, Listed> streams_ GUARDED_BY(registryMutex_);
  std::atomic<std::size_t> streamCount_{0};
  std::atomic<std::uint64_t> nextSerial_{0};
  // Replaced under registryMutex_, so that the last one published is the
  // registry's latest.
  Sorn::SharedSnapshot<const SpanSelection> selection_;
  // Stream thread: every stream from its start to its end, listed or not, in
  // query order (a query's old stream may still end while its new one runs).
  std::map<std::pair<std::string, StreamEx*>, std::shared_ptr<StreamEx>> running_;

  std::atomic<std::int64_t> pendingBatches_{0};
  std::atomic<std::uint64_t> droppedBatches_{0};
  Sorn::Log::LineLimiter dropLines_{1, std::chrono::minutes(1)};

  Sorn::Log::LineLimiter explanations_{20, std::chrono::minutes(1)};
  // Deletions by their own limit, 20 a minute of the service's seconds:
  // their count is not one of refusals.
  Sorn::Log::LineLimiter deletions_;
  Logger logger_{"StreamService"};
};
