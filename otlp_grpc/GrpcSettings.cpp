#include "otlp_grpc/detail/GrpcSettings.h"

#include "collector/runtime/JsonConfig.h"
#include "door/HttpDoor.h"

namespace OtlpGrpc {

namespace {

ListenSettings ReadListen(const JsonConfig& config) {
  const ConfigKey& addressKey = Listen::kAddressKey;
  const ConfigKey& portKey = Listen::kPortKey;
  // The default "localhost" that names no address is the host's fault,
  // which the UDP door names and ends the start for: the door is then down
  // with the reason. A name written in the file is checked as every door's.
  if (config.Has(std::string(addressKey.key))) {
    return ReadListenSettings(config, addressKey, portKey);
  }
  ListenSettings settings;
  settings.port = static_cast<std::uint16_t>(ReadKey<std::uint64_t>(config, portKey));
  settings.address = ReadKey<std::string>(config, addressKey);
  return settings;
}

}  // namespace

BodyDoorSettings ReadSettings(const JsonConfig& config) {
  BodyDoorSettings settings;
  settings.listen = ReadListen(config);
  settings.connections = ReadConnectionLimits(config, Connections::kCapKey,
                                              Connections::kPerPeerKey, Connections::kIdleKey);
  return settings;
}

}  // namespace OtlpGrpc
