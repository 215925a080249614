#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/uuid/random_generator.hpp>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/stats/CounterInstance.h"
#include "collector/stats/SpanSelection.h"
#include "collector/stats/StatsService.h"
#include "sorn/binding/Outcome.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/AsyncApiInterface.h"
#include "stats_types/QueriesSvc.h"

namespace jaegertracing::thrift {
class Batch;
}

// The queries service ("com.morvex.stats.provider.queries"): ad-hoc queries
// registered with the statistics engine, named by random version-4 UUIDs, at
// most kMaxQueries at a time, each removed when it has not been executed
// within its time to live.
//
// Threads: the interface operations and the expiry timers run on the owner
// Service's loop (the API thread). ExecuteEx, ExecuteSpans and GetEx may be
// called from any thread (the stream thread): they never touch a timer
// there, a re-arm they ask for is posted to the owner loop.
// Lock order: queriesMutex_, then the engine's locks.
class QueriesService : public Com::Morvex::Stats::Provider::QueriesSvc::AsyncServiceInterface,
                       public std::enable_shared_from_this<QueriesService> {
 public:
  using Svc = Com::Morvex::Stats::Provider::QueriesSvc;
  using ResultPtr = std::shared_ptr<const Com::Morvex::Stats::Provider::Result>;
  using ErrorPtr = std::shared_ptr<const Sorn::Data::ErrorValue>;

  template <typename T>
  using Outcome = Sorn::Outcome<T>;

  static constexpr std::size_t kMaxQueries = 10;
  // An execution's answer holds no snapshot of its own: they are made page
  // by page, this many pairs a page, as the answer is written (ListPages),
  // each page read when it is made.
  static constexpr std::uint64_t kPagePairs = 64;

  // The service bound as an API interface: its execute answers with pages.
  static Sorn::Provider::AsyncApiInterfacePtr Bind(const std::shared_ptr<QueriesService>& service);
  // The pages of the answer that the execution of `activation` made (null
  // when none), taken once.
  std::shared_ptr<Sorn::Data::ListPages> TakePages(const Sorn::Core::AsyncActivation* activation);
  // One page: the snapshots of the pairs from `first` on, appended to out,
  // while the query `id` is still the one read; the pair after the last one
  // looked at, or `first` when there is none (or the query is gone).
  std::uint64_t ReadPage(const std::string& id, StatsService::QueryHandle handle,
                         std::uint64_t first, StatsService::SnapshotList& out);
  static constexpr std::int64_t kMinTimeToLive = 5;  // seconds
  static constexpr std::int64_t kMaxTimeToLive = 600;

  // Made with make_shared. `owner` runs the expiry timers and must outlive
  // the service. Throws boost::uuids::entropy_error without a random source.
  QueriesService(Service& owner, std::shared_ptr<StatsService> stats);
  ~QueriesService() override;

  // The interface, on the owner loop.
  void Create(const std::shared_ptr<const Svc::CreateSpec>& spec,
              const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::CreateMethod::Result>& result) override;
  void List(const Sorn::Core::AsyncActivationPtr& activation,
            const Sorn::AsyncResult<Svc::ListMethod::Result>& result) override;
  void Get(const std::string& query, const Sorn::Core::AsyncActivationPtr& activation,
           const Sorn::AsyncResult<Svc::GetMethod::Result>& result) override;
  void Update(const std::string& query, const std::shared_ptr<const Svc::UpdateSpec>& spec,
              const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::UpdateMethod::Result>& result) override;
  void Delete(const std::string& query, const Sorn::Core::AsyncActivationPtr& activation,
              const Sorn::AsyncResult<Svc::DeleteMethod::Result>& result) override;
  void Execute(const std::string& query, const Sorn::Core::AsyncActivationPtr& activation,
               const Sorn::AsyncResult<Svc::ExecuteMethod::Result>& result) override;

  // Owner loop.
  Outcome<std::shared_ptr<const Svc::CreateResult>> CreateEx(
      const std::shared_ptr<const Svc::CreateSpec>& spec);
  Outcome<std::list<std::string>> ListEx();
  Outcome<Sorn::Void> UpdateEx();
  Outcome<Sorn::Void> DeleteEx(const std::string& id);

  // Any thread.
  Outcome<std::shared_ptr<const Svc::Info>> GetEx(const std::string& id);
  // One reading of the query; re-arms its time to live.
  Outcome<ResultPtr> ExecuteEx(const std::string& id);
  // The query's span selections over one batch: one snapshot per matching
  // span and selection, span by span. A null value (and no error) when the
  // query selects no spans of this batch's service; the time to live is
  // re-armed only when it selects some.
  //
  // The span values and resource ids made for one batch can be kept in a
  // `SpanValues` and shared by every query executed over the same batch
  // (they are immutable): several streams over one batch convert each span
  // once.
  struct SpanValues {
    const jaegertracing::thrift::Batch* batch = nullptr;  // what the entries are for
    std::shared_ptr<const Com::Morvex::Stats::Provider::ResourceId> service;
    std::vector<Sorn::Data::DataValuePtr> spans;
    std::vector<std::shared_ptr<const Com::Morvex::Stats::Provider::ResourceId>> operations;
  };
  Outcome<ResultPtr> ExecuteSpans(const std::string& id,
                                  const std::shared_ptr<const jaegertracing::thrift::Batch>& batch,
                                  SpanValues* shared = nullptr);
  // Any thread: the (service, operation) filters of the query's span
  // selections, appended to `filters` (none when it selects no spans), and
  // a flag that is set once the query is removed; false when there is no
  // such query. The filters never change while the query exists.
  bool SpanFilters(const std::string& id, std::vector<SpanSelection::Filter>& filters,
                   std::shared_ptr<const std::atomic<bool>>& removed) EXCLUDES(queriesMutex_);

 private:
  struct Entry {
    StatsService::QueryHandle handle = nullptr;
    std::shared_ptr<const Svc::Info> info;
    std::unique_ptr<Service::Timer> timer;  // owner loop only
    std::vector<CounterInstance> instances;
    bool hasSpan = false;
    // Set when the entry goes (SpanFilters).
    std::shared_ptr<std::atomic<bool>> removed = std::make_shared<std::atomic<bool>>(false);
  };
  enum class Rearm { kHere, kPosted };
  class SnapshotPages;

  // With an activation, every pair is left to pages (kept for TakePages).
  Outcome<ResultPtr> ExecuteWith(const std::string& id, Rearm rearm,
                                 const Sorn::Core::AsyncActivation* activation = nullptr);
  void RearmLocked(const std::string& id, Entry& entry, Rearm rearm) REQUIRES(queriesMutex_);
  // ReadPage written as the snapshots' JSON text (tagged or clean) onto
  // out, a comma before each one once out has grown past begun.
  std::uint64_t WritePage(const std::string& id, StatsService::QueryHandle handle,
                          std::uint64_t first, bool tagged, std::string& out, std::size_t begun);
  // Owner loop: re-arms the query's timer when the query still exists.
  void RearmOnOwner(const std::string& id);
  // A refusal's explanation, at info, bounded: clients choose its text.
  void Explain(const std::string& text);

  Service& owner_;
  std::shared_ptr<StatsService> stats_;

  Sorn::Mutex queriesMutex_;
  std::map<std::string, Entry> queries_ GUARDED_BY(queriesMutex_);
  boost::uuids::random_generator ids_ GUARDED_BY(queriesMutex_);
  // Pages made by executions, until their answers take them.
  std::map<const Sorn::Core::AsyncActivation*, std::shared_ptr<Sorn::Data::ListPages>> pages_
      GUARDED_BY(queriesMutex_);

  Sorn::Log::LineLimiter explanations_{20, std::chrono::minutes(1)};
  Logger logger_{"QueriesService"};
};
