#pragma once

// The descriptor of a door of whole bodies that listens on one address and
// port and hands its bodies to the road's body intake (OTLP/HTTP,
// OTLP/gRPC): made with its ListenSettings and the road's BodyIntake, its
// port checked and its connection cap (kCap, named kName) counted when its
// port is not 0.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "collector/road/Component.h"
#include "door/HttpDoor.h"

template <typename D, const ConfigPart& kPart, ListenSettings (*kRead)(const JsonConfig&),
          const ConfigKey& kPortKey, ConfigKeyName kName, std::size_t kCap,
          DeclaredFamilies (*kDeclared)()>
inline constexpr Component<ListenSettings> kBodyListener{
    .part = &kPart,
    .read = kRead,
    .make = [](const ListenSettings& settings, Assembly& assembly) -> std::unique_ptr<Door> {
      return std::make_unique<D>(settings, assembly.road.Bodies());
    },
    .declared = kDeclared,
    .ports = [](const ListenSettings& settings, const Road::Settings&,
                ComponentPorts& ports) { AddListenPort(ports, kPortKey, settings); },
    .caps =
        [](const ListenSettings& settings, std::uint64_t, ConnectionCaps& caps) {
          if (settings.port != 0) caps.push_back({std::string(kName.View()), kCap});
        },
};
