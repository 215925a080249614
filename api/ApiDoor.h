#pragma once

// The API as a door: the API thread, which assembles the API service on its
// own stack over the road's statistics store and decoder, and opens its
// doors there (TCP port 6832 on each family, the local socket). With
// "/sornServices/enabled" false none of them is made (nor does the road
// count): the datagrams are only captured, and the API's doors say
// "disabled". Main thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include "api/detail/ApiSettings.h"
#include "collector/runtime/Door.h"

class Service;
class SpanProcessorService;
class StatsService;

namespace Sorn::Transport::PicoHttp {
class ServerCounters;
class UnixSocketFile;
}  // namespace Sorn::Transport::PicoHttp

class ApiDoor final : public Door {
 public:
  // listening: called on the API thread once the API listens (or failed to).
  // stats: the road's statistics store (null without the API).
  ApiDoor(ApiSettings settings, std::shared_ptr<SpanProcessorService> decoder,
          std::shared_ptr<StatsService> stats, Service& mainLoop, std::function<void()> listening);
  ~ApiDoor() override;

  // The API thread, which assembles the API while the doors after this one
  // open; a disabled API's doors are set. The API opens its listeners on
  // its own thread, once assembled.
  void Open() override;
  // Nothing: the API thread runs from Open.
  void Start() override;
  // No new local caller finds the socket; those connected are cut off with
  // the process.
  void Stop() override;
  // Each family's listener and the local socket (the local socket alone
  // without the API).
  States GetStates() const override;
  // Its listener's counters, the identity provider's, and the statistics
  // exporters' (the process's, written also without the API).
  PlacedSources GetSources() const override;

  bool Enabled() const { return settings_.enabled; }
  // The peer the certificate cache fetches from: shown on /health, never
  // failing it.
  const std::shared_ptr<Sorn::DoorState>& IdentityProvider() const { return providerDoor_; }
  const std::shared_ptr<Sorn::Transport::PicoHttp::ServerCounters>& Counters() const {
    return counters_;
  }

 private:
  void StartApiThread();

  ApiSettings settings_;
  std::shared_ptr<SpanProcessorService> decoder_;
  Service& mainLoop_;
  std::function<void()> listening_;
  std::shared_ptr<StatsService> stats_;
  std::shared_ptr<Sorn::Transport::PicoHttp::ServerCounters> counters_;
  std::shared_ptr<Sorn::Transport::PicoHttp::UnixSocketFile> localFile_;
  std::shared_ptr<Sorn::DoorState> ipv4Door_;
  std::shared_ptr<Sorn::DoorState> ipv6Door_;
  std::shared_ptr<Sorn::DoorState> localDoor_;
  std::shared_ptr<Sorn::DoorState> providerDoor_;
};
