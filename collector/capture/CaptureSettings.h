#pragma once

// The capture files' keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>
#include <cstdint>
#include <string>

#include "collector/runtime/ConfigKey.h"

inline constexpr std::array kCaptureKeys{
    ConfigKey{.key = "/spanCapture/maxFileNum",
              .type = KeyType::kInt32,
              .meaning = "capture files kept, the one being written included (at least 2)"},
    ConfigKey{.key = "/spanCapture/directory",
              .type = KeyType::kString,
              .meaning = "directory of the capture files"},
    ConfigKey{.key = "/spanCapture/maxFileSize",
              .type = KeyType::kUint64,
              .meaning = "bytes after which a capture file is finished"},
};

inline constexpr ConfigPart kCapturePart{
    .title = "Span capture",
    .folder = "collector/capture/",
    .about = "Every datagram and OTLP body kept, as records of capture files.",
    .keys = kCaptureKeys};

// The capture keys, read in their order.
struct CaptureSettings {
  int32_t maxFileNum = 0;
  std::string directory;
  uint64_t maxFileSize = 0;
};
CaptureSettings ReadCaptureSettings(const JsonConfig& config);
