#include "collector/intake/IntakeSettings.h"

#include <algorithm>
#include <limits>
#include <string>

#include "collector/runtime/JsonConfig.h"

IntakeSettings ReadIntakeSettings(const JsonConfig& config) {
  IntakeSettings settings;
  settings.bufferPoolSize = ReadConfig<kIntakeKeys, "/bufferPool/size">(config);
  settings.logStatsInterval = ReadLogStatsInterval(config);
  settings.binaryPort = ReadBinaryPort(config);
  settings.nice = static_cast<int>(ReadConfig<kIntakeKeys, "/intake/nice">(config));
  return settings;
}

std::chrono::microseconds ReadLogStatsInterval(const JsonConfig& config) {
  static_assert(DeclaredKey<kIntakeKeys, "/logStats/intervalInSeconds">().max ==
                static_cast<uint64_t>(std::numeric_limits<std::chrono::microseconds::rep>::max()) /
                    1000000);
  const uint64_t seconds = ReadConfig<kIntakeKeys, "/logStats/intervalInSeconds">(config);
  return std::chrono::seconds(static_cast<int64_t>(std::max<uint64_t>(seconds, 1)));
}

std::uint16_t ReadBinaryPort(const JsonConfig& config) {
  const std::uint16_t port = ReadConfig<kIntakeKeys, "/udp/binaryPort">(config);
  if (port != 0 && port == kAgentPort) {
    config.Fault(kError, "Key `/udp/binaryPort` must not be " + std::to_string(kAgentPort) +
                             ", the port of the compact protocol.");
    return 0;
  }
  return port;
}
