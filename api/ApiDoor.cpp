#include "api/ApiDoor.h"

#include <string>
#include <utility>
#include <vector>

#include "api/detail/SornService.h"
#include "auth/ProviderMetrics.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/runtime/LoopThread.h"
#include "collector/stats/StatsService.h"
#include "farwind/ExportCounters.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/http/ServerCounters.h"
#include "sorn/http/ServerMetrics.h"
#include "sorn/http/UnixServer.h"

ApiDoor::ApiDoor(ApiSettings settings, std::shared_ptr<SpanProcessorService> decoder,
                 std::shared_ptr<StatsService> stats, Service& mainLoop,
                 std::function<void()> listening)
    : settings_(std::move(settings)),
      decoder_(std::move(decoder)),
      mainLoop_(mainLoop),
      listening_(std::move(listening)),
      stats_(std::move(stats)),
      localFile_(std::make_shared<Sorn::Transport::PicoHttp::UnixSocketFile>()),
      localDoor_(std::make_shared<Sorn::DoorState>("local socket")),
      providerDoor_(std::make_shared<Sorn::DoorState>("identity provider", false)) {
  if (!settings_.enabled) return;
  const std::string port = std::to_string(SornService::kApiPort);
  ipv4Door_ = std::make_shared<Sorn::DoorState>("api 0.0.0.0:" + port);
  ipv6Door_ = std::make_shared<Sorn::DoorState>("api [::]:" + port);
  counters_ = std::make_shared<Sorn::Transport::PicoHttp::ServerCounters>();
}

ApiDoor::~ApiDoor() = default;

void ApiDoor::Open() {
  if (!settings_.enabled) {
    localDoor_->Set(Sorn::DoorState::Status::kDisabled);
    providerDoor_->Set(Sorn::DoorState::Status::kDisabled);
    return;
  }
  // The API thread starts here rather than with the other doors' threads:
  // the assembly (metadata files, the provider chain, the certificate
  // cache's first fetch) is most of the start's time, and nothing the main
  // thread opens after this door needs it, so it runs beside them.
  StartApiThread();
}

void ApiDoor::Start() {}

void ApiDoor::StartApiThread() {
  LocalApiSettings local;
  local.socketPath = settings_.socketPath;
  local.group = settings_.group;
  local.file = localFile_;
  ApiDoors doors{ipv4Door_, ipv6Door_, localDoor_, providerDoor_};
  // The thread lives until the process ends, and the service with it.
  StartLoopThread("pylo-api",
                  [stats = stats_, decoder = decoder_, port = settings_.reverseProxyPort,
                   &mainLoop = mainLoop_, listening = listening_, local = std::move(local),
                   counters = counters_, doors = std::move(doors)] {
                    SornService api(stats, decoder, port, mainLoop, local, counters, doors);
                    // The API listens once it is constructed.
                    listening();
                    api.Run();
                  });
}

void ApiDoor::Stop() { localFile_->Remove(); }

Door::States ApiDoor::GetStates() const {
  if (!settings_.enabled) return {localDoor_};
  return {ipv4Door_, ipv6Door_, localDoor_};
}

PlacedSources ApiDoor::GetSources() const {
  PlacedSources sources;
  if (counters_) {
    sources.push_back(
        {ScrapePlace::kServe, Sorn::Transport::PicoHttp::MakeServerMetrics(counters_)});
  }
  sources.push_back({ScrapePlace::kServe, MakeIdentityProviderMetrics(providerDoor_)});
  sources.push_back({ScrapePlace::kExport, MakeExportMetrics()});
  return sources;
}
