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
              .rule = KeyRule::kConverted,
              .countFloor = 2,
              .bound = "the bound on the capture files on disk",
              .meaning = "capture files kept, the one being written included; read as an "
                         "unsigned 32-bit count (a negative: a very large one) and raised to 2"},
    ConfigKey{.key = "/spanCapture/directory",
              .type = KeyType::kString,
              .rule = KeyRule::kConverted,
              .values = "a folder, or one its parent can hold",
              .meaning = "directory of the capture files; made at the start when absent (its "
                         "parent must exist)"},
    ConfigKey{.key = "/spanCapture/maxFileSize",
              .type = KeyType::kUint64,
              .rule = KeyRule::kConverted,
              .bound = "the bound on the capture files on disk",
              .meaning = "bytes after which a capture file is finished (0: after every record); a "
                         "negative reads as a very large size"},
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
