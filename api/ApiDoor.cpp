#include "api/ApiDoor.h"

#include <future>
#include <string>
#include <utility>
#include <vector>

#include "api/detail/SornService.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/UdpDoor.h"
#include "collector/runtime/LoopThread.h"
#include "collector/stats/StatsService.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/http/ServerCounters.h"
#include "sorn/http/UnixServer.h"

ApiDoor::ApiDoor(ApiSettings settings, int intakeNice,
                 std::shared_ptr<SpanProcessorService> decoder, Service& mainLoop,
                 std::function<void()> listening)
    : settings_(std::move(settings)),
      intakeNice_(intakeNice),
      decoder_(std::move(decoder)),
      mainLoop_(mainLoop),
      listening_(std::move(listening)),
      localFile_(std::make_shared<Sorn::Transport::PicoHttp::UnixSocketFile>()),
      localDoor_(std::make_shared<Sorn::DoorState>("local socket")),
      providerDoor_(std::make_shared<Sorn::DoorState>("identity provider", false)) {
  if (!settings_.enabled) return;
  const std::string port = std::to_string(SornService::kApiPort);
  ipv4Door_ = std::make_shared<Sorn::DoorState>("api 0.0.0.0:" + port);
  ipv6Door_ = std::make_shared<Sorn::DoorState>("api [::]:" + port);
  counters_ = std::make_shared<Sorn::Transport::PicoHttp::ServerCounters>();
  // The statistics store, counting every decoded batch.
  stats_ = std::make_shared<StatsService>(mainLoop_, StatsService::kDefaultMaxPairs,
                                          StatsService::kMaxQueuedWeight,
                                          settings_.maxOperationsPerService);
  decoder_->AddRunHandler(stats_.get(),
                          [stats = stats_](const std::vector<SpanProcessorService::BatchPtr>& run) {
                            stats->PostBatches(run);
                          });
}

ApiDoor::~ApiDoor() = default;

void ApiDoor::Open() {
  if (!settings_.enabled) {
    localDoor_->Set(Sorn::DoorState::Status::kDisabled);
    providerDoor_->Set(Sorn::DoorState::Status::kDisabled);
    return;
  }
  // The decoder drops what reaches it before its loop turns (a decoder no
  // thread runs drops everything), so its loop turns before any door
  // starts taking datagrams or bodies: those of the first moments counted
  // too.
  StartLoopThread("pylo-decode", [decoder = decoder_, nice = intakeNice_] {
    RaiseIntakeThread(nice);
    decoder->Run();
  });
  StartLoopThread("pylo-stats", [stats = stats_, nice = intakeNice_] {
    RaiseIntakeThread(nice);
    stats->Run();
  });
  // The API thread starts here rather than with the other doors' threads:
  // the assembly (metadata files, the provider chain, the certificate
  // cache's first fetch) is most of the start's time, and nothing the main
  // thread opens after this door needs it, so it runs beside them.
  StartApiThread();
  std::promise<void> turning;
  decoder_->Post([&turning] { turning.set_value(); });
  turning.get_future().wait();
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
