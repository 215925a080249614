#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "stats_types/CountersSvc.h"

// The counters service ("com.morvex.stats.provider.counters"): the fixed
// catalog of the five statistics counters that queries can select, built
// once in the constructor and never changed, so List reads only immutable
// data and may run on any thread (it runs on the API thread).
class CountersService : public Com::Morvex::Stats::Provider::CountersSvc::AsyncServiceInterface {
 public:
  using Svc = Com::Morvex::Stats::Provider::CountersSvc;

  CountersService();

  // Answers the whole catalog whatever the filter and since hold.
  void List(const std::optional<std::list<std::shared_ptr<const Svc::Filter>>>& filter,
            const std::optional<std::int64_t>& since,
            const Sorn::Core::AsyncActivationPtr& activation,
            const Sorn::AsyncResult<Svc::ListMethod::Result>& result) override;

  // The catalog: the same object for every call.
  const std::shared_ptr<const Svc::ListResult>& GetCatalog() const { return catalog_; }

 private:
  std::shared_ptr<const Svc::ListResult> catalog_;
};
