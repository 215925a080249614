#include "api/stats/StatsInterfaces.h"

#include "api/adapters/ServiceEnqueuer.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"

StatsInterfaces MakeStatsInterfaces(Service& apiLoop, const std::shared_ptr<StatsService>& stats) {
  StatsInterfaces out;
  out.queries = std::make_shared<QueriesService>(apiLoop, stats);
  out.counters = std::make_shared<CountersService>();
  out.interfaces.push_back(CountersService::Svc::BindService(out.counters));
  out.interfaces.push_back(QueriesService::Bind(out.queries));
  return out;
}

RequireAdminUserAuthz::GuardedSet GuardedSetOf(
    const std::vector<Sorn::Provider::AsyncApiInterfacePtr>& guarded) {
  RequireAdminUserAuthz::GuardedSet set;
  for (const auto& iface : guarded) {
    if (iface) set.insert(iface->GetIdentifier());
  }
  return set;
}

std::shared_ptr<Sorn::Core::AsyncApiProvider> MakeAdminAuthz(
    Service& apiLoop, RequireAdminUserAuthz::GuardedSet guarded,
    Sorn::Core::AsyncApiProviderPtr next) {
  return std::make_shared<RequireAdminUserAuthz>(Sorn::Asio::MakeServiceEnqueuer(apiLoop),
                                                 std::move(guarded), std::move(next));
}
