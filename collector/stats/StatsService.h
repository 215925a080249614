#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "collector/runtime/Inbox.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/stats/CounterInstance.h"
#include "collector/stats/ResourceIdRegistry.h"
#include "collector/stats/SpanTally.h"
#include "collector/stats/Stats.h"
#include "sorn/core/common/Mutex.h"
#include "stats_types/Types.h"

namespace jaegertracing::thrift {
class Batch;
}  // namespace jaegertracing::thrift

// The statistics store: cumulative invocations, errors and time in
// milliseconds for every (service, operation) pair ever seen, the registry of
// those pairs, and the statistics queries that read them (with per-read
// duration histograms).
//
// Threads: ProcessBatch runs on the statistics thread (its own loop);
// UpdateQueries runs on the main loop handed to the constructor, where
// ProcessBatch posts it; every other method may be called from any thread.
// Lock order: a query's mutex, then servicesMutex_, then the registry's.
// queriesMutex_ and samplesMutex_ are never held together with another.
class StatsService : public Service, public std::enable_shared_from_this<StatsService> {
  struct Query;

 public:
  using QueryHandle = const Query*;
  using SnapshotList = std::list<std::shared_ptr<const Com::Morvex::Stats::Provider::Snapshot>>;

  // One span's duration handed to the queries: pair index and microseconds.
  struct DurationSample {
    std::uint32_t index;
    std::int64_t durationUs;
  };

  // Batches waiting for the statistics thread, weighed as spans + 1 each.
  // A decoded batch no longer holds a pool buffer, so nothing upstream bounds
  // this queue; past the bound a batch is left uncounted (and logged).
  static constexpr std::size_t kMaxQueuedWeight = std::size_t{1} << 18;

  // Pairs kept by default: bounds the store's memory (see "Bounds under
  // load" in docs/operating.md for the measured figure) while leaving room
  // far beyond any real deployment.
  static constexpr std::uint64_t kDefaultMaxPairs = 65536;
  static constexpr std::size_t kMaxNameBytes = SpanTally::kMaxNameBytes;

  // One service's runaway names (an id in a span name) must not take the
  // room of every other service: a service has at most this many pairs of
  // its own by default.
  static constexpr std::uint64_t kDefaultMaxOperationsPerService = 2048;
  // Spans that get no pair of their own are still counted, in an overflow
  // pair: their service's (service, kOtherOperations) when a bound was
  // reached for them (the service's operations, the registry's room for
  // pairs of their own) or their operation name is too long; and
  // (kOtherServices, kOtherOperations) when even the service's overflow pair
  // finds no room or the service name is too long. No span can have a pair
  // of its own under these names: spans that carry them count in the
  // overflow pairs too.
  static constexpr std::string_view kOtherOperations = "(other operations)";
  static constexpr std::string_view kOtherServices = "(other services)";
  // The registry's room kept for overflow pairs: pairs of their own take at
  // most maxPairs - OverflowRoom(maxPairs), so services that come after
  // others filled the registry keep being counted under their own names in
  // an overflow pair of their own; the last pair is kept for
  // kOtherServices.
  static constexpr std::uint64_t OverflowRoom(std::uint64_t maxPairs) {
    return std::max<std::uint64_t>(2, maxPairs / 16);
  }

  // Made with make_shared: its jobs on the main loop keep it alive. `mainLoop` runs
  // the query updates and must outlive the store.
  // `maxPairs` bounds the registry (never above ResourceIdRegistry::kCapacity;
  // at least 2, for the overflow pairs).
  explicit StatsService(Service& mainLoop, std::uint64_t maxPairs = kDefaultMaxPairs,
                        std::size_t maxQueuedWeight = kMaxQueuedWeight,
                        std::uint64_t maxOperationsPerService = kDefaultMaxOperationsPerService);

  // Any thread: counts the batch later on the statistics thread. False when
  // the queue is full and the batch will not be counted.
  bool PostBatch(const std::shared_ptr<const jaegertracing::thrift::Batch>& batch);
  // Any thread: PostBatch of each batch in order, the statistics thread woken at most
  // once for all of them. Posted batches are counted within kGather.delay.
  void PostBatches(const std::vector<std::shared_ptr<const jaegertracing::thrift::Batch>>& batches);
  // Any thread: the same for batches already packed as tallies (what the
  // span processor hands on); returns how many batches were admitted.
  std::size_t PostTallies(const SpanTally::Run& run);
  // Any thread: stops the statistics thread once every batch posted before the
  // call has been counted.
  void StopAfterQueued();
  // Statistics thread only.
  void ProcessBatch(const std::shared_ptr<const jaegertracing::thrift::Batch>& batch);
  // Any thread.
  StatsSnapshot GetStats() const;

  // Any thread. Registers a query over copies of the instances.
  QueryHandle CreateQuery(const std::vector<CounterInstance>& instances);
  // Any thread. One snapshot per selected pair in ascending pair order;
  // empty for an unknown handle. Empties the query's duration histograms.
  SnapshotList ExecuteQuery(QueryHandle handle);
  // Any thread. The same reading of the pairs first .. first + pairs - 1
  // only, appended to out (an answer made page by page reads each page when
  // it is written). Returns the pair after the last one looked at: the
  // query's matched pairs once every one was read, 0 for an unknown handle.
  std::uint64_t ReadQuery(QueryHandle handle, std::uint64_t first, std::uint64_t pairs,
                          SnapshotList& out);
  // One pair's part of that reading, as ReadQuery makes its snapshot of it:
  // the counting instances with their counts, then the instances that read
  // the durations histogram (none when it is empty). Valid during the visit.
  struct QueryPairReading {
    const ResourceIdRegistry::Entry* pair = nullptr;
    std::vector<std::pair<const CounterInstance*, std::uint64_t>> counters;
    std::vector<const CounterInstance*> durations;
    const std::map<std::int64_t, std::uint64_t>* histogram = nullptr;
  };
  // Any thread. The same reading handed to `visit` pair by pair (a pair
  // without a snapshot is not visited), for a reader that writes it out at
  // once; `visit` runs under the query's lock and must not call the store.
  template <typename Visit>
  std::uint64_t VisitQuery(QueryHandle handle, std::uint64_t first, std::uint64_t pairs,
                           Visit&& visit) {
    QueryPairReading reading;
    return VisitQueryWith(
        handle, first, pairs, reading,
        [](void* context, const QueryPairReading& pair) {
          (*static_cast<std::remove_reference_t<Visit>*>(context))(pair);
        },
        &visit);
  }
  // Any thread. False when no query has that handle.
  bool DeleteQuery(QueryHandle handle);
  // Main Service only (posted by ProcessBatch): matches pairs added since
  // the last update into every query and adds one batch's samples.
  void UpdateQueries(std::vector<DurationSample> samples);

  const ResourceIdRegistry& GetRegistry() const { return registry_; }

  // The duration histogram each pair keeps beside its counters, for
  // /metrics: upper bounds in microseconds. The spans' own microseconds
  // count here (a negative duration as 0), not the whole milliseconds of
  // the engine's time counter, so that fast spans are told apart.
  static constexpr std::array<std::int64_t, 15> kDurationBucketsUs = {
      100,     250,     500,     1'000,     5'000,     10'000,    25'000,    50'000,
      100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000};
  // Spans per bucket, not summed up: a span counts in the first bucket whose
  // bound holds it, or in none when it is longer than the last; and the sum
  // of the spans' microseconds. Two cache lines a pair (8 MiB at 65,536).
  struct alignas(64) DurationHistogram {
    std::uint64_t sumUs = 0;
    std::array<std::uint64_t, kDurationBucketsUs.size()> buckets{};
  };

  // One pair's counters as ReadPairs copies them.
  struct PairReading {
    std::uint32_t index = 0;
    Stats stats;
    DurationHistogram durations;
  };
  // Any thread: the counters of the pairs first, first + 1, ... (registry
  // order), at most out.size() of them and only pairs below the registry's
  // size. Takes the store's lock once, for the copy only. Returns how many.
  std::size_t ReadPairs(std::uint64_t first, std::span<PairReading> out) const;
  // Any thread: visit(index, stats, durations) for the pairs first,
  // first + 1, ... (registry order), at most count of them and only pairs
  // below the registry's size, with nothing copied: for a reader that sums
  // the counters. Takes the store's lock once, for the whole visit, so visit
  // must be short and must not call the store. Returns how many.
  template <typename Visit>
  std::size_t VisitPairs(std::uint64_t first, std::size_t count, Visit&& visit) const {
    Sorn::MutexLock lock(servicesMutex_);
    const std::uint64_t size = counters_.size();
    std::size_t n = 0;
    for (std::uint64_t i = first; i < size && n < count; ++i, ++n) {
      visit(static_cast<std::uint32_t>(i), counters_[i], histograms_[i]);
    }
    return n;
  }

  // Any thread: spans counted nowhere (the registry had no room even for
  // kOtherServices: only when it holds fewer than 2 pairs); spans counted in
  // an overflow pair instead of a pair of their own; batches not counted
  // because the queue was full.
  std::uint64_t GetRefusedSpans() const { return refusedSpans_.load(std::memory_order_relaxed); }
  std::uint64_t GetOverflowSpans() const { return overflowSpans_.load(std::memory_order_relaxed); }
  std::uint64_t GetMaxOperationsPerService() const { return maxOperationsPerService_; }
  std::uint64_t GetUncountedBatches() const {
    return uncountedTotal_.load(std::memory_order_relaxed);
  }
  // Any thread: the last time the statistics thread took a turn (it does so at
  // least every kBeatInterval while it runs); nothing before Run.
  static constexpr std::chrono::seconds kBeatInterval{1};
  std::optional<std::chrono::steady_clock::time_point> GetLastBeat() const;
  // Any thread: live statistics queries.
  std::size_t GetQueryCount() const;

  // The store's families on /metrics, read from the registry and the
  // getters above.
#define PYLO_STATS_METRICS(FAMILY, SAMPLE)                                                         \
  FAMILY("pylo_stats_pairs", kGauge, "", "(service, operation) pairs in the statistics registry.") \
  FAMILY("pylo_stats_pairs_max", kGauge, "", "The bound of the statistics registry.", "65,536")    \
  FAMILY("pylo_stats_refused_spans_total", kCounter, "",                                           \
         "Spans not counted at all: the registry had no room even for its overflow pairs.",        \
         "stays 0, as the registry always keeps room for the overflow pairs")                      \
  FAMILY("pylo_stats_overflow_spans_total", kCounter, "",                                          \
         "Spans counted in their service's overflow pair (operation \"(other operations)\") "      \
         "or in that of all other services, not in a pair of their own.",                          \
         "see \"Bounds under load\" in docs/operating.md")                                         \
  FAMILY("pylo_stats_operations_per_service_max", kGauge, "",                                      \
         "The bound of the pairs of their own per service.", "\"/stats/maxOperationsPerService\"") \
  FAMILY("pylo_stats_uncounted_batches_total", kCounter, "",                                       \
         "Batches not counted because the statistics queue was full.")                             \
  FAMILY("pylo_stats_queries", kGauge, "", "Live statistics queries, those of streams included.")
  // The per (service, operation) families, written last, a slice of pairs
  // at a time (ReadPairs), in this order.
#define PYLO_STATS_PAIR_METRICS(FAMILY, SAMPLE)                                               \
  FAMILY("pylo_spans_total", kCounter, "service,operation",                                   \
         "Spans counted per service and operation.",                                          \
         "at most \"/admin/maxOperationSeries\" series, the rest summed (see "                \
         "docs/admin-port.md)")                                                               \
  FAMILY("pylo_span_errors_total", kCounter, "service,operation",                             \
         "Spans whose error tag is true, per service and operation.")                         \
  FAMILY("pylo_span_duration_seconds", kHistogram, "service,operation",                       \
         "Span durations per service and operation, from the spans' own microseconds.",       \
         "buckets from 0.0001 to 10 seconds and +Inf (a negative duration counts as 0); the " \
         "sum is exact to the microsecond. The statistics API's time counter and histograms " \
         "keep whole milliseconds, at least one per span")

 private:
  std::uint64_t VisitQueryWith(QueryHandle handle, std::uint64_t first, std::uint64_t pairs,
                               QueryPairReading& reading,
                               void (*visit)(void*, const QueryPairReading&), void* context);
  // The index the spans are counted through, one hash lookup per span. Its
  // keys view names_, not the registry's resource ids: a lookup compares the
  // name it finds, and names packed side by side stay in the cache where
  // one string per resource id object, each in its own allocation, did not.
  using OperationIndex = absl::flat_hash_map<std::string_view, std::uint32_t>;
  using PairIndex = absl::flat_hash_map<std::string_view, OperationIndex>;
  // The same pairs in name order, for GetStats.
  using ServiceMap = std::map<std::string_view, std::map<std::string_view, std::uint32_t>>;

  // The index of a pair, added (with its service) when new. The service is
  // end() when not known yet. nullopt when a new pair no longer fits in the
  // registry.
  std::optional<std::uint32_t> PairOf(PairIndex::iterator& service, std::string_view serviceName,
                                      std::string_view operation) REQUIRES(servicesMutex_);
  // The overflow pair a span of the service counts in when it gets no pair
  // of its own (see kOtherOperations); nullopt only when the registry is too
  // small to hold even kOtherServices.
  std::optional<std::uint32_t> OverflowOf(PairIndex::iterator& service,
                                          std::string_view serviceName) REQUIRES(servicesMutex_);
  // Statistics thread: one warning line per service whose spans overflowed, at
  // most once a kOverflowReportInterval per service with the count since
  // its last line, and at most kOverflowLinesPerInterval lines in all
  // (the count of the others is kept for their next line).
  void ReportOverflow(std::string_view service, std::uint64_t spans);
  static constexpr std::chrono::minutes kOverflowReportInterval{1};
  static constexpr int kOverflowLinesPerInterval = 10;
  // Counts one span of a pair.
  void Tick(std::uint32_t index, std::int64_t durationUs, bool isError,
            std::vector<DurationSample>& samples) REQUIRES(servicesMutex_);
  // One span of a tally while its batch is counted.
  struct TallySpan {
    static constexpr std::uint32_t kUnknown = ~std::uint32_t{0};
    std::string_view operation;
    std::int64_t durationUs = 0;
    bool isError = false;
    std::uint32_t index = kUnknown;  // the pair, when already known
  };
  // Statistics thread: counts the tally (SpanTally's) at `at` and moves past it.
  void CountTally(const char*& at);
  std::vector<std::shared_ptr<Query>> CopyQueries() const;
  // Statistics thread: hands a batch's samples to the main loop.
  void QueueSamples(std::vector<DurationSample> samples);
  // Statistics thread: one line for the batches the full queue left uncounted.
  void ReportUncounted();

  Service& mainLoop_;
  const std::size_t maxQueuedWeight_;
  std::atomic<std::size_t> queuedWeight_{0};
  std::atomic<std::uint64_t> uncountedBatches_{0};
  std::atomic<std::uint64_t> uncountedTotal_{0};
  std::atomic<std::uint64_t> refusedSpans_{0};   // written by the statistics thread alone
  std::atomic<std::uint64_t> overflowSpans_{0};  // written by the statistics thread alone
  const std::uint64_t maxOperationsPerService_;
  // Overflow warnings, statistics thread only: per service (its name as kept in
  // names_, so bounded with the registry) the spans since its last line and
  // when that was; and the lines of the current interval.
  struct OverflowReport {
    std::chrono::steady_clock::time_point last{};
    std::uint64_t pending = 0;
  };
  absl::flat_hash_map<std::string_view, OverflowReport> overflowReports_;
  std::chrono::steady_clock::time_point overflowWindow_{};
  int overflowLines_ = 0;
  // Batch being counted: its service's spans that went to an overflow pair.
  std::uint64_t batchOverflow_ = 0;
  std::string_view batchOverflowService_;
  // steady_clock ticks of the last beat; 0: none yet.
  std::atomic<std::chrono::steady_clock::rep> lastBeat_{0};
  // Statistics thread: notes the beat and arms the next.
  void Beat();
  std::chrono::steady_clock::time_point lastUncountedReport_{};  // statistics thread

  // Copies of the counted names that never move, added to while
  // servicesMutex_ is held; bounded with the registry (names of at most
  // kMaxNameBytes, a service only with its first pair).
  class NameArena {
   public:
    std::string_view Keep(std::string_view name);

   private:
    static constexpr std::size_t kChunkBytes = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
  };

  mutable Sorn::Mutex servicesMutex_;
  NameArena names_ GUARDED_BY(servicesMutex_);
  PairIndex pairs_ GUARDED_BY(servicesMutex_);
  ServiceMap services_ GUARDED_BY(servicesMutex_);
  std::vector<Stats> counters_ GUARDED_BY(servicesMutex_);
  std::vector<DurationHistogram> histograms_ GUARDED_BY(servicesMutex_);  // parallel to counters_
  bool registryFull_ GUARDED_BY(servicesMutex_) = false;  // no room for pairs of their own
  bool registryFullReported_ GUARDED_BY(servicesMutex_) = false;
  bool longNameReported_ GUARDED_BY(servicesMutex_) = false;

  mutable Sorn::Mutex queriesMutex_;
  std::vector<std::shared_ptr<Query>> queries_ GUARDED_BY(queriesMutex_);

  // Samples on their way to the main loop. At most one update job is queued
  // there at a time and it takes every sample gathered until it runs, so the
  // main loop's queue does not grow with the batch rate.
  // A main loop that stalls for long loses samples past a bound instead of
  // growing without one.
  static constexpr std::size_t kMaxPendingSamples = std::size_t{1} << 20;
  Sorn::Mutex samplesMutex_;
  std::vector<DurationSample> pendingSamples_ GUARDED_BY(samplesMutex_);
  std::uint64_t droppedSamples_ GUARDED_BY(samplesMutex_) = 0;
  bool updateQueued_ GUARDED_BY(samplesMutex_) = false;

  ResourceIdRegistry registry_;
  Logger logger_{"StatsService"};
  std::vector<DurationSample> samples_;  // statistics thread: one batch's samples

  SpanTally::Run tally_;               // statistics thread: ProcessBatch's own tally
  std::vector<TallySpan> tallySpans_;  // statistics thread: the batch being counted

  // Any thread: false (and counted) when the batch does not fit in the queue.
  bool Admit(std::size_t spans);
  // Any thread: the tallies of the admitted batches, in order, with at most
  // one wake-up of the store; returns how many were admitted.
  std::size_t PostRun(std::span<const std::shared_ptr<const jaegertracing::thrift::Batch>> batches);

  // Tallies of batches (SpanTally) on their way from the span processor,
  // bounded by maxQueuedWeight_; declared last, so it goes before anything
  // its consumer uses.
  void CountAll(std::vector<char>& tallies);
  // Woken per decoding run, the statistics thread spent about a third of its
  // time waking up: tallies gather for ten milliseconds, or until some
  // 64 KiB of them wait (about 150 batches). At 2 ms, waking still cost a
  // fifth of the thread's time. Counts are read at intervals of seconds.
  static constexpr Inbox<char>::Gather kGather{std::chrono::milliseconds(10), 64 * 1024};
  Inbox<char> tallies_{*this, [this](std::vector<char>& tallies) { CountAll(tallies); }, kGather};
};
