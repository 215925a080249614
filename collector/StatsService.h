#pragma once

#include <cstdint>
#include <forward_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/CounterInstance.h"
#include "collector/Logger.h"
#include "collector/ResourceIdRegistry.h"
#include "collector/Service.h"
#include "collector/Stats.h"
#include "stats_api/Snapshot.h"

namespace jaegertracing::thrift {
class Batch;
class Span;
}  // namespace jaegertracing::thrift

// A span is an error when the first of its tags keyed "error" holds the
// boolean true; a later "error" tag, or one without a boolean, does not count.
bool IsErrorSpan(const jaegertracing::thrift::Span& span);

// The statistics store: cumulative invocations, errors and time in
// milliseconds for every (service, operation) pair ever seen, the registry of
// those pairs, and the statistics queries that read them (with per-read
// duration histograms).
//
// Threads: ProcessBatch runs on the store's own loop (the statistics thread);
// UpdateQueries runs on the main Service, where ProcessBatch posts it; every
// other method may be called from any thread.
// Lock order: a query's mutex, then servicesMutex_, then the registry's.
// queriesMutex_ is never held together with another of them.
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

  // Pairs kept by default: bounds the store's memory (see the README for the
  // measured figure) while leaving room far beyond any real deployment.
  static constexpr std::uint64_t kDefaultMaxPairs = 65536;
  // Longer service or operation names are not counted: with the pair bound,
  // they bound the bytes the names take.
  static constexpr std::size_t kMaxNameBytes = 256;

  // Made with make_shared: posted jobs keep the store alive.
  // `maxPairs` bounds the registry (never above ResourceIdRegistry::kCapacity).
  explicit StatsService(std::uint64_t maxPairs = kDefaultMaxPairs);

  // Any thread: counts the batch later on the store's own loop.
  void PostBatch(const std::shared_ptr<const jaegertracing::thrift::Batch>& batch);
  // Store's loop only.
  void ProcessBatch(const std::shared_ptr<const jaegertracing::thrift::Batch>& batch);
  // Any thread.
  StatsSnapshot GetStats() const;

  // Any thread. Registers a query over copies of the instances.
  QueryHandle CreateQuery(const std::vector<CounterInstance>& instances);
  // Any thread. One snapshot per selected pair in ascending pair order;
  // empty for an unknown handle. Empties the query's duration histograms.
  SnapshotList ExecuteQuery(QueryHandle handle);
  // Any thread. False when no query has that handle.
  bool DeleteQuery(QueryHandle handle);
  // Main Service only (posted by ProcessBatch): matches pairs added since
  // the last update into every query and adds one batch's samples.
  void UpdateQueries(std::vector<DurationSample> samples);

  const ResourceIdRegistry& GetRegistry() const { return registry_; }

 private:
  using ServiceMap = std::map<std::string, std::map<std::string, std::uint32_t>>;

  // Counts one span; servicesMutex_ held. The service (end() when not known
  // yet) is added with its first counted pair. Returns false when a new pair
  // no longer fits in the registry.
  bool CountSpan(ServiceMap::iterator& service, const std::string& serviceName,
                 const std::string& operation, std::int64_t durationUs, bool isError,
                 std::vector<DurationSample>& samples);
  std::vector<std::shared_ptr<Query>> CopyQueries() const;

  mutable std::mutex servicesMutex_;
  ServiceMap services_;                // servicesMutex_
  std::vector<Stats> counters_;        // servicesMutex_
  bool registryFullReported_ = false;  // servicesMutex_
  bool longNameReported_ = false;      // servicesMutex_

  mutable std::mutex queriesMutex_;
  std::vector<std::shared_ptr<Query>> queries_;  // queriesMutex_

  ResourceIdRegistry registry_;
  Logger logger_{"StatsService"};
};
