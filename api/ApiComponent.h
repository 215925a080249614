/*
 * Ties the API door to the daemon through one constant table of functions. Some entries work from
 * settings alone and tell what the door would take (ports, connection caps, arrivals), while make
 * builds the ApiDoor itself from the assembly's road. With the API disabled, ports and caps add
 * nothing and arrivals is 0, yet make still returns a door, which then reports itself disabled.
 */
#pragma once

// The API's descriptor (collector/road/Component.h): the API door over the
// road's statistics store and decoder, its fixed TCP port 6832 on every
// address, and the local socket.

#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "api/ApiDoor.h"
#include "api/detail/ApiSettings.h"
#include "auth/ProviderMetrics.h"
#include "collector/road/Component.h"
#include "farwind/ExportCounters.h"
#include "sorn/http/Server.h"
#include "sorn/http/ServerMetrics.h"
#include "sorn/http/UnixServer.h"

namespace Api {

// Whether the road decodes and counts: only for the API.
inline Road::Counting CountingOf(const ApiSettings& settings) {
  return {settings.enabled, settings.maxOperationsPerService};
}

inline constexpr Component<ApiSettings> kComponent{
    .part = &kApiPart,
    .read = &ReadApiSettings,
    .make = [](const ApiSettings& settings, Assembly& assembly) -> std::unique_ptr<Door> {
      return std::make_unique<ApiDoor>(settings, assembly.road.Decoder(), assembly.road.Stats(),
                                       assembly.road.MainLoop(), assembly.listening);
    },
    .check = &CheckApiSettings,
    .declared = []() -> DeclaredFamilies {
      // The null arguments serve because only the family lists are asked for here. The three
      // sources and their places follow ApiDoor::GetSources, so a source added there belongs here
      // too.
      return {
          {ScrapePlace::kServe, Sorn::Transport::PicoHttp::MakeServerMetrics(nullptr)->Families()},
          {ScrapePlace::kServe, MakeIdentityProviderMetrics(nullptr)->Families()},
          {ScrapePlace::kExport, MakeExportMetrics()->Families()}};
    },
    .ports =
        [](const ApiSettings& settings, const Road::Settings&, ComponentPorts& ports) {
          if (!settings.enabled) return;
          ports.push_back(
              {"",
               "the API's TCP port",
               true,
               kApiPort,
               {boost::asio::ip::make_address("0.0.0.0"), boost::asio::ip::make_address("::")}});
        },
    .caps =
        [](const ApiSettings& settings, std::uint64_t limit, ConnectionCaps& caps) {
          // A disabled API adds no cap; an enabled one adds the TCP cap, and a second for the
          // local socket only when its path is set. That second cap is a constant and does not
          // move with limit.
          if (!settings.enabled) return;
          // The TCP cap follows the limit, as the API's listener computes it.
          caps.push_back(
              {"API (TCP)", Sorn::Asio::ConnectionLimiter::CapForDescriptorLimit(limit)});
          if (!settings.socketPath.empty()) {
            caps.push_back(
                {"local socket", Sorn::Transport::PicoHttp::UnixServer::kDefaultMaxConnections});
          }
        },
    .arrivals = [](const ApiSettings& settings) { return settings.enabled ? 1 : 0; },
    .doors =
        [](DoorEntries& doors) {
          // No settings reach this function, so both doors are listed whether or not the API is
          // enabled.
          doors.push_back(
              {"TCP", nullptr, std::to_string(kApiPort), "the JSON-RPC API, on every address"});
          doors.push_back({"Unix socket",
                           &DeclaredKey<kApiKeys, "/localApi/socketPath">(),
                           {},
                           "the API for local administrators"});
        },
};

}  // namespace Api
