#include "admin/AdminSettings.h"

namespace Admin {

Settings ReadSettings(const JsonConfig& config) {
  Settings settings;
  settings.listen = ReadListenSettings(config, DeclaredKey<kKeys, "/admin/address">(),
                                       DeclaredKey<kKeys, "/admin/port">());
  settings.perOperationMetrics = ReadConfig<kKeys, "/admin/perOperationMetrics">(config);
  settings.maxOperationSeries = ReadConfig<kKeys, "/admin/maxOperationSeries">(config);
  return settings;
}

}  // namespace Admin
