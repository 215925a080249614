#pragma once

// The two halves of an export instance, each on its own thread (its own
// Service) with its own line client: the metrics sender (counters and
// histograms every tick, exemplars per batch, heart-beats) and the trace
// sender (span and span-log lines per batch). Their configuration is an
// immutable State published by a pointer swap and read once per
// batch, tick or heart-beat, so no lock is held while lines are written or
// sent and one buffer never mixes two configurations.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "collector/decode/SpanUtils.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/stats/Stats.h"
#include "farwind/ExportCounters.h"
#include "farwind/FarwindFilters.h"
#include "farwind/FarwindLines.h"
#include "farwind/detail/PendingBatches.h"
#include "sorn/core/common/SharedSnapshot.h"

inline constexpr std::uint16_t kFarwindMetricsPort = 2878;
inline constexpr std::uint16_t kFarwindTracePort = 30000;

// The pace of an export. The product always runs with the defaults; tests
// make them short.
struct FarwindTimings {
  std::chrono::microseconds tick = std::chrono::seconds(60);
  std::chrono::microseconds heartbeat = std::chrono::seconds(300);
  std::chrono::milliseconds socketDeadline = std::chrono::seconds(30);
};

// What both senders hold of a configuration.
template <typename Client>
struct FarwindSenderState {
  FarwindFilters filters;
  std::string hostname;
  FarwindLineContext context;
  // The only part that changes: used by the sender's thread alone.
  std::unique_ptr<Client> client;
};

// The common part: the thread's loop, the State and the waiting batches.
template <typename Client>
class FarwindSender : public Service {
 public:
  using State = FarwindSenderState<Client>;
  using BatchPtr = PendingBatches::BatchPtr;

  // Any thread (the span-processor thread).
  void PostBatch(BatchPtr batch) { pending_.Push(std::move(batch)); }

  // Any thread; also before the sender's thread has entered Run: the loop
  // stops at once or as soon as it starts, and nothing more is sent.
  void Shutdown() {
    stopped_.store(true);
    pending_.Close();
    Stop();
    // A Run that begins after the Stop above restarts the loop: this job
    // ends it again.
    Post([this] { Stop(); });
  }

  bool IsShutDown() const { return stopped_.load(); }
  std::size_t PendingBatchCount() const { return pending_.Size(); }
  std::uint64_t DroppedBatches() const { return pending_.DroppedBatches(); }

 protected:
  FarwindSender(const char* channel, std::chrono::milliseconds socketDeadline,
                ExportCounters& counters)
      : logger_(channel), socketDeadline_(socketDeadline), counters_(counters) {
    pending_.SetCounters(&counters_);
  }

  // Sends a buffer of lines and counts them.
  void Deliver(Client& client, std::string_view out) {
    if (out.empty()) return;
    const auto lines = static_cast<std::uint64_t>(std::count(out.begin(), out.end(), '\n'));
    switch (client.Send(out)) {
      case SendResult::kSent:
        counters_.linesSent.fetch_add(lines, std::memory_order_relaxed);
        break;
      case SendResult::kConnectFailed:
        counters_.connectFailures.fetch_add(1, std::memory_order_relaxed);
        counters_.linesDropped.fetch_add(lines, std::memory_order_relaxed);
        break;
      case SendResult::kWriteFailed:
        counters_.linesDropped.fetch_add(lines, std::memory_order_relaxed);
        break;
      case SendResult::kNothing:
        break;
    }
  }

  // The API thread: builds and publishes a new State with a new client.
  void Publish(std::int32_t firstKind, std::int32_t lastKind, const FarwindFilters& filters,
               const std::string& hostname, const std::string& source,
               const std::string& application, const std::string& cluster, const std::string& shard,
               std::uint16_t port) {
    auto state = std::make_shared<State>();
    for (std::int32_t kind = firstKind; kind <= lastKind; ++kind) {
      state->filters[kind] = filters[kind];
    }
    state->hostname = hostname;
    state->context = MakeLineContext(source, application, cluster, shard);
    state->client = std::make_unique<Client>(hostname, port, socketDeadline_);
    state_.store(std::shared_ptr<const State>(std::move(state)));
  }

  std::shared_ptr<const State> LoadState() const { return state_.load(); }

  Logger logger_;
  std::atomic<bool> stopped_{false};
  Sorn::SharedSnapshot<const State> state_;
  std::chrono::milliseconds socketDeadline_;
  ExportCounters& counters_;
  // Declared last: goes first, before anything its jobs use.
  PendingBatches pending_{*this, logger_,
                          [this](BatchPtr batch) { ProcessBatch(std::move(batch)); }};

 private:
  virtual void ProcessBatch(BatchPtr batch) = 0;
};

template <typename Client>
class FarwindMetricsService final : public FarwindSender<Client> {
  using Base = FarwindSender<Client>;

 public:
  using StatsSource = std::function<StatsSnapshot()>;
  using BatchPtr = typename Base::BatchPtr;
  // Bucket counts per service, operation and bucket, since the last tick.
  using HistogramStore =
      std::map<std::string, std::map<std::string, std::map<std::uint64_t, std::uint64_t>>>;

  // Outside input names the services and operations: the store is bounded
  // like the statistics engine's registry.
  static constexpr std::size_t kMaxServices = 65536;
  static constexpr std::size_t kMaxOperations = 65536;
  static constexpr std::size_t kMaxNameBytes = 256;

  FarwindMetricsService(StatsSource stats, const FarwindTimings& timings = {})
      : Base("FarwindMetricsService", timings.socketDeadline, MetricsExportCounters()),
        stats_(std::move(stats)),
        tick_(timings.tick),
        heartbeat_(timings.heartbeat) {}

  // The API thread. Kinds 0 to 4 of the filters; the texts are escaped here.
  void Configure(const FarwindFilters& filters, const std::string& hostname,
                 const std::string& source, const std::string& application,
                 const std::string& cluster, const std::string& shard) {
    this->Publish(kInvocationCount, kDurationExemplar, filters, hostname, source, application,
                  cluster, shard, kFarwindMetricsPort);
  }

  void ScheduleTick() {
    this->PostDelayed(tick_, [this] { Tick(); });
  }
  void ScheduleHeartbeat() {
    this->PostDelayed(heartbeat_, [this] { Heartbeat(); });
  }

 private:
  void ProcessBatch(BatchPtr batch) override {
    const auto state = this->LoadState();
    if (!state || this->stopped_.load()) return;
    const std::string& service = batch->process.serviceName;
    FarwindFilters selection;
    SelectFilters(selection, kDurationHistogram, state->filters, service);
    SelectFilters(selection, kDurationExemplar, state->filters, service);
    auto* operations = Remember(service);
    if (operations && !selection[kDurationHistogram].empty()) {
      for (const auto& span : batch->spans) {
        auto found = operations->find(span.operationName);
        if (found == operations->end()) {
          if (operationCount_ >= kMaxOperations || span.operationName.size() > kMaxNameBytes) {
            continue;
          }
          found = operations->emplace(span.operationName, Buckets{}).first;
          ++operationCount_;
        }
        ++found->second[HistogramBucket(span.duration)];
      }
    }
    if (selection[kDurationExemplar].empty()) return;
    std::string out;
    out.reserve(kLineBufferReserve);
    const std::string escaped = EscapeString(service);
    for (const auto& span : batch->spans) {
      if (MatchesOperation(selection, kDurationExemplar, span.operationName)) {
        WriteDurationExemplarLine(out, state->context, escaped, span);
      }
    }
    batch.reset();
    this->Deliver(*state->client, out);
  }

  using Buckets = std::map<std::uint64_t, std::uint64_t>;

  // The operations of a service, remembered from now on; null when the
  // store is full or the name too long.
  std::map<std::string, Buckets>* Remember(const std::string& service) {
    auto found = histograms_.find(service);
    if (found != histograms_.end()) return &found->second;
    if (histograms_.size() >= kMaxServices || service.size() > kMaxNameBytes) {
      return nullptr;
    }
    return &histograms_[service];
  }

  static std::int64_t EpochSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void Tick() {
    if (this->stopped_.load()) return;
    auto snapshot = std::make_shared<StatsSnapshot>(stats_());
    this->Post([this, snapshot] { WriteCounterLines(*snapshot); });
    this->Post([this] { WriteHistograms(); });
    ScheduleTick();
  }

  void WriteCounterLines(const StatsSnapshot& snapshot) {
    const auto state = this->LoadState();
    if (!state || this->stopped_.load()) return;
    const std::string timestamp = std::to_string(EpochSeconds());
    std::string out;
    out.reserve(kLineBufferReserve);
    FarwindFilters selection;
    for (const auto& [service, operations] : snapshot) {
      SelectFilters(selection, kInvocationCount, state->filters, service);
      SelectFilters(selection, kErrorCount, state->filters, service);
      SelectFilters(selection, kTotalTimeCount, state->filters, service);
      if (selection[kInvocationCount].empty() && selection[kErrorCount].empty() &&
          selection[kTotalTimeCount].empty()) {
        continue;
      }
      const std::string escapedService = EscapeString(service);
      for (const auto& [operation, stats] : operations) {
        const std::string escaped = EscapeString(operation);
        if (MatchesOperation(selection, kInvocationCount, operation)) {
          WriteDerivedMetricLine(out, state->context, escapedService, escaped,
                                 static_cast<std::int64_t>(stats.invocations), "invocation.count",
                                 timestamp);
        }
        if (MatchesOperation(selection, kErrorCount, operation)) {
          WriteDerivedMetricLine(out, state->context, escapedService, escaped,
                                 static_cast<std::int64_t>(stats.errors), "error.count", timestamp);
        }
        if (MatchesOperation(selection, kTotalTimeCount, operation)) {
          WriteDerivedMetricLine(out, state->context, escapedService, escaped,
                                 static_cast<std::int64_t>(stats.timeMs), "total_time.millis.count",
                                 timestamp);
        }
      }
    }
    this->Deliver(*state->client, out);
  }

  void WriteHistograms() {
    const auto state = this->LoadState();
    if (!state || this->stopped_.load()) return;
    const std::int64_t timestamp = EpochSeconds();
    std::string out;
    out.reserve(kLineBufferReserve);
    FarwindFilters selection;
    for (auto& [service, operations] : histograms_) {
      SelectFilters(selection, kDurationHistogram, state->filters, service);
      if (!selection[kDurationHistogram].empty()) {
        const std::string escapedService = EscapeString(service);
        for (const auto& [operation, buckets] : operations) {
          if (!buckets.empty() && MatchesOperation(selection, kDurationHistogram, operation)) {
            WriteHistogramLine(out, state->context, timestamp, escapedService,
                               EscapeString(operation), buckets);
          }
        }
      }
      // Written or not, the counts of this minute are done with; dropping
      // the operations keeps the store to what one tick brings.
      operationCount_ -= operations.size();
      operations.clear();
    }
    this->Deliver(*state->client, out);
  }

  void Heartbeat() {
    if (this->stopped_.load()) return;
    const auto state = this->LoadState();
    if (state) {
      const std::int64_t timestamp = EpochSeconds();
      std::string out;
      out.reserve(kLineBufferReserve);
      for (const auto& entry : histograms_) {
        const std::string& service = entry.first;
        bool selected = false;
        for (const auto& filters : state->filters.byKind) {
          for (const auto& filter : filters) {
            selected = selected || filter->service.empty() || filter->service == service;
          }
        }
        if (selected) WriteHeartbeatLines(out, state->context, timestamp, EscapeString(service));
      }
      this->Deliver(*state->client, out);
    }
    ScheduleHeartbeat();
  }

  StatsSource stats_;
  HistogramStore histograms_;
  std::size_t operationCount_ = 0;
  std::chrono::microseconds tick_;
  std::chrono::microseconds heartbeat_;
};

template <typename Client>
class FarwindTraceService final : public FarwindSender<Client> {
  using Base = FarwindSender<Client>;

 public:
  using BatchPtr = typename Base::BatchPtr;

  explicit FarwindTraceService(const FarwindTimings& timings = {})
      : Base("FarwindTraceService", timings.socketDeadline, TraceExportCounters()) {}

  // The API thread. The span filters; the texts are escaped here.
  void Configure(const FarwindFilters& filters, const std::string& hostname,
                 const std::string& source, const std::string& application,
                 const std::string& cluster, const std::string& shard) {
    this->Publish(kSpanLine, kSpanLine, filters, hostname, source, application, cluster, shard,
                  kFarwindTracePort);
  }

 private:
  void ProcessBatch(BatchPtr batch) override {
    const auto state = this->LoadState();
    if (!state || this->stopped_.load()) return;
    FarwindFilters selection;
    SelectFilters(selection, kSpanLine, state->filters, batch->process.serviceName);
    if (selection[kSpanLine].empty()) return;
    const bool withWorkflows = HasWorkflows(selection);
    const std::string service = EscapeString(batch->process.serviceName);
    std::string out;
    out.reserve(kLineBufferReserve);
    for (const auto& span : batch->spans) {
      if (SelectsSpan(selection, withWorkflows, span)) {
        WriteSpanLine(out, state->context, service, span);
      }
    }
    batch.reset();
    this->Deliver(*state->client, out);
  }
};
