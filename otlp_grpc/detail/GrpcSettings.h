#pragma once

// The OTLP/gRPC listener's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>
#include <cstddef>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/ListenSettings.h"

namespace OtlpGrpc {

// Connections open at once over the door's addresses (its listeners share
// one limiter), the oldest idle giving way to a new one: what the door
// counts against the process's descriptors.
inline constexpr std::size_t kMaxConnections = 64;

using Listen =
    ListenKeys<"/otlpGrpc", "OTLP/gRPC listener", "localhost", "4317",
               "address of the OTLP/gRPC listener, as \"/admin/address\" (\"localhost\": "
               "127.0.0.1 and ::1); a name given that does not resolve: fatal (the "
               "default: the door is down)">;

inline constexpr std::array kKeys{Listen::kAddressKey, Listen::kPortKey};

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
