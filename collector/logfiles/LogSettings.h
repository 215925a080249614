/*
 * Holds the logging keys as a compile-time table, the section that presents them, and the struct
 * that ReadLogSettings fills. The reader looks keys up by the same path text as the table, so a
 * renamed key has to change in both places.
 */
#pragma once

// The logging keys, declared once: what the start and `pylo
// --check-config` read and what docs/configuration.md shows.

#include <array>
#include <cstdint>
#include <string>

#include "collector/runtime/ConfigKey.h"

// Each defaultJson is JSON text, hence the escaped quotes for an empty string. The countFloor
// values repeat kMinFileCount and kMinRotationSize in FileLog.cpp, where MakeFileLogSink does the
// raising, so change them together: a maxFileNum of 1 becomes 2, while -1 turns into 4294967295
// and stays.
inline constexpr std::array kLogKeys{
    ConfigKey{.key = "/fileLog/level",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .defaultShown = "\"\" (= info)",
              .rule = KeyRule::kConverted,
              .values = "a level name (converted: another is info, warned)",
              .meaning = "emergency, alert, critical, error, warning, notice, info or debug; "
                         "anything else means info"},
    ConfigKey{.key = "/syslogLog/enabled",
              .type = KeyType::kBoolean,
              .defaultJson = "false",
              .rule = KeyRule::kConverted,
              .meaning = "log to syslog; the other fileLog keys are then ignored"},
    ConfigKey{.key = "/fileLog/directory",
              .type = KeyType::kString,
              .defaultJson = "\"\"",
              .rule = KeyRule::kConverted,
              .values = "an existing folder, or empty",
              .meaning = "directory of the rotating log files; empty: lines go to standard error"},
    ConfigKey{.key = "/fileLog/maxFileNum",
              .type = KeyType::kInt32,
              .defaultShown = "required when the directory is set",
              .rule = KeyRule::kConverted,
              .countFloor = 2,
              .bound = "the bound on the log files on disk",
              .meaning = "log files kept, the active one included; read as an unsigned 32-bit "
                         "count (a negative: a very large one) and raised to 2"},
    ConfigKey{.key = "/fileLog/maxFileSize",
              .type = KeyType::kInt32,
              .defaultShown = "required when the directory is set",
              .rule = KeyRule::kConverted,
              .countFloor = 65535,
              .bound = "the bound on the log files on disk",
              .meaning = "bytes at which a log file rotates; read as an unsigned 32-bit size (a "
                         "negative: a very large one) and raised to 65535"},
};

inline constexpr ConfigPart kLogPart{
    .title = "Logging",
    .folder = "collector/logfiles/",
    .about = "The log's level and sink: standard error, rotating files or syslog.",
    .keys = kLogKeys};

// The logging keys, read in their order: "/fileLog/level",
// "/syslogLog/enabled", then "/fileLog/directory" and, when it is set, the
// two size keys.
struct LogSettings {
  // ReadLogSettings overwrites this on every call, so the initial value counts only for a
  // LogSettings built without it.
  int level = 6;
  bool syslog = false;
  std::string directory;
  // Stays 0, like maxFileSize, when syslog is on or the directory is empty.
  int32_t maxFileNum = 0;
  int32_t maxFileSize = 0;
};
// With syslog on, the returned directory is empty even if the configuration names one.
LogSettings ReadLogSettings(const JsonConfig& config);
