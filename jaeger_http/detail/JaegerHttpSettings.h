#pragma once

// The Jaeger Thrift/HTTP listener's keys, declared once: what the start and
// `pylo --check-config` read and what docs/configuration.md shows.

#include <array>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/ListenSettings.h"

namespace JaegerHttp {

using Listen = ListenKeys<"/jaegerHttp", "Jaeger Thrift/HTTP listener", "localhost", "14268",
                          "address of the Jaeger Thrift/HTTP listener, as \"/admin/address\" "
                          "(\"localhost\": 127.0.0.1 and ::1); a name that does not resolve: "
                          "fatal">;

inline constexpr std::array kKeys{Listen::kAddressKey, Listen::kPortKey};

inline constexpr ConfigPart kPart{
    .title = "Jaeger Thrift/HTTP intake",
    .folder = "jaeger_http/",
    .about =
        "POST /api/traces with a Thrift binary Batch, as Jaeger clients send to a "
        "collector: captured and decoded with the datagrams.",
    .keys = kKeys};

// The port before the address (ReadListenSettings); port 0: no listener.
ListenSettings ReadSettings(const JsonConfig& config);

}  // namespace JaegerHttp
