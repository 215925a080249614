/*
 * Fills Settings from the configuration, the listen pair first; the other two values name their
 * declaration in kKeys as a template argument.
 */
#include "admin/AdminSettings.h"

#include "door/HttpDoor.h"

namespace Admin {

Settings ReadSettings(const JsonConfig& config) {
  Settings settings;
  settings.listen = ReadListenSettings(config, Listen::kAddressKey, Listen::kPortKey);
  settings.perOperationMetrics = ReadConfig<kKeys, "/admin/perOperationMetrics">(config);
  settings.maxOperationSeries = ReadConfig<kKeys, "/admin/maxOperationSeries">(config);
  return settings;
}

}  // namespace Admin
