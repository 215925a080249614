#pragma once

// The OTLP/HTTP intake's descriptor (collector/road/Component.h): its
// bodies take the road's body intake.

#include <cstdint>
#include <memory>

#include "collector/road/Component.h"
#include "door/HttpDoor.h"
#include "otlp/OtlpDoor.h"
#include "otlp/OtlpServer.h"
#include "otlp/OtlpSettings.h"

namespace Otlp {

inline constexpr Component<ListenSettings> kComponent{
    .part = &kPart,
    .read = &ReadSettings,
    .make = [](const ListenSettings& settings, Assembly& assembly) -> std::unique_ptr<Door> {
      return std::make_unique<OtlpDoor>(settings, assembly.road.Bodies());
    },
    .declared = []() -> DeclaredFamilies {
      return {
          {ScrapePlace::kIntake,
           Metrics::MakeByResultSource<Counters, kMetricRows, kMetricReader>(nullptr)->Families()}};
    },
    .ports = [](const ListenSettings& settings, const Road::Settings&,
                ComponentPorts& ports) { AddListenPort(ports, Listen::kPortKey, settings); },
    .caps =
        [](const ListenSettings& settings, std::uint64_t, ConnectionCaps& caps) {
          if (settings.port != 0) caps.push_back({"OTLP/HTTP", OtlpServer::kMaxConnections});
        },
};

}  // namespace Otlp
