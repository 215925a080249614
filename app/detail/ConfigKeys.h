#pragma once

// Every part of the configuration file, in the order the start reads them:
// each door and component declares its own keys beside its code (a
// ConfigPart, ConfigKey.h): the logging keys first, then the road's, then
// each component's in the component list's order (Components.h). What the
// start and `pylo --check-config` read (through ReadSettings, Startup.h),
// what the unknown-key warning knows, and what docs/configuration.md shows
// (ConfigReference.h) all come from this one list.

#include <array>
#include <cstddef>

#include "app/detail/Components.h"
#include "collector/logfiles/LogSettings.h"
#include "collector/road/Road.h"
#include "collector/runtime/ConfigKey.h"

inline constexpr auto kConfigParts = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 1 + Road::kParts.size();
    ForEachComponent([&](const auto& component, auto) { n += component.part ? 1 : 0; });
    return n;
  }();
  std::array<ConfigPart, count> parts{};
  std::size_t at = 0;
  parts[at++] = kLogPart;
  for (const ConfigPart* part : Road::kParts) parts[at++] = *part;
  ForEachComponent([&](const auto& component, auto) {
    if (component.part) parts[at++] = *component.part;
  });
  return parts;
}();

// Every part's keys as one table, in the parts' order: what the unknown-key
// warning knows.
inline constexpr auto kConfigKeys = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const ConfigPart& part : kConfigParts) n += part.keys.size();
    return n;
  }();
  std::array<ConfigKey, count> all{};
  std::size_t at = 0;
  for (const ConfigPart& part : kConfigParts) {
    for (const ConfigKey& key : part.keys) all[at++] = key;
  }
  return all;
}();

// A key declared by two parts would be read twice, by two readers.
static_assert([] {
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    for (std::size_t j = i + 1; j < kConfigKeys.size(); ++j) {
      if (kConfigKeys[i].key == kConfigKeys[j].key) return false;
    }
  }
  return true;
}());
