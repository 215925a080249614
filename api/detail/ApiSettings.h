#pragma once

// The API's keys (the statistics it serves, the local socket, the reverse
// proxy its certificates come from), declared once: what the start and
// `pylo --check-config` read and what docs/configuration.md shows.

#include <array>
#include <cstdint>
#include <string>

#include "collector/runtime/ConfigKey.h"

// The API's TCP port, fixed, on every address of both families.
inline constexpr std::uint16_t kApiPort = 6832;

inline constexpr std::array kApiKeys{
    ConfigKey{.key = "/sornServices/enabled",
              .type = KeyType::kBoolean,
              .defaultJson = "true",
              .rule = KeyRule::kConverted,
              .meaning = "false: no statistics and no API; datagrams are only captured"},
    ConfigKey{.key = "/stats/maxOperationsPerService",
              .type = KeyType::kUint64,
              .defaultJson = "2048",
              .min = 1,
              .max = 1048576,
              .meaning =
                  "(service, operation) pairs one service has at most, 1 to 1048576; "
                  "its further spans count in its overflow pair (see \"Bounds under load\")"},
    ConfigKey{.key = "/localApi/socketPath",
              .type = KeyType::kString,
              .defaultJson = "\"/run/morvex-pylo/api.sock\"",
              .values = "an absolute path, or empty",
              .meaning = "the local API socket; empty: none (see \"Local socket and pylo-cli\")"},
    ConfigKey{.key = "/localApi/group",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .values = "a group name or number, or empty",
              .meaning = "a group (name or number) whose members may use the local socket too: "
                         "mode 0660 instead of 0600; a group that does not exist: fatal"},
    ConfigKey{
        .key = "/edgerelay/httpPort",
        .type = KeyType::kString,
        .defaultJson = "\"\"",
        .defaultShown = "\"\" (= 80)",
        .rule = KeyRule::kConverted,
        .values =
            "a decimal text (converted: 80 with a warning otherwise; outside 1 to 65535 warned)",
        .meaning = "port of the local reverse proxy, as text (\"80\"); empty or not a decimal "
                   "32-bit number: 80 with a warning; 1024 or above: used, with a warning "
                   "that any local user may serve the certificates there; a JSON number is "
                   "an error"},
};

inline constexpr ConfigPart kApiPart{
    .title = "API and statistics",
    .folder = "api/",
    .about = "The statistics store and the API on TCP port 6832 and on the local socket.",
    .keys = kApiKeys};

// Every key above, in the order the start reads them: "/sornServices/enabled"
// and "/stats/maxOperationsPerService" always; the reverse proxy's port and
// the local socket's keys only when the API is enabled, as only then are
// they used.
struct ApiSettings {
  bool enabled = true;
  std::uint64_t maxOperationsPerService = 0;
  // "/edgerelay/httpPort" as a number; 80 with a warning when absent or not
  // a 32-bit decimal text. A port of 1024 or above gets a warning too: any
  // local user could bind it.
  int32_t reverseProxyPort = 0;
  // Empty: no local socket.
  std::string socketPath{DeclaredText(DeclaredKey<kApiKeys, "/localApi/socketPath">().defaultJson)};
  // The group that may connect besides root (mode 0660), a name or number
  // that must exist when there is a socket; empty: 0600.
  std::string group;
};
ApiSettings ReadApiSettings(const JsonConfig& config);

// Across keys: the local socket's path, when the API is on, is absolute and
// one the local door could listen on (UnixSocketPathFault: no file but a
// socket at it, its folders folders or ones this process may make); a
// socket another process answers on is warned of.
void CheckApiSettings(const JsonConfig& config, const ApiSettings& settings);
