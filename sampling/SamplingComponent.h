/*
 * Ties the settings reader, the door, its port, its connection cap and its listing into one
 * constant of pointers and captureless lambdas. The Settings that `read` yields are what `make`,
 * `ports` and `caps` work from; `make` needs nothing of the Assembly.
 */
#pragma once

// The sampling endpoint's descriptor (collector/road/Component.h): it
// answers from its strategies and takes nothing onto the road.

#include <cstdint>
#include <memory>

#include "collector/road/Component.h"
#include "door/HttpDoor.h"
#include "sampling/detail/SamplingDoor.h"
#include "sampling/detail/SamplingSettings.h"

namespace Sampling {

inline constexpr Component<Settings> kComponent{
    .part = &kPart,
    .read = &ReadSettings,
    .make = [](const Settings& settings, Assembly&) -> std::unique_ptr<Door> {
      return std::make_unique<SamplingDoor>(settings);
    },
    .declared = &SamplingDoor::Declared,
    .ports = [](const Settings& settings, const Road::Settings&,
                ComponentPorts& ports) { AddListenPort(ports, Listen::kPortKey, settings.listen); },
    .caps =
        [](const Settings& settings, std::uint64_t, ConnectionCaps& caps) {
          // With port 0 no cap is added, so kMaxConnections is not reported for this endpoint.
          if (settings.listen.port != 0) caps.push_back({"sampling", kMaxConnections});
        },
    .doors =
        [](DoorEntries& doors) {
          doors.push_back({"TCP", &Listen::kPortKey, {}, "Jaeger sampling strategies"});
        },
};

}  // namespace Sampling
