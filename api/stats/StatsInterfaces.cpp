/*
 * Builds the counters and queries services and connects the statistics side of the API to its
 * surroundings: decoded batches go to the stream service, and the bound interfaces are matched
 * against the administrator list. The set that comes out of this match is what MakeAdminAuthz
 * guards in front of the next provider.
 */
#include "api/stats/StatsInterfaces.h"

#include <stdexcept>
#include <string>

#include "api/adapters/ServiceEnqueuer.h"
#include "api/stats/AdministratorServices.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "sorn/core/call/InterfaceIdentifier.h"
#include "stats_api/StreamService.h"

StatsInterfaces MakeStatsInterfaces(Service& apiLoop, const std::shared_ptr<StatsService>& stats) {
  StatsInterfaces out;
  out.queries = std::make_shared<QueriesService>(apiLoop, stats);
  out.counters = std::make_shared<CountersService>();
  out.interfaces.push_back(CountersService::Svc::BindService(out.counters));
  out.interfaces.push_back(QueriesService::Bind(out.queries));
  return out;
}

void FeedStreams(SpanProcessorService& decoder, const std::shared_ptr<StreamService>& streams) {
  // The raw pointer keeps nothing alive; the two callbacks do, as each holds a share of streams.
  decoder.AddSelectingHandler(
      streams.get(),
      [streams](const std::vector<SpanProcessorService::BatchPtr>& batches,
                const SpanProcessorService::SelectionPtr& selection) {
        streams->PostBatches(batches, selection);
      },
      [streams] { return streams->Selection(); });
}

RequireAdminUserAuthz::GuardedSet GuardedSetOf(
    const std::vector<Sorn::Provider::AsyncApiInterfacePtr>& guarded) {
  RequireAdminUserAuthz::GuardedSet set;
  for (const auto& iface : guarded) {
    // Null entries are skipped, as they have no identifier to guard.
    if (iface) set.insert(iface->GetIdentifier());
  }
  return set;
}

// Throws unless the bound services and kAdministratorServices match exactly. With A and B listed,
// binding A and C fails in the first loop at C, and binding A alone fails in the second at B. So
// bound must not yet hold services open to every caller, such as the metadata ones.
RequireAdminUserAuthz::GuardedSet AdministratorServicesOf(
    const std::vector<Sorn::Provider::AsyncApiInterfacePtr>& bound) {
  RequireAdminUserAuthz::GuardedSet guarded;
  for (std::string_view id : kAdministratorServices) {
    guarded.insert(Sorn::Core::InterfaceIdentifier::Create(std::string(id)));
  }
  RequireAdminUserAuthz::GuardedSet boundIds = GuardedSetOf(bound);
  for (const auto& id : boundIds) {
    if (!guarded.count(id)) {
      throw std::logic_error("the service " + id->GetName() +
                             " is bound but the metadata files leave it open to every caller");
    }
  }
  for (const auto& id : guarded) {
    if (!boundIds.count(id)) {
      throw std::logic_error("the metadata files guard the service " + id->GetName() +
                             ", which is not bound");
    }
  }
  return guarded;
}

std::shared_ptr<Sorn::Core::AsyncApiProvider> MakeAdminAuthz(
    Service& apiLoop, RequireAdminUserAuthz::GuardedSet guarded,
    Sorn::Core::AsyncApiProviderPtr next) {
  // The enqueuer refers to apiLoop, which must therefore outlive the returned provider.
  return std::make_shared<RequireAdminUserAuthz>(Sorn::Asio::MakeServiceEnqueuer(apiLoop),
                                                 std::move(guarded), std::move(next));
}
