#pragma once

// The OTLP/HTTP listener's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/ListenSettings.h"
#include "door/BodyKit.h"

namespace Otlp {

using Listen =
    ListenKeys<"/otlp", "OTLP/HTTP listener", "localhost", "4318",
               "address of the OTLP/HTTP listener, as \"/admin/address\" (\"localhost\": "
               "127.0.0.1 and ::1, as the SDKs' default endpoint may be either); a name "
               "that does not resolve: fatal">;

using Connections = ConnectionKeys<"/otlp", "OTLP/HTTP door">;

inline constexpr std::array kKeys{Listen::kAddressKey, Listen::kPortKey, Connections::kCapKey,
                                  Connections::kPerPeerKey, Connections::kIdleKey};

inline constexpr ConfigPart kPart{
    .title = "OTLP/HTTP intake",
    .folder = "otlp/",
    .about = "POST /v1/traces in protobuf or JSON, captured and decoded with the datagrams.",
    .keys = kKeys};

// The port before the address (ReadListenSettings); port 0: no listener.
// Then the connection keys.
BodyDoorSettings ReadSettings(const JsonConfig& config);

}  // namespace Otlp
