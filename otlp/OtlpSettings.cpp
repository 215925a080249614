/*
 * Fills one BodyDoorSettings from the JSON config: the listen address and port first, then the
 * connections' cap, per-peer and idle bounds.
 */
#include "otlp/detail/OtlpSettings.h"

#include "door/HttpDoor.h"

namespace Otlp {

BodyDoorSettings ReadSettings(const JsonConfig& config) {
  BodyDoorSettings settings;
  settings.listen = ReadListenSettings(config, Listen::kAddressKey, Listen::kPortKey);
  settings.connections = ReadConnectionLimits(config, Connections::kCapKey,
                                              Connections::kPerPeerKey, Connections::kIdleKey);
  return settings;
}

}  // namespace Otlp
