#pragma once

// The admin port's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>
#include <cstdint>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/ListenSettings.h"

namespace Admin {

using Listen =
    ListenKeys<"/admin", "admin listener", "127.0.0.1", "14271",
               "address of the admin listener: an IPv4 or IPv6 address (\"::\" or \"0.0.0.0\" for "
               "all of a family) or a host name, which stands for the first address of each family "
               "it resolves to (\"localhost\": 127.0.0.1 and ::1); a name that does not resolve: "
               "fatal">;

inline constexpr std::array kKeys{
    Listen::kAddressKey,
    Listen::kPortKey,
    ConfigKey{.key = "/admin/perOperationMetrics",
              .type = KeyType::kBoolean,
              .defaultJson = "true",
              .meaning = "false: /metrics leaves out the per (service, operation) families"},
    ConfigKey{.key = "/admin/maxOperationSeries",
              .type = KeyType::kUint64,
              .defaultJson = "1000",
              .min = 2,
              .max = 1048576,
              .meaning = "series each per (service, operation) family has at most in a scrape, "
                         "2 to 1048576: the first half of the pairs on their own, the rest "
                         "summed per service (see \"Admin port: health and metrics\")"},
};

inline constexpr ConfigPart kPart{.title = "Admin port",
                                  .folder = "admin/",
                                  .about = "GET /health and GET /metrics on a port of their own.",
                                  .keys = kKeys};

// A scrape at the registry's bound stays within some 12 MB even with names
// of the longest counted (see the figures in docs/admin-port.md).
inline constexpr std::uint64_t kDefaultMaxOperationSeries = static_cast<std::uint64_t>(
    DeclaredInteger(DeclaredKey<kKeys, "/admin/maxOperationSeries">().defaultJson));

struct Settings {
  ListenSettings listen;  // port 0: no listener
  bool perOperationMetrics = true;
  std::uint64_t maxOperationSeries = kDefaultMaxOperationSeries;
};
// In the order above, the port before the address (ReadListenSettings).
Settings ReadSettings(const JsonConfig& config);

}  // namespace Admin
