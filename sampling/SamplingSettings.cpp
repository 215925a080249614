/*
 * Reads the endpoint's listen address and port and, when a path is configured, loads the
 * strategies file, reporting a failure as a configuration fault.
 */
#include "sampling/detail/SamplingSettings.h"

#include <string>

#include "collector/runtime/JsonConfig.h"
#include "door/HttpDoor.h"

namespace Sampling {

Settings ReadSettings(const JsonConfig& config) {
  Settings settings;
  settings.listen = ReadListenSettings(config, Listen::kAddressKey, Listen::kPortKey);
  const auto path = ReadConfig<kKeys, "/sampling/strategiesFile">(config);
  if (!path.empty()) {
    std::string error;
    if (auto strategies = Strategies::Load(path, error)) {
      // Shared and const, so copies of the settings use one unchanging set.
      settings.strategies = std::make_shared<const Strategies>(std::move(*strategies));
    } else {
      config.Fault(kError, "Key `/sampling/strategiesFile`: " + error + ".");
    }
  }
  return settings;
}

}  // namespace Sampling
