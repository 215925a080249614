// The export service's five operations. Each checks its request before it
// takes the mutex; Create compiles the filters, starts the two senders on
// their threads and hangs them on the span processor, Update reconfigures
// them in place, Delete unhooks and stops them. The metrics sender reads the
// statistics snapshot through the StatsService it was given.
#include "farwind/FarwindService.h"

#include <algorithm>

#include <boost/uuid/uuid_io.hpp>

#include "collector/decode/SpanUtils.h"
#include "collector/runtime/LoopThread.h"
#include "collector/stats/StatsService.h"
#include "sorn/core/common/Mutex.h"

namespace {

using Svc = Com::Morvex::Pylo::FarwindSvc;
namespace Errors = Com::Morvex::Sorn::Std::Errors;

// Tells a field the request left out (no value, so UpdateEx keeps the current one) from one it set
// to the empty string, which UpdateEx rejects.
bool SetButEmpty(const std::optional<std::string>& text) { return text && text->empty(); }

}  // namespace

FarwindService::FarwindService(std::shared_ptr<StatsService> stats,
                               std::shared_ptr<SpanProcessorService> spanProcessor,
                               const FarwindTimings& timings)
    : stats_(std::move(stats)), spanProcessor_(std::move(spanProcessor)), timings_(timings) {}

FarwindService::~FarwindService() = default;

void FarwindService::Create(const std::shared_ptr<const Svc::CreateSpec>& spec,
                            const Sorn::Core::AsyncActivationPtr&,
                            const Sorn::AsyncResult<Svc::CreateMethod::Result>& result) {
  Sorn::Complete(result, spec ? CreateEx(*spec) : Sorn::Fail<Errors::InvalidArgument>());
}

void FarwindService::List(const Sorn::OptionalPtr<const Svc::FilterSpec>& filter,
                          const Sorn::Core::AsyncActivationPtr&,
                          const Sorn::AsyncResult<Svc::ListMethod::Result>& result) {
  // Listing has no failure path, so the result is set directly instead of going through an
  // Outcome; a null filter means no restriction.
  result.SetResult(ListEx(filter.get()));
}

void FarwindService::Get(const std::string& instance, const Sorn::Core::AsyncActivationPtr&,
                         const Sorn::AsyncResult<Svc::GetMethod::Result>& result) {
  Sorn::Complete(result, GetEx(instance));
}

void FarwindService::Update(const std::string& instance,
                            const std::shared_ptr<const Svc::UpdateSpec>& spec,
                            const Sorn::Core::AsyncActivationPtr&,
                            const Sorn::AsyncResult<Svc::UpdateMethod::Result>& result) {
  Sorn::Complete(result, spec ? UpdateEx(instance, *spec) : Sorn::Fail<Errors::InvalidArgument>());
}

void FarwindService::Delete(const std::string& instance, const Sorn::Core::AsyncActivationPtr&,
                            const Sorn::AsyncResult<Svc::DeleteMethod::Result>& result) {
  Sorn::Complete(result, DeleteEx(instance));
}

// The caller shares ownership, so a sender obtained here outlives a later Delete, but is then
// already shut down.
std::shared_ptr<FarwindService::MetricsSender> FarwindService::GetMetricsSender() const {
  Sorn::MutexLock lock(mutex_);
  return metrics_;
}

std::shared_ptr<FarwindService::TraceSender> FarwindService::GetTraceSender() const {
  Sorn::MutexLock lock(mutex_);
  return trace_;
}

std::vector<LoopEnd> FarwindService::GetSenderEnds() const {
  Sorn::MutexLock lock(mutex_);
  return senderEnds_;
}

// The empty check matters because instance_ is empty while there is no export: without it an empty
// id would match, and the callers would go on to use a null info_ or null senders.
bool FarwindService::IsCurrent(const std::string& instance) const {
  return !instance.empty() && instance == instance_;
}

// Both senders get the full filter set and each publishes only its own kinds: 0 to 4 for metrics,
// 5 for spans. Each call also builds a new line client, even when the hostname is unchanged. The
// two swaps are separate, so for a moment one sender may use the new configuration and the other
// the old.
void FarwindService::ConfigureSenders(const FarwindFilters& filters, const Svc::Info& info) {
  metrics_->Configure(filters, info.hostname, info.source, info.application, info.cluster,
                      info.shard);
  trace_->Configure(filters, info.hostname, info.source, info.application, info.cluster,
                    info.shard);
}

Sorn::Outcome<FarwindService::Svc::CreateMethod::Result> FarwindService::CreateEx(
    const Svc::CreateSpec& spec) {
  auto info = Svc::Info::Create();
  info->hostname = spec.hostname;
  info->source = spec.source ? *spec.source : GetHostname();
  info->application = spec.application;
  info->cluster = spec.cluster ? *spec.cluster : "none";
  info->shard = spec.shard ? *spec.shard : "none";
  // Defaults replace only absent fields. A cluster left out becomes "none" and passes, while a
  // cluster sent as "" stays empty and is rejected here.
  if (info->hostname.empty() || info->source.empty() || info->application.empty() ||
      info->cluster.empty() || info->shard.empty()) {
    return Sorn::Fail<Errors::InvalidArgument>();
  }
  info->metrics = spec.metrics ? *spec.metrics : DefaultMetrics();
  FarwindFilters filters;
  if (!CompileMetrics(info->metrics, filters)) {
    return Sorn::Fail<Errors::InvalidArgument>();
  }

  Sorn::MutexLock lock(mutex_);
  // One instance at a time: a valid second Create fails until Delete has cleared both fields.
  if (!instance_.empty() || info_) {
    return Sorn::Fail<Errors::UnableToAllocateResource>();
  }
  instance_ = boost::uuids::to_string(random_());
  info_ = info;

  // The callback captures its own reference to the statistics service rather than this object,
  // because it runs on the metrics sender's thread.
  auto stats = stats_;
  metrics_ = std::make_shared<MetricsSender>([stats] { return stats->GetStats(); }, timings_);
  trace_ = std::make_shared<TraceSender>(timings_);
  // Must come before the handler and the threads: a sender without a published State returns from
  // ProcessBatch without writing anything, so early batches would be lost.
  ConfigureSenders(filters, *info);
  // Called once per sender, since Tick and Heartbeat reschedule themselves; a second call would
  // start a parallel series. With the default timings the first tick comes after 60 seconds and
  // the first heart-beat after 300.
  metrics_->ScheduleTick();
  metrics_->ScheduleHeartbeat();

  // The service's address is the key that DeleteEx passes to RemoveHandler. The handler captures
  // the senders, not this object, and must not take mutex_, which would reverse the lock order.
  spanProcessor_->AddHandler(
      this, [metrics = metrics_, trace = trace_](const SpanProcessorService::BatchPtr& batch) {
        trace->PostBatch(batch);
        metrics->PostBatch(batch);
      });
  // Each thread's function holds its own reference, so the sender stays alive while Run executes
  // even after DeleteEx has dropped the members.
  senderEnds_ = {StartLoopThread("pylo-exp-metric", [sender = metrics_] { sender->Run(); }),
                 StartLoopThread("pylo-exp-trace", [sender = trace_] { sender->Run(); })};

  auto result = Svc::CreateResult::Create();
  result->instance = instance_;
  return result;
}

Svc::ListMethod::Result FarwindService::ListEx(const Svc::FilterSpec* filter) {
  auto result = Svc::ListResult::Create();
  Sorn::MutexLock lock(mutex_);
  if (instance_.empty() || !info_) return result;
  const auto contains = [](const std::list<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  // Both restrictions must hold when both are given, and a list that is present but empty matches
  // nothing. With hostname "a", a filter naming the right instance but only hostname "b" gives an
  // empty result.
  if (filter) {
    if (filter->instances && !contains(*filter->instances, instance_)) return result;
    if (filter->hostnames && !contains(*filter->hostnames, info_->hostname)) return result;
  }
  auto summary = Svc::Summary::Create();
  summary->instance = instance_;
  summary->hostname = info_->hostname;
  result->summaries.push_back(std::move(summary));
  return result;
}

Sorn::Outcome<FarwindService::Svc::GetMethod::Result> FarwindService::GetEx(
    const std::string& instance) {
  Sorn::MutexLock lock(mutex_);
  if (!IsCurrent(instance)) return Sorn::Fail<Errors::NotFound>();
  // The Info is shared, not copied. That works because UpdateEx swaps in a new object instead of
  // changing this one.
  return info_;
}

Sorn::Outcome<Sorn::Void> FarwindService::UpdateEx(const std::string& instance,
                                                   const Svc::UpdateSpec& spec) {
  Sorn::MutexLock lock(mutex_);
  if (!IsCurrent(instance)) return Sorn::Fail<Errors::NotFound>();
  if (SetButEmpty(spec.hostname) || SetButEmpty(spec.source) || SetButEmpty(spec.application) ||
      SetButEmpty(spec.cluster) || SetButEmpty(spec.shard)) {
    return Sorn::Fail<Errors::InvalidArgument>();
  }
  // Absent metrics mean the current ones are compiled again, because the senders need a complete
  // filter set on every Configure. This may refer into the present info_, so it has to be copied
  // before info_ is replaced below.
  const auto& metrics = spec.metrics ? *spec.metrics : info_->metrics;
  FarwindFilters filters;
  if (!CompileMetrics(metrics, filters)) return Sorn::Fail<Errors::InvalidArgument>();

  auto info = Svc::Info::Create();
  // Every check has passed by now, so a rejected update leaves the running export untouched. A
  // request with only shard "s2" changes the shard and carries over the rest.
  info->hostname = spec.hostname.value_or(info_->hostname);
  info->source = spec.source.value_or(info_->source);
  info->application = spec.application.value_or(info_->application);
  info->cluster = spec.cluster.value_or(info_->cluster);
  info->shard = spec.shard.value_or(info_->shard);
  info->metrics = metrics;
  info_ = info;
  // The sender objects stay, and with them the gathered histogram counts and the running timers;
  // only their State is replaced.
  ConfigureSenders(filters, *info);
  return Sorn::Void{};
}

Sorn::Outcome<Sorn::Void> FarwindService::DeleteEx(const std::string& instance) {
  Sorn::MutexLock lock(mutex_);
  if (!IsCurrent(instance)) return Sorn::Fail<Errors::NotFound>();
  // Unhooked before the senders are shut down, so that the processor no longer has them registered
  // when they close their queues.
  spanProcessor_->RemoveHandler(this);
  instance_.clear();
  info_.reset();
  // Shutdown marks the sender stopped, closes its queue and asks its loop to end. The resets below
  // then drop only this service's references; the sender threads hold their own.
  metrics_->Shutdown();
  trace_->Shutdown();
  metrics_.reset();
  trace_.reset();
  // After this GetSenderEnds returns nothing, so whoever wants to wait for the threads has to
  // fetch the ends before calling Delete.
  senderEnds_.clear();
  return Sorn::Void{};
}
