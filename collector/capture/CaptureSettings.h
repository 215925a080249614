#pragma once

// The capture files' keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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
    ConfigKey{.key = "/spanCapture/sync",
              .type = KeyType::kString,
              .defaultJson = "\"none\"",
              .values = "\"none\", \"interval\" or \"write\"",
              .meaning = "when what is written to the capture file is put on the disk "
                         "(fdatasync), for a crash of the machine: \"none\", when the kernel "
                         "writes it back (a killed process loses nothing written); \"interval\", "
                         "every \"/spanCapture/syncIntervalMilliseconds\"; \"write\", after "
                         "every write, before its OTLP bodies are answered"},
    ConfigKey{.key = "/spanCapture/syncIntervalMilliseconds",
              .type = KeyType::kUint64,
              .defaultJson = "1000",
              .min = 1,
              .max = 60000,
              .unit = " milliseconds",
              .meaning = "with \"/spanCapture/sync\" \"interval\": the most a machine's crash "
                         "takes of what was written"},
};

inline constexpr ConfigPart kCapturePart{
    .title = "Span capture",
    .folder = "collector/capture/",
    .about = "Every datagram and OTLP body kept, as records of capture files.",
    .keys = kCaptureKeys};

// "/spanCapture/sync": when the capture file is put on its disk.
enum class CaptureSync : std::uint8_t {
  kNone,      // when the kernel writes its pages back
  kInterval,  // every interval, when anything was written since
  kWrite,     // after every write, before the answers of what it wrote
};
inline constexpr std::array<std::string_view, 3> kCaptureSyncNames{"none", "interval", "write"};

// The two sync keys. The strict policies also sync the directory whenever
// a file is made in it.
struct CaptureSyncPolicy {
  CaptureSync when = CaptureSync::kNone;
  std::chrono::milliseconds interval{DeclaredInteger(
      DeclaredKey<kCaptureKeys, "/spanCapture/syncIntervalMilliseconds">().defaultJson)};
};

// The capture keys, read in their order.
struct CaptureSettings {
  int32_t maxFileNum = 0;
  std::string directory;
  uint64_t maxFileSize = 0;
  CaptureSyncPolicy sync;
};
CaptureSettings ReadCaptureSettings(const JsonConfig& config);
