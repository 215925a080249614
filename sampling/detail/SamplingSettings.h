#pragma once

// The sampling endpoint's keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>
#include <memory>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/ListenSettings.h"
#include "sampling/Strategies.h"

namespace Sampling {

using Listen = ListenKeys<"/sampling", "sampling endpoint", "localhost", "5778",
                          "address of the sampling endpoint, as \"/admin/address\" (\"localhost\": "
                          "127.0.0.1 and ::1, where Jaeger clients poll); a name that does not "
                          "resolve: fatal">;

inline constexpr std::array kKeys{
    Listen::kAddressKey,
    Listen::kPortKey,
    ConfigKey{.key = "/sampling/strategiesFile",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .defaultShown = "\"\" (every span sampled)",
              .values = "a regular file, or empty",
              .meaning = "a JSON file of sampling strategies: a default one and per-service ones "
                         "(docs/intake.md, \"Sampling endpoint\"); read at the start; a file that "
                         "cannot be read or holds a bad strategy: fatal"},
};

inline constexpr ConfigPart kPart{
    .title = "Sampling endpoint",
    .folder = "sampling/",
    .about = "GET /sampling?service=NAME: the sampling strategy Jaeger clients poll for.",
    .keys = kKeys};

struct Settings {
  ListenSettings listen;  // port 0: no endpoint
  // Never null: the strategies file's, or every span sampled.
  std::shared_ptr<const Strategies> strategies = std::make_shared<const Strategies>();
};

// The port before the address (ReadListenSettings), then the strategies
// file, which is read and checked here, so that `pylo --check-config`
// refuses the strategies the start would.
Settings ReadSettings(const JsonConfig& config);

}  // namespace Sampling
