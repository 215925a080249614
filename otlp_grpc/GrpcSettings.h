#pragma once

// The OTLP/gRPC listener's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>
#include <cstddef>

#include "collector/runtime/ConfigKey.h"
#include "door/HttpDoor.h"

namespace OtlpGrpc {

// Connections open at once over the door's addresses (its listeners share
// one limiter), the oldest idle giving way to a new one: what the door
// counts against the process's descriptors.
inline constexpr std::size_t kMaxConnections = 64;

inline constexpr std::array kKeys{
    ConfigKey{.key = "/otlpGrpc/address",
              .type = KeyType::kString,
              .defaultJson = "\"localhost\"",
              .values = "an address or a host name",
              .meaning = "address of the OTLP/gRPC listener, as \"/admin/address\" (\"localhost\": "
                         "127.0.0.1 and ::1); a name given that does not resolve: fatal (the "
                         "default: the door is down)"},
    ConfigKey{.key = "/otlpGrpc/port",
              .type = KeyType::kUint64,
              .defaultJson = "4317",
              .min = 0,
              .max = 65535,
              .meaning = "port of the OTLP/gRPC listener; 0: none; above 65535: fatal"},
};

inline constexpr ConfigPart kPart{
    .title = "OTLP/gRPC intake",
    .folder = "otlp_grpc/",
    .about =
        "opentelemetry.proto.collector.trace.v1.TraceService/Export over gRPC (HTTP/2 "
        "without TLS), captured and decoded with the datagrams.",
    .keys = kKeys};

// The port before the address (ReadListenSettings); port 0: no listener.
ListenSettings ReadSettings(const JsonConfig& config);

}  // namespace OtlpGrpc
