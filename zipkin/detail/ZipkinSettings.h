#pragma once

// The Zipkin v2 listener's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/ListenSettings.h"

namespace Zipkin {

using Listen =
    ListenKeys<"/zipkin", "Zipkin v2 listener", "localhost", "9411",
               "address of the Zipkin v2 listener, as \"/admin/address\" (\"localhost\": "
               "127.0.0.1 and ::1, as the Zipkin libraries' default endpoint may be either); a "
               "name that does not resolve: fatal">;

inline constexpr std::array kKeys{Listen::kAddressKey, Listen::kPortKey};

inline constexpr ConfigPart kPart{
    .title = "Zipkin v2 intake",
    .folder = "zipkin/",
    .about = "POST /api/v2/spans in JSON or protobuf, captured and decoded with the datagrams.",
    .keys = kKeys};

// The port before the address (ReadListenSettings); port 0: no listener.
ListenSettings ReadSettings(const JsonConfig& config);

}  // namespace Zipkin
