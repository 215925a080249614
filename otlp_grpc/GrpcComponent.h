#pragma once

// The OTLP/gRPC intake's descriptor (collector/road/Component.h): its
// messages take the road's body intake, with the OTLP/HTTP door's bodies.

#include <cstdint>
#include <memory>

#include "collector/road/Component.h"
#include "door/HttpDoor.h"
#include "otlp_grpc/GrpcDoor.h"
#include "otlp_grpc/GrpcSettings.h"

namespace OtlpGrpc {

inline constexpr Component<ListenSettings> kComponent{
    .part = &kPart,
    .read = &ReadSettings,
    .make = [](const ListenSettings& settings, Assembly& assembly) -> std::unique_ptr<Door> {
      return std::make_unique<GrpcDoor>(settings, assembly.road.Bodies());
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
          if (settings.port != 0) caps.push_back({"OTLP/gRPC", kMaxConnections});
        },
};

}  // namespace OtlpGrpc
