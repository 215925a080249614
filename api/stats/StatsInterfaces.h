#pragma once

// The statistics pieces of the API assembly: the counters and queries
// services bound as API interfaces, the guarded set of the administrator
// authorisation, and the authorisation itself. Called by the API service's
// constructor on the API thread: once every guarded interface is bound,
// GuardedSetOf and MakeAdminAuthz around the head of the chain.
// MakeStatsInterfaces binds the counters and queries services: the API
// service adds the stream and export services to what it gives, and the
// in-process tests and benchmarks use it as it stands.

#include <memory>
#include <vector>

#include "auth/RequireAdminUserAuthz.h"
#include "sorn/core/provider/AsyncApiInterface.h"
#include "stats_api/CountersService.h"
#include "stats_api/QueriesService.h"

class Service;
class SpanProcessorService;
class StatsService;
class StreamService;

struct StatsInterfaces {
  // The queries service is also the stream service's source of queries.
  std::shared_ptr<QueriesService> queries;
  std::shared_ptr<CountersService> counters;
  // [counters, queries]: the start of the provider's interface list.
  std::vector<Sorn::Provider::AsyncApiInterfacePtr> interfaces;
};

// `apiLoop` runs the query expiry timers (and must outlive the services).
StatsInterfaces MakeStatsInterfaces(Service& apiLoop, const std::shared_ptr<StatsService>& stats);

// Hands the decoder's batches to the streams' span matching as the streams
// select them: the spans some stream selects, in runs, and no batch at all
// while no stream selects any. Undone by decoder.RemoveHandler(streams.get()).
void FeedStreams(SpanProcessorService& decoder, const std::shared_ptr<StreamService>& streams);

// The identifiers of the interfaces that only administrators may call.
RequireAdminUserAuthz::GuardedSet GuardedSetOf(
    const std::vector<Sorn::Provider::AsyncApiInterfacePtr>& guarded);

// The services that only administrators may call, as the metadata files say
// (api/metadata/*.toml, [authentication] services). `bound` are the
// application interfaces of the provider: each must be one of them and each
// of them must be bound, or this throws std::logic_error naming the service
// (an application service open to every caller, or published as guarded and
// missing, is a fault of the build, never a configuration).
RequireAdminUserAuthz::GuardedSet AdministratorServicesOf(
    const std::vector<Sorn::Provider::AsyncApiInterfacePtr>& bound);

// The administrator authorisation over `next`; its refusals are delivered on `apiLoop`.
std::shared_ptr<Sorn::Core::AsyncApiProvider> MakeAdminAuthz(
    Service& apiLoop, RequireAdminUserAuthz::GuardedSet guarded,
    Sorn::Core::AsyncApiProviderPtr next);
