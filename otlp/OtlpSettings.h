#pragma once

// The OTLP/HTTP listener's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>

#include "collector/runtime/ConfigKey.h"
#include "door/HttpDoor.h"

namespace Otlp {

inline constexpr std::array kKeys{
    ConfigKey{.key = "/otlp/address",
              .type = KeyType::kString,
              .defaultJson = "\"localhost\"",
              .values = "an address or a host name",
              .meaning = "address of the OTLP/HTTP listener, as \"/admin/address\" (\"localhost\": "
                         "127.0.0.1 and ::1, as the SDKs' default endpoint may be either); a name "
                         "that does not resolve: fatal"},
    ConfigKey{.key = "/otlp/port",
              .type = KeyType::kUint64,
              .defaultJson = "4318",
              .min = 0,
              .max = 65535,
              .meaning = "port of the OTLP/HTTP listener; 0: none; above 65535: fatal"},
};

inline constexpr ConfigPart kPart{
    .title = "OTLP/HTTP intake",
    .folder = "otlp/",
    .about = "POST /v1/traces in protobuf or JSON, captured and decoded with the datagrams.",
    .keys = kKeys};

// The port before the address (ReadListenSettings); port 0: no listener.
ListenSettings ReadSettings(const JsonConfig& config);

}  // namespace Otlp
