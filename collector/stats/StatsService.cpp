#include "collector/stats/StatsService.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "collector/stats/StatsConv.h"
#include "collector/thrift/jaeger_types.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/core/data/DataValue.h"

using Com::Morvex::Stats::Provider::Value;

namespace {

using InstanceList = std::forward_list<const CounterInstance*>;
using InstanceGroup = std::vector<std::shared_ptr<const CounterInstance>>;

// Prepends the instances of a group that select the entry. A pair known when
// the query is made lists its filtered selectors before the unfiltered ones;
// a pair matched later lists all selectors in one sweep. Either way each sweep
// prepends, so later instances come first.
void SelectInstances(const InstanceGroup& group, const ResourceIdRegistry::Entry& entry,
                     bool unfilteredFirst, InstanceList& list) {
  const std::string& service = entry.service->id_value;
  const std::string& operation = entry.operation->id_value;
  if (unfilteredFirst) {
    for (const auto& instance : group) {
      if (instance->IsUnfiltered()) {
        list.push_front(instance.get());
      }
    }
  }
  for (const auto& instance : group) {
    if ((!unfilteredFirst || !instance->IsUnfiltered()) && instance->Selects(service, operation)) {
      list.push_front(instance.get());
    }
  }
}

}  // namespace

struct StatsService::Query {
  struct Histogram {
    InstanceList instances;
    std::map<std::int64_t, std::uint64_t> durations;
  };

  // Matches the entries from matched up to size.
  void MatchUpTo(const ResourceIdRegistry& registry, std::uint64_t size, bool unfilteredFirst)
      REQUIRES(mutex) {
    for (std::uint64_t i = matched; i < size; ++i) {
      const auto& entry = registry.Get(i);
      if (!counterInstances.empty()) {
        SelectInstances(counterInstances, entry, unfilteredFirst, counterSelections.emplace_back());
      }
      if (!durationsInstances.empty()) {
        SelectInstances(durationsInstances, entry, unfilteredFirst,
                        histograms.emplace_back().instances);
      }
    }
    matched = std::max(matched, size);
  }

  Sorn::Mutex mutex;
  // The instances are immutable once the query is published.
  InstanceGroup instances;
  InstanceGroup counterInstances;
  InstanceGroup durationsInstances;
  // One per matched entry, when counting.
  std::vector<InstanceList> counterSelections GUARDED_BY(mutex);
  // One per matched entry, when timing.
  std::vector<Histogram> histograms GUARDED_BY(mutex);
  std::uint64_t matched GUARDED_BY(mutex) = 0;
};

StatsService::StatsService(Service& mainLoop, std::uint64_t maxPairs, std::size_t maxQueuedWeight,
                           std::uint64_t maxOperationsPerService)
    : mainLoop_(mainLoop),
      maxQueuedWeight_(maxQueuedWeight),
      maxOperationsPerService_(maxOperationsPerService),
      registry_(maxPairs) {
  // Runs once the loop does.
  Post([this] { Beat(); });
}

void StatsService::Beat() {
  lastBeat_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                  std::memory_order_relaxed);
  PostDelayed(kBeatInterval, [this] { Beat(); });
}

std::optional<std::chrono::steady_clock::time_point> StatsService::GetLastBeat() const {
  const auto ticks = lastBeat_.load(std::memory_order_relaxed);
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

std::size_t StatsService::GetQueryCount() const {
  Sorn::MutexLock lock(queriesMutex_);
  return queries_.size();
}

std::size_t StatsService::ReadPairs(std::uint64_t first, std::span<PairReading> out) const {
  PairReading* next = out.data();
  return VisitPairs(
      first, out.size(),
      [&next](std::uint32_t index, const Stats& stats, const DurationHistogram& durations) {
        *next++ = {index, stats, durations};
      });
}

std::string_view StatsService::NameArena::Keep(std::string_view name) {
  if (name.empty()) {
    return {};
  }
  if (name.size() > left_) {
    const std::size_t size = std::max(kChunkBytes, name.size());
    chunks_.emplace_back(new char[size]);
    free_ = chunks_.back().get();
    left_ = size;
  }
  std::memcpy(free_, name.data(), name.size());
  const std::string_view kept(free_, name.size());
  free_ += name.size();
  left_ -= name.size();
  return kept;
}

void StatsService::StopAfterQueued() {
  Post([this] {
    tallies_.DrainNow();
    Stop();
  });
}

bool StatsService::Admit(std::size_t spans) {
  const std::size_t weight = spans + 1;
  if (queuedWeight_.fetch_add(weight) + weight > maxQueuedWeight_) {
    queuedWeight_.fetch_sub(weight);
    uncountedBatches_.fetch_add(1, std::memory_order_relaxed);
    uncountedTotal_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

namespace {

// Tally buffers are kept from run to run, so a steady flow allocates
// nothing; one that a burst or unusually large batches grew far beyond a
// steady flow's needs is let go.
void ShedIfGrown(std::vector<char>& tallies) {
  constexpr std::size_t kKeptBytes = std::size_t{1} << 20;
  if (tallies.capacity() > kKeptBytes) {
    std::vector<char>().swap(tallies);
  }
}

}  // namespace

bool StatsService::PostBatch(const std::shared_ptr<const jaegertracing::thrift::Batch>& batch) {
  return PostRun({&batch, 1}) == 1;
}

void StatsService::PostBatches(
    const std::vector<std::shared_ptr<const jaegertracing::thrift::Batch>>& batches) {
  PostRun(batches);
}

std::size_t StatsService::PostRun(
    std::span<const std::shared_ptr<const jaegertracing::thrift::Batch>> batches) {
  thread_local SpanTally::Run run;
  run.Clear();
  for (const auto& batch : batches) {
    run.Append(*batch);
  }
  return PostTallies(run);
}

std::size_t StatsService::PostTallies(const SpanTally::Run& run) {
  // Tallies go over in runs, so a busy store is not woken per datagram. A
  // run that fits whole goes over as it is; once a batch does not fit, the
  // admitted ones are gathered.
  thread_local std::vector<char> tallies;
  const std::span<const char> bytes = run.Bytes();
  bool gathering = false;
  std::size_t admitted = 0;
  std::uint32_t begin = 0;
  for (const auto& entry : run.Batches()) {
    if (Admit(entry.spans)) {
      if (gathering) tallies.insert(tallies.end(), bytes.data() + begin, bytes.data() + entry.end);
      ++admitted;
    } else if (!gathering) {
      gathering = true;
      tallies.assign(bytes.data(), bytes.data() + begin);
    }
    begin = entry.end;
  }
  if (!gathering) {
    tallies_.Append(bytes.data(), bytes.size());
    return admitted;
  }
  tallies_.Append(tallies.data(), tallies.size());
  ShedIfGrown(tallies);
  return admitted;
}

void StatsService::CountAll(std::vector<char>& tallies) {
  const char* at = tallies.data();
  const char* const end = at + tallies.size();
  while (at < end) {
    std::uint32_t spans;
    std::memcpy(&spans, at, sizeof spans);
    queuedWeight_.fetch_sub(std::size_t{spans} + 1);
    CountTally(at);
  }
  ShedIfGrown(tallies);
}

void StatsService::ReportUncounted() {
  // At most one line per interval while the queue overflows, with the count.
  constexpr auto kInterval = std::chrono::seconds(10);
  std::uint64_t droppedSamples;
  {
    Sorn::MutexLock lock(samplesMutex_);
    droppedSamples = droppedSamples_;
  }
  if (uncountedBatches_.load(std::memory_order_relaxed) == 0 && droppedSamples == 0) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (lastUncountedReport_ != std::chrono::steady_clock::time_point{} &&
      now - lastUncountedReport_ < kInterval) {
    return;
  }
  lastUncountedReport_ = now;
  {
    Sorn::MutexLock lock(samplesMutex_);
    droppedSamples = std::exchange(droppedSamples_, 0);
  }
  PYLO_LOG(logger_, kWarning) << "Statistics fell behind: "
                              << uncountedBatches_.exchange(0, std::memory_order_relaxed)
                              << " batches were not counted and " << droppedSamples
                              << " duration samples were not given to the queries.";
}

void StatsService::QueueSamples(std::vector<DurationSample> samples) {
  Sorn::MutexLock lock(samplesMutex_);
  if (pendingSamples_.size() + samples.size() > kMaxPendingSamples) {
    droppedSamples_ += samples.size();
    return;
  }
  if (pendingSamples_.empty()) {
    pendingSamples_ = std::move(samples);
  } else {
    pendingSamples_.insert(pendingSamples_.end(), samples.begin(), samples.end());
  }
  if (std::exchange(updateQueued_, true)) {
    return;
  }
  mainLoop_.Post([self = shared_from_this()] {
    std::vector<DurationSample> gathered;
    {
      Sorn::MutexLock lock(self->samplesMutex_);
      gathered.swap(self->pendingSamples_);
      self->updateQueued_ = false;
    }
    self->UpdateQueries(std::move(gathered));
  });
}

std::optional<std::uint32_t> StatsService::PairOf(PairIndex::iterator& service,
                                                  std::string_view serviceName,
                                                  std::string_view operation) {
  if (service != pairs_.end()) {
    const auto it = service->second.find(operation);
    if (it != service->second.end()) {
      return it->second;
    }
  }
  const std::uint64_t size = registry_.Size();
  const std::uint64_t capacity = registry_.Capacity();
  if (operation == kOtherOperations) {
    // An overflow pair: any room but the last pair's, which is kept for
    // kOtherServices.
    if (serviceName != kOtherServices &&
        size + (pairs_.contains(kOtherServices) ? 0 : 1) >= capacity) {
      return std::nullopt;
    }
  } else {
    if (serviceName == kOtherServices) return std::nullopt;
    const std::uint64_t own =
        service == pairs_.end()
            ? 0
            : service->second.size() - service->second.contains(kOtherOperations);
    if (own >= maxOperationsPerService_) return std::nullopt;
    if (size + OverflowRoom(capacity) >= capacity) {
      registryFull_ = true;
      return std::nullopt;
    }
  }
  // Nothing grows for a pair the registry refuses, not even its service.
  const auto added = registry_.Add(std::string(serviceName), std::string(operation));
  if (!added) {
    return std::nullopt;
  }
  if (service == pairs_.end()) {
    service = pairs_.try_emplace(names_.Keep(serviceName)).first;
  }
  const std::string_view operationKey = names_.Keep(operation);
  service->second.emplace(operationKey, *added);
  services_[service->first].emplace(operationKey, *added);
  counters_.emplace_back();
  histograms_.emplace_back();
  return added;
}

std::optional<std::uint32_t> StatsService::OverflowOf(PairIndex::iterator& service,
                                                      std::string_view serviceName) {
  if (auto index = PairOf(service, serviceName, kOtherOperations)) {
    batchOverflowService_ = service->first;
    return index;
  }
  auto others = pairs_.find(kOtherServices);
  batchOverflowService_ = kOtherServices;
  return PairOf(others, kOtherServices, kOtherOperations);
}

void StatsService::ReportOverflow(std::string_view service, std::uint64_t spans) {
  const auto now = std::chrono::steady_clock::now();
  OverflowReport& report = overflowReports_[service];
  report.pending += spans;
  if (report.last != std::chrono::steady_clock::time_point{} &&
      now - report.last < kOverflowReportInterval) {
    return;
  }
  if (now - overflowWindow_ >= kOverflowReportInterval) {
    overflowWindow_ = now;
    overflowLines_ = 0;
  }
  if (overflowLines_ == kOverflowLinesPerInterval) return;
  ++overflowLines_;
  report.last = now;
  // The name as a log line can hold it: valid UTF-8, no control bytes.
  std::string name = StatsConv::ToValidUtf8(service);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  PYLO_LOG(logger_, kWarning) << "Service \"" << StatsConv::CutUtf8(name, kMaxNameBytes)
                              << "\": " << std::exchange(report.pending, 0)
                              << " span(s) counted under \"" << kOtherOperations << "\" (more than "
                              << maxOperationsPerService_
                              << " operations, a full registry or a name longer than "
                              << kMaxNameBytes << " bytes).";
}

void StatsService::Tick(std::uint32_t index, std::int64_t durationUs, bool isError,
                        std::vector<DurationSample>& samples) {
  Stats& stats = counters_[index];
  ++stats.invocations;
  if (isError) {
    ++stats.errors;
  }
  // Every span counts for at least one millisecond; a negative duration
  // (a clock step on the sender) counts as that minimum too, so the
  // cumulative time never goes down.
  const std::int64_t ms = durationUs / 1000;
  if (ms > 0) {
    stats.timeMs += static_cast<std::uint64_t>(ms);
    samples.push_back({index, ms * 1000});
  } else {
    stats.timeMs += 1;
    samples.push_back({index, 1000});
  }
  // The histogram keeps the microseconds as sent; a negative duration is
  // none at all here, so the sum never goes down either.
  const std::int64_t us = durationUs > 0 ? durationUs : 0;
  DurationHistogram& histogram = histograms_[index];
  histogram.sumUs += static_cast<std::uint64_t>(us);
  const auto bound = std::lower_bound(kDurationBucketsUs.begin(), kDurationBucketsUs.end(), us);
  if (bound != kDurationBucketsUs.end()) {
    ++histogram.buckets[static_cast<std::size_t>(bound - kDurationBucketsUs.begin())];
  }
}

using SpanTally::kUncountedName;
using SpanTally::Take;
using SpanTally::TakeName;

void StatsService::ProcessBatch(const std::shared_ptr<const jaegertracing::thrift::Batch>& batch) {
  tally_.Clear();
  tally_.Append(*batch);
  const char* at = tally_.Bytes().data();
  CountTally(at);
}

void StatsService::CountTally(const char*& at) {
  // Kept from batch to batch while no query takes them.
  std::vector<DurationSample>& samples = samples_;
  const auto spans = Take<std::uint32_t>(at);
  samples.clear();
  samples.reserve(spans);
  bool full = false;
  bool longName = false;
  batchOverflow_ = 0;
  {
    Sorn::MutexLock lock(servicesMutex_);
    const auto serviceSize = Take<std::uint16_t>(at);
    const bool serviceCounted = serviceSize != kUncountedName;
    longName = !serviceCounted;
    // A service whose name is too long, or that calls itself kOtherServices,
    // counts in kOtherServices' overflow pair alone.
    std::string_view service = TakeName(at, serviceSize);
    const bool otherService = !serviceCounted || service == kOtherServices;
    if (otherService) service = kOtherServices;
    auto serviceIt = pairs_.find(service);
    // The spans' pairs are mostly known, and each pair's counters are a
    // cache miss of their own: every known pair of the batch is looked up
    // first and its counters asked for, so that those misses overlap
    // instead of coming one after another. (Asking for the lookups' own
    // memory as well costs a second hash per span and gained nothing.)
    std::vector<TallySpan>& batch = tallySpans_;
    batch.clear();
    for (std::uint32_t i = 0; i < spans; ++i) {
      TallySpan& span = batch.emplace_back();
      span.durationUs = Take<std::int64_t>(at);
      span.isError = Take<std::uint8_t>(at) != 0;
      const auto operationSize = Take<std::uint16_t>(at);
      if (operationSize == kUncountedName || otherService) {
        // Counted in the overflow pair: its name stands for the span's.
        longName = longName || operationSize == kUncountedName;
        span.operation = kOtherOperations;
        if (operationSize != kUncountedName) at += operationSize;
        continue;
      }
      span.operation = TakeName(at, operationSize);
    }
    if (serviceIt != pairs_.end()) {
      for (TallySpan& span : batch) {
        const auto it = serviceIt->second.find(span.operation);
        if (it != serviceIt->second.end()) {
          span.index = it->second;
          __builtin_prefetch(&counters_[span.index], 1);
          __builtin_prefetch(&histograms_[span.index], 1);
        }
      }
    }
    for (const TallySpan& span : batch) {
      // Not found above: new, or a second span of a pair this batch added.
      std::optional<std::uint32_t> index = span.index != TallySpan::kUnknown
                                               ? std::optional<std::uint32_t>(span.index)
                                               : PairOf(serviceIt, service, span.operation);
      bool overflow = span.operation == kOtherOperations;
      if (!index) {
        index = OverflowOf(serviceIt, service);
        overflow = true;
      }
      if (index) {
        Tick(*index, span.durationUs, span.isError, samples);
        batchOverflow_ += overflow ? 1 : 0;
      } else {
        refusedSpans_.store(refusedSpans_.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
      }
    }
    if (batchOverflow_ > 0 && batchOverflowService_.empty()) {
      // Spans of a known overflow pair: the service's name as kept.
      batchOverflowService_ = serviceIt != pairs_.end() ? serviceIt->first : kOtherServices;
    }
    full = registryFull_ && !std::exchange(registryFullReported_, true);
    if (longName) {
      longName = !std::exchange(longNameReported_, true);
    }
  }
  if (batchOverflow_ > 0) {
    overflowSpans_.store(overflowSpans_.load(std::memory_order_relaxed) + batchOverflow_,
                         std::memory_order_relaxed);
  }
  if (full) {
    PYLO_LOG(logger_, kWarning)
        << "The statistics registry is full (" << registry_.Capacity()
        << " pairs at most): spans of new service and operation pairs are counted in their "
           "service's overflow pair.";
  }
  if (longName) {
    PYLO_LOG(logger_, kWarning) << "Spans whose service or operation name is longer than "
                                << kMaxNameBytes << " bytes are counted in an overflow pair.";
  }
  if (batchOverflow_ > 0 && !batchOverflowService_.empty()) {
    ReportOverflow(batchOverflowService_, batchOverflow_);
  }
  batchOverflowService_ = {};

  ReportUncounted();
  bool anyQuery;
  {
    Sorn::MutexLock lock(queriesMutex_);
    anyQuery = !queries_.empty();
  }
  if (anyQuery) {
    QueueSamples(std::exchange(samples_, {}));
  }
}

StatsSnapshot StatsService::GetStats() const {
  StatsSnapshot snapshot;
  Sorn::MutexLock lock(servicesMutex_);
  snapshot.reserve(services_.size());
  for (const auto& [service, operations] : services_) {
    auto& ops =
        snapshot.emplace_back(std::string(service), std::vector<std::pair<std::string, Stats>>{})
            .second;
    ops.reserve(operations.size());
    for (const auto& [operation, index] : operations) {
      ops.emplace_back(std::string(operation), counters_[index]);
    }
  }
  return snapshot;
}

std::vector<std::shared_ptr<StatsService::Query>> StatsService::CopyQueries() const {
  Sorn::MutexLock lock(queriesMutex_);
  return queries_;
}

StatsService::QueryHandle StatsService::CreateQuery(const std::vector<CounterInstance>& instances) {
  auto query = std::make_shared<Query>();
  const std::uint64_t size = registry_.Size();
  for (const auto& given : instances) {
    auto instance = std::make_shared<const CounterInstance>(given);
    query->instances.push_back(instance);
    if (IsCounterKind(instance->kind)) {
      query->counterInstances.push_back(instance);
    } else if (instance->kind == CounterKind::Durations) {
      query->durationsInstances.push_back(instance);
    }
  }
  {
    // Not published yet: the lock is free, and taken for the analysis's sake.
    Sorn::MutexLock lock(query->mutex);
    if (!query->counterInstances.empty()) {
      query->counterSelections.reserve(size);
    }
    if (!query->durationsInstances.empty()) {
      query->histograms.reserve(size);
    }
    query->MatchUpTo(registry_, size, true);
  }

  // Published last, so no update or execution ever sees a half-made query.
  {
    Sorn::MutexLock lock(queriesMutex_);
    queries_.push_back(query);
  }
  // A batch counted while the query was being made found no query to update
  // and posted no update: its new pairs would stay unseen until some later
  // batch came. Pairs added from here on are counted by batches that find
  // the query published and update it.
  Sorn::MutexLock lock(query->mutex);
  query->MatchUpTo(registry_, registry_.Size(), false);
  return query.get();
}

void StatsService::UpdateQueries(std::vector<DurationSample> samples) {
  for (const auto& query : CopyQueries()) {
    Sorn::MutexLock lock(query->mutex);
    query->MatchUpTo(registry_, registry_.Size(), false);
    if (query->durationsInstances.empty()) {
      continue;
    }
    for (const auto& sample : samples) {
      if (sample.index >= query->histograms.size()) {
        continue;
      }
      auto& histogram = query->histograms[sample.index];
      if (!histogram.instances.empty()) {
        ++histogram.durations[sample.durationUs];
      }
    }
  }
}

StatsService::SnapshotList StatsService::ExecuteQuery(QueryHandle handle) {
  SnapshotList result;
  ReadQuery(handle, 0, std::numeric_limits<std::uint64_t>::max(), result);
  return result;
}

std::uint64_t StatsService::ReadQuery(QueryHandle handle, std::uint64_t first, std::uint64_t pairs,
                                      SnapshotList& result) {
  // The snapshots, readings and histogram values of one execution are made
  // in one arena: a pointer bump each instead of a malloc, and a count given
  // back instead of a free when the result goes (on any thread).
  const std::unique_ptr<Sorn::Data::ValueArena, void (*)(Sorn::Data::ValueArena*)> arena(
      Sorn::Data::ValueArena::Begin(), [](Sorn::Data::ValueArena* built) { built->EndBuild(); });
  const Sorn::Data::ValueFactory make(arena.get());
  return VisitQuery(handle, first, pairs, [&](const QueryPairReading& reading) {
    std::list<std::shared_ptr<const Value>> values;
    for (const auto& [instance, count] : reading.counters) {
      auto value = StatsConv::MakeValue(*instance, arena.get());
      value->value = static_cast<double>(count);
      values.push_back(std::move(value));
    }
    if (reading.histogram) {
      auto opaque = StatsConv::MakeHistogramValue(*reading.histogram, make);
      for (const CounterInstance* instance : reading.durations) {
        auto value = StatsConv::MakeValue(*instance, arena.get());
        value->opaque = opaque;
        values.push_back(std::move(value));
      }
    }
    result.push_back(StatsConv::MakeSnapshot(std::move(values), *reading.pair, arena.get()));
  });
}

std::uint64_t StatsService::VisitQueryWith(QueryHandle handle, std::uint64_t first,
                                           std::uint64_t pairs, QueryPairReading& reading,
                                           void (*visit)(void*, const QueryPairReading&),
                                           void* context) {
  std::shared_ptr<Query> query;
  for (auto& candidate : CopyQueries()) {
    if (candidate.get() == handle) {
      query = std::move(candidate);
      break;
    }
  }
  if (!query) {
    return 0;
  }

  Sorn::MutexLock lock(query->mutex);
  const std::uint64_t n = query->matched;
  if (first >= n) return n;
  const std::uint64_t end = n - first > pairs ? first + pairs : n;
  const bool counting = !query->counterInstances.empty();
  const bool timing = !query->durationsInstances.empty();
  std::vector<Stats> counters;
  if (counting) {
    // One copy under the lock holds the statistics thread up only briefly.
    Sorn::MutexLock servicesLock(servicesMutex_);
    counters.assign(counters_.begin() + static_cast<std::ptrdiff_t>(first),
                    counters_.begin() + static_cast<std::ptrdiff_t>(end));
  }

  for (std::uint64_t i = first; i < end; ++i) {
    const InstanceList* selection = counting ? &query->counterSelections[i] : nullptr;
    Query::Histogram* histogram = timing ? &query->histograms[i] : nullptr;
    const bool hasCounters = selection && !selection->empty();
    const bool hasDurations = histogram && !histogram->durations.empty();
    if (!hasCounters && !hasDurations) {
      continue;
    }
    reading.counters.clear();
    reading.durations.clear();
    reading.histogram = nullptr;
    if (hasCounters) {
      for (const CounterInstance* instance : *selection) {
        reading.counters.emplace_back(instance, counters[i - first].At(instance->position));
      }
    }
    if (hasDurations) {
      reading.histogram = &histogram->durations;
      reading.durations.assign(histogram->instances.begin(), histogram->instances.end());
    }
    reading.pair = &registry_.Get(i);
    visit(context, reading);
    if (hasDurations) histogram->durations.clear();
  }
  return end;
}

bool StatsService::DeleteQuery(QueryHandle handle) {
  Sorn::MutexLock lock(queriesMutex_);
  const auto it = std::find_if(queries_.begin(), queries_.end(),
                               [handle](const auto& query) { return query.get() == handle; });
  if (it == queries_.end()) {
    return false;
  }
  queries_.erase(it);
  return true;
}
