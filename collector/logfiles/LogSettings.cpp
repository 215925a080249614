#include "collector/logfiles/LogSettings.h"

#include "collector/runtime/Logger.h"

LogSettings ReadLogSettings(const JsonConfig& config) {
  LogSettings settings;
  settings.level = ParseSeverity(ReadConfig<kLogKeys, "/fileLog/level">(config)).value_or(kInfo);
  settings.syslog = ReadConfig<kLogKeys, "/syslogLog/enabled">(config);
  if (settings.syslog) {
    return settings;
  }
  settings.directory = ReadConfig<kLogKeys, "/fileLog/directory">(config);
  if (!settings.directory.empty()) {
    settings.maxFileNum = ReadConfig<kLogKeys, "/fileLog/maxFileNum">(config);
    settings.maxFileSize = ReadConfig<kLogKeys, "/fileLog/maxFileSize">(config);
  }
  return settings;
}
