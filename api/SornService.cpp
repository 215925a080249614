#include "api/detail/SornService.h"

#include <vector>

#include "api/AuthChain.h"
#include "api/MetadataInterfaces.h"
#include "api/adapters/LoggerEx.h"
#include "api/adapters/ServiceEnqueuer.h"
#include "api/stats/StatsInterfaces.h"
#include "auth/LocalPeerAuthn.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/runtime/LoopThread.h"
#include "farwind/FarwindService.h"
#include "farwind/FarwindSvc.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/core/provider/AsyncApiInterface.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "sorn/core/provider/KeptAnswers.h"
#include "sorn/http/Server.h"
#include "sorn/http/UnixServer.h"
#include "sorn/metadata/introspection/IntrospectionServices.h"
#include "stats_api/CountersService.h"
#include "stats_api/QueriesService.h"
#include "stats_api/StreamService.h"

namespace {

// One family of the TCP listener, told to its door; a family that does not
// listen is logged at warning (the transport's own line is at info), unless
// the host has no such family at all.
void TellFamily(Logger& logger, Sorn::DoorState* door, const char* family,
                const boost::asio::ip::tcp::endpoint& endpoint,
                const boost::system::error_code& result) {
  using Status = Sorn::DoorState::Status;
  const std::string where = Sorn::Asio::EndpointToString(endpoint);
  if (!result) {
    if (door) door->Set(Status::kUp);
    return;
  }
  const std::string why = std::string(family) + " " + where + ": " + result.message();
  if (result == boost::asio::error::address_family_not_supported) {
    if (door) door->Set(Status::kAbsent, why);
    return;
  }
  PYLO_LOG(logger, kWarning) << "The API does not listen on " << where << ": " << result.message();
  if (door) door->Set(Status::kDown, why);
}

}  // namespace

SornService::SornService(std::shared_ptr<StatsService> stats,
                         std::shared_ptr<SpanProcessorService> spanProcessor,
                         int32_t reverseProxyPort, Service& mainLoop, LocalApiSettings local,
                         std::shared_ptr<Sorn::Transport::PicoHttp::ServerCounters> counters,
                         ApiDoors doors)
    : stats_(std::move(stats)), spanProcessor_(std::move(spanProcessor)) {
  // The statistics services, in the order they depend on each other: the
  // counters and queries, bound as the in-process tests bind them (the
  // queries' expiry timers run on this loop), the streams over the queries,
  // the export (it reads the same statistics and every decoded batch; its
  // senders run on threads of their own while an export exists).
  StatsInterfaces statistics = MakeStatsInterfaces(*this, stats_);
  auto stream = std::make_shared<StreamService>(statistics.queries);
  auto farwind = std::make_shared<FarwindService>(stats_, spanProcessor_);
  // The stream thread: it keeps the stream service and runs its loop for
  // the life of the process.
  StartLoopThread("pylo-stream", [stream] { stream->Run(); });
  // The spans the streams select go to their span matching (without a
  // stream that selects spans, no batch is made for them); the handler only
  // posts to the stream thread.
  FeedStreams(*spanProcessor_, stream);
  // The application interfaces start the list, in the order the local
  // provider registers them: counters, queries, streams, export.
  std::vector<Sorn::Provider::AsyncApiInterfacePtr> interfaces = std::move(statistics.interfaces);
  interfaces.push_back(StreamService::Svc::BindService(stream));
  interfaces.push_back(Com::Morvex::Pylo::FarwindSvc::BindService(farwind));
  // Only administrators may call these, as the metadata files say; nothing
  // registered later joins them.
  RequireAdminUserAuthz::GuardedSet guarded = AdministratorServicesOf(interfaces);
  // The metadata services follow, open to every caller; a metadata file that
  // fails to load costs only its own answers. What they and introspection
  // answer never changes while the process runs: their outputs are kept,
  // written, for the calls that repeat them.
  auto answers = std::make_shared<Sorn::Provider::AnswerCache>();
  const std::size_t firstMetadata = interfaces.size();
  AppendMetadataInterfaces(interfaces);
  for (std::size_t i = firstMetadata; i < interfaces.size(); ++i) {
    interfaces[i] = Sorn::Provider::KeepAnswers(std::move(interfaces[i]), answers);
  }

  // The end of the provider chain: finds the interface and the method of a
  // call; its invocations run on this service's loop.
  auto localProvider = Sorn::Provider::AsyncLocalProvider<>::Create(
      Sorn::Asio::MakeServiceEnqueuer(*this), interfaces);

  // The head of the chain. Each link made from here on wraps the head it is
  // given and becomes the new head; the server takes the outermost.
  // Introspection is registered on the local provider itself, outside the
  // guarded set: any client may ask what the API offers.
  Sorn::Core::AsyncApiProviderPtr head =
      Sorn::Provider::Introspection::RegisterServices(localProvider, answers);
  // Every transport and signature-filter line is written on this service's channel.
  auto transportLogger = std::make_shared<LoggerEx>(logger_);
  // Signed requests take room in the replay store only once authorised.
  auto replays = std::make_shared<Sorn::Security::Filters::ReplayStore>();
  head =
      MakeAdminAuthz(*this, std::move(guarded), MakeReplayRecorder(head, replays, transportLogger));
  // The local socket's chain: the kernel's account of the caller instead of
  // tokens, before the same authorisation.
  Sorn::Core::AsyncApiProviderPtr localHead = std::make_shared<LocalPeerAuthnFilter>(head);

  // Authentication: the certificate cache (first fetch now, refreshes on the
  // main loop), the bearer and holder-of-key filters and the request-signature
  // filter outermost.
  CertificateCacheSettings certificates;
  certificates.state = doors.identityProvider;
  head = BuildAuthChain(head, reverseProxyPort, mainLoop, this, transportLogger, replays,
                        certificates);

  Sorn::Transport::PicoHttp::ServerConfig config;
  // The server's own timeouts and body bound are the API's.
  config.counters = std::move(counters);
  // Wide request bodies are read on a thread of their own (like the stream
  // thread, for the life of the process): the API thread only makes the call.
  auto reader = std::make_shared<Service>();
  StartLoopThread("pylo-api-read", [reader] { reader->Run(); });
  config.readApart = [reader](std::function<void()> task) { reader->Post(std::move(task)); };
  // A listener that cannot accept (descriptors run out) is down on /health
  // until it takes a connection again; it listened, or it would not accept.
  const auto watch = [](std::shared_ptr<Sorn::DoorState> door) {
    return [door](bool, bool failing, const std::string& why) {
      if (!door) return;
      if (failing) {
        door->Set(Sorn::DoorState::Status::kDown,
                  "cannot accept connections (" + why + "); tried again every 0.5 s");
      } else {
        door->Set(Sorn::DoorState::Status::kUp);
      }
    };
  };
  config.acceptWatch = [v4 = watch(doors.ipv4), v6 = watch(doors.ipv6)](bool isV6, bool failing,
                                                                        const std::string& why) {
    (isV6 ? v6 : v4)(isV6, failing, why);
  };
  server_ = std::make_shared<Sorn::Transport::PicoHttp::TcpServer>(
      GetIoContext(), kApiPort, head, Sorn::Asio::MakeServiceEnqueuer(*this), transportLogger,
      nullptr, config);
  // A failure is logged; the service runs on without the API.
  if (server_->Listen()) {
    PYLO_LOG(logger_, kError) << "The API cannot listen on port " << kApiPort << " ("
                              << server_->ListenFailureText()
                              << "): API calls are taken on the local socket only, if at all.";
  }
  TellFamily(logger_, doors.ipv4.get(), "IPv4", server_->Endpoint4(), server_->ListenResult4());
  TellFamily(logger_, doors.ipv6.get(), "IPv6", server_->Endpoint6(), server_->ListenResult6());

  using Status = Sorn::DoorState::Status;
  if (!local.socketPath.empty()) {
    config.acceptWatch = watch(doors.local);
    localServer_ = std::make_shared<Sorn::Transport::PicoHttp::UnixServer>(
        GetIoContext(), local.socketPath, local.group, localHead,
        Sorn::Asio::MakeServiceEnqueuer(*this), transportLogger, nullptr, config, local.file);
    // As for TCP: a failure is logged (at error), the rest of the API goes on.
    if (localServer_->Listen()) {
      if (doors.local) {
        doors.local->Set(Status::kDown, local.socketPath + ": " + localServer_->FailureText());
      }
    } else if (doors.local) {
      doors.local->Set(Status::kUp);
    }
  } else if (doors.local) {
    doors.local->Set(Status::kDisabled);
  }
}

SornService::~SornService() = default;
