#pragma once

// The metrics export's API service "com.morvex.pylo.farwind": at most one
// export instance at a time, made of its configuration, its compiled
// filters, a metrics sender and a trace sender (each on its own thread), and
// one batch handler with the span processor that feeds both senders.
//
// Every operation runs on the calling (API) thread under the service's
// mutex and completes its result before it returns. Lock order: this
// service's mutex, then the span processor's handler lock.

#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "collector/decode/SpanProcessorService.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
#include "farwind/FarwindSenders.h"
#include "farwind/FarwindSvc.h"
#include "farwind/detail/TcpClient.h"
#include "sorn/binding/Outcome.h"
#include "sorn/core/common/Mutex.h"

class StatsService;

class FarwindService final : public Com::Morvex::Pylo::FarwindSvc::AsyncServiceInterface {
 public:
  using Svc = Com::Morvex::Pylo::FarwindSvc;
  using MetricsSender = FarwindMetricsService<TcpClient>;
  using TraceSender = FarwindTraceService<TcpClient>;

  // `timings` are the product's unless a test shortens them.
  FarwindService(std::shared_ptr<StatsService> stats,
                 std::shared_ptr<SpanProcessorService> spanProcessor,
                 const FarwindTimings& timings = {});
  ~FarwindService() override;

  void Create(const std::shared_ptr<const Svc::CreateSpec>& spec,
              const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::CreateMethod::Result>& result) override;
  void List(const Sorn::OptionalPtr<const Svc::FilterSpec>& filter,
            const Sorn::Core::AsyncActivationPtr& activation,
            const Sorn::AsyncResult<Svc::ListMethod::Result>& result) override;
  void Get(const std::string& instance, const Sorn::Core::AsyncActivationPtr& activation,
           const Sorn::AsyncResult<Svc::GetMethod::Result>& result) override;
  void Update(const std::string& instance, const std::shared_ptr<const Svc::UpdateSpec>& spec,
              const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::UpdateMethod::Result>& result) override;
  void Delete(const std::string& instance, const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::DeleteMethod::Result>& result) override;

  // For tests and diagnostics: the current instance's senders (null when
  // there is none).
  std::shared_ptr<MetricsSender> GetMetricsSender() const;
  std::shared_ptr<TraceSender> GetTraceSender() const;
  // The ends of the current instance's sender threads (none when there is
  // no instance): each comes once its sender has stopped and been let go.
  std::vector<LoopEnd> GetSenderEnds() const;

 private:
  Sorn::Outcome<Svc::CreateMethod::Result> CreateEx(const Svc::CreateSpec& spec);
  Svc::ListMethod::Result ListEx(const Svc::FilterSpec* filter);
  Sorn::Outcome<Svc::GetMethod::Result> GetEx(const std::string& instance);
  Sorn::Outcome<Sorn::Void> UpdateEx(const std::string& instance, const Svc::UpdateSpec& spec);
  Sorn::Outcome<Sorn::Void> DeleteEx(const std::string& instance);

  bool IsCurrent(const std::string& instance) const REQUIRES(mutex_);
  void ConfigureSenders(const FarwindFilters& filters, const Svc::Info& info) REQUIRES(mutex_);

  mutable Sorn::Mutex mutex_;
  std::string instance_ GUARDED_BY(mutex_);  // empty when there is none
  std::shared_ptr<const Svc::Info> info_ GUARDED_BY(mutex_);
  std::shared_ptr<MetricsSender> metrics_ GUARDED_BY(mutex_);
  std::shared_ptr<TraceSender> trace_ GUARDED_BY(mutex_);
  std::vector<LoopEnd> senderEnds_ GUARDED_BY(mutex_);  // metrics, then trace
  boost::uuids::random_generator random_ GUARDED_BY(mutex_);
  std::shared_ptr<StatsService> stats_;
  std::shared_ptr<SpanProcessorService> spanProcessor_;
  FarwindTimings timings_;
  Logger logger_{"FarwindService"};
};
