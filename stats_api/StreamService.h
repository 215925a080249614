#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/core/common/LineLimiter.h"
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
// It owns the stream thread's loop: the stream thread runs Run. Threads:
// the operations run on the API thread; timers, sampling, deletion and span
// matching run on the stream thread (every timer is created, replaced and
// destroyed there); PostBatch runs on the span-processor thread.
// Lock order: the stream map lock or one controller lock (the deletion task
// takes the map lock inside its controller lock), then the queries lock,
// then a stream's, its sender's and its window's locks.
class StreamService : public Com::Morvex::Stats::Provider::StreamSvc::AsyncServiceInterface,
                      private Service,
                      public std::enable_shared_from_this<StreamService> {
 public:
  using Svc = Com::Morvex::Stats::Provider::StreamSvc;
  using ErrorPtr = QueriesService::ErrorPtr;
  using BatchPtr = std::shared_ptr<const jaegertracing::thrift::Batch>;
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

  Outcome<Sorn::Void> CreateEx(const std::string& query, const Svc::CreateSpec& spec);
  Outcome<std::shared_ptr<const Svc::Info>> GetEx(const std::string& query);
  Outcome<Sorn::Void> UpdateEx();
  // Null error: attached (the stream delivers through `result`).
  ErrorPtr AttachEx(const std::string& query, const Svc::AttachSpec& spec,
                    const std::shared_ptr<Svc::AttachResult>& result);
  Outcome<Sorn::Void> DeleteEx(const std::string& query);

  // The span processor's batch handler: hands the batch to the stream
  // thread and returns. `now` dates a drop for the rate of its warning.
  void PostBatch(const BatchPtr& batch) { PostBatch(batch, Clock::now()); }
  void PostBatch(const BatchPtr& batch, Clock::time_point now);
  // Batches dropped because the stream thread fell behind.
  std::uint64_t DroppedBatches() const { return droppedBatches_.load(); }

  // One stream's controller: its stream and its single timer (the timeout
  // while no client is attached, the sampling timer while one is).
  class StreamEx : public std::enable_shared_from_this<StreamEx> {
   public:
    StreamEx(StreamService& service, std::string queryId);
    ~StreamEx();

    // Any thread: each posts its work to the stream thread.
    // The timeout, unless a client is attached by then.
    void ScheduleTimeout();
    // Sampling, with a first sample at once, while a client is attached.
    void Execute();
    // Removes the stream; its client gets Canceled.
    void DeleteStream();
    // Takes the stream out of the map at once (it is no longer found, and
    // its query may have a new stream); false when it was out already.
    // Any thread; takes the map lock.
    bool Unlist();

    // The stream; null once deleted. Any thread.
    std::shared_ptr<Stream> GetStream();

   private:
    friend class StreamService;
    // Controller lock held: the stream exists and is still in the map.
    bool Live() const;
    // Stream thread, controller lock held.
    void ScheduleTimeoutLocked();
    void ScheduleSampleLocked();
    // Stream thread: the timer's sampling step.
    void Sample();

    StreamService& service_;
    const std::string queryId_;
    std::mutex mutex_;
    std::shared_ptr<Stream> stream_;  // mutex_; written on the stream thread only
    std::map<std::string, std::shared_ptr<StreamEx>>::iterator position_;  // map lock
    // Set once, under the map lock, when the stream leaves the map.
    std::atomic<bool> unlisted_{false};
    std::unique_ptr<Service::Timer> timer_;  // mutex_; stream thread only
  };

 private:
  // Under the map lock: the stream's controller, or NotFound.
  Outcome<std::shared_ptr<StreamEx>> FindStream(const std::string& query);
  // Stream thread: one batch through every stream's span selections.
  void RunBatch(const BatchPtr& batch);
  std::chrono::microseconds Delay(std::int64_t seconds) const { return second_ * seconds; }
  // A refusal's explanation at info, bounded: clients choose its text.
  void Explain(const std::string& text);

  const std::shared_ptr<QueriesService> queries_;
  const std::chrono::microseconds second_;

  std::mutex mapMutex_;
  std::map<std::string, std::shared_ptr<StreamEx>> streams_;  // mapMutex_
  // Out of streams_ with their teardown still queued; the destructor ends
  // them when the loop stopped first.
  std::map<StreamEx*, std::shared_ptr<StreamEx>> leaving_;  // mapMutex_
  std::atomic<std::size_t> streamCount_{0};

  std::atomic<std::int64_t> pendingBatches_{0};
  std::atomic<std::uint64_t> droppedBatches_{0};
  Sorn::Log::LineLimiter dropLines_{1, std::chrono::minutes(1)};

  Sorn::Log::LineLimiter explanations_{20, std::chrono::minutes(1)};
  Logger logger_{"StreamService"};
};
