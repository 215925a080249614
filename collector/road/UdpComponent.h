#pragma once

// The UDP intake's descriptor (Component.h): Jaeger agent datagrams on the
// compact protocol's fixed port and the binary one's (UdpDoor). Its keys
// are the road's intake part, which the road reads: the receive pool and
// the intake threads' nice value are the road's too.

#include <memory>
#include <string>

#include "collector/intake/IntakeMetrics.h"
#include "collector/intake/IntakeSettings.h"
#include "collector/intake/UdpDoor.h"
#include "collector/road/Component.h"

namespace Udp {

struct Settings {};

inline constexpr Component<Settings> kComponent{
    .read = [](const JsonConfig&) { return Settings{}; },
    .make = [](const Settings&, Assembly& assembly) -> std::unique_ptr<Door> {
      Road& road = assembly.road;
      return std::make_unique<UdpDoor>(
          road.GetSettings().intake, road.Pool(),
          [&road](Scap::Format format, auto& datagrams) { road.TakeDatagrams(format, datagrams); });
    },
    .declared = []() -> DeclaredFamilies {
      return {{ScrapePlace::kReceive, MakeUdpSocketMetrics({})->Families()},
              {ScrapePlace::kDrain, MakeUdpDrainMetrics(nullptr)->Families()}};
    },
    .ports =
        [](const Settings&, const Road::Settings& road, ComponentPorts& ports) {
          ports.push_back({"", "the compact protocol's UDP port", false, kAgentPort,
                           UdpListenAddresses(road.intake.address)});
          if (road.intake.binaryPort != 0) {
            ports.push_back({DeclaredKey<kIntakeKeys, "/udp/binaryPort">().key, "", false,
                             road.intake.binaryPort,
                             UdpListenAddresses(road.intake.binaryAddress)});
          }
        },
    .doors =
        [](DoorEntries& doors) {
          doors.push_back(
              {"UDP", nullptr, std::to_string(kAgentPort), "Jaeger agent batches, Thrift compact"});
          doors.push_back({"UDP",
                           &DeclaredKey<kIntakeKeys, "/udp/binaryPort">(),
                           {},
                           "Jaeger agent batches, Thrift binary"});
        },
};

}  // namespace Udp
