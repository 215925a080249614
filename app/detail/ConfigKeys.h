#pragma once

// Every part of the configuration file, in the order the start reads them:
// each door and component declares its own keys beside its code (a
// ConfigPart, ConfigKey.h). What the start and `pylo --check-config` read
// (through ReadSettings, Startup.h), what the unknown-key warning knows,
// and what docs/configuration.md shows (ConfigReference.h) all come from
// this one list. A new part is one line in it.

#include <array>
#include <cstddef>

#include "admin/AdminSettings.h"
#include "api/ApiSettings.h"
#include "collector/capture/CaptureSettings.h"
#include "collector/intake/IntakeSettings.h"
#include "collector/logfiles/LogSettings.h"
#include "collector/runtime/ConfigKey.h"
#include "forward/ForwardSettings.h"
#include "otlp/OtlpSettings.h"
#include "otlp_grpc/GrpcSettings.h"
#include "sampling/SamplingSettings.h"

inline constexpr std::array kConfigParts{kLogPart,        kIntakePart,     kCapturePart,
                                         kApiPart,        Admin::kPart,    Otlp::kPart,
                                         OtlpGrpc::kPart, Sampling::kPart, Forward::kPart};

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
