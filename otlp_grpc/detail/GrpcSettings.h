#pragma once

// The OTLP/gRPC listener's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>
#include <cstddef>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/ListenSettings.h"
#include "door/BodyKit.h"

namespace OtlpGrpc {

// Connections open at once over the door's addresses (its listeners share
// one limiter) by default (/otlpGrpc/maxConnections), the oldest idle
// giving way to a new one: what the door counts against the process's
// descriptors.
inline constexpr std::size_t kMaxConnections = ConnectionLimits{}.cap;

using Listen =
    ListenKeys<"/otlpGrpc", "OTLP/gRPC listener", "localhost", "4317",
               "address of the OTLP/gRPC listener, as \"/admin/address\" (\"localhost\": "
               "127.0.0.1 and ::1); a name given that does not resolve: fatal (the "
               "default: the door is down)">;

using Connections = ConnectionKeys<"/otlpGrpc", "OTLP/gRPC door">;

inline constexpr std::array kKeys{Listen::kAddressKey, Listen::kPortKey, Connections::kCapKey,
                                  Connections::kPerPeerKey, Connections::kIdleKey};

inline constexpr ConfigPart kPart{
    .title = "OTLP/gRPC intake",
    .folder = "otlp_grpc/",
    .about =
        "opentelemetry.proto.collector.trace.v1.TraceService/Export over gRPC (HTTP/2 "
        "without TLS), captured and decoded with the datagrams.",
    .keys = kKeys};

// The port before the address (ReadListenSettings); port 0: no listener.
// Then the connection keys.
BodyDoorSettings ReadSettings(const JsonConfig& config);

}  // namespace OtlpGrpc
