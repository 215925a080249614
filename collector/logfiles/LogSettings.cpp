/*
 * Fills a LogSettings from the configuration key by key, leaving the file settings at their
 * initial values once syslog is chosen.
 */
#include "collector/logfiles/LogSettings.h"

#include <nlohmann/json.hpp>

#include "collector/runtime/Logger.h"

LogSettings ReadLogSettings(const JsonConfig& config) {
  LogSettings settings;
  const std::string level = ReadConfig<kLogKeys, "/fileLog/level">(config);
  const auto severity = ParseSeverity(level);
  settings.level = severity.value_or(kInfo);
  // The empty default means info by design; another name falls back quietly
  // no more.
  if (!severity && !level.empty()) {
    // The level is already kInfo here; dump() quotes and escapes the rejected name for the
    // warning.
    WarnOfChange(config, DeclaredKey<kLogKeys, "/fileLog/level">(), nlohmann::json(level).dump(),
                 "info", "not a level name");
  }
  settings.syslog = ReadConfig<kLogKeys, "/syslogLog/enabled">(config);
  if (settings.syslog) {
    return settings;
  }
  settings.directory = ReadConfig<kLogKeys, "/fileLog/directory">(config);
  // The two size keys declare no default, so they are read only when a directory makes them
  // required.
  if (!settings.directory.empty()) {
    settings.maxFileNum = ReadConfig<kLogKeys, "/fileLog/maxFileNum">(config);
    settings.maxFileSize = ReadConfig<kLogKeys, "/fileLog/maxFileSize">(config);
  }
  return settings;
}
