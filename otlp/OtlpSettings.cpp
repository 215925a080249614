#include "otlp/detail/OtlpSettings.h"

#include "door/HttpDoor.h"

namespace Otlp {

ListenSettings ReadSettings(const JsonConfig& config) {
  return ReadListenSettings(config, Listen::kAddressKey, Listen::kPortKey);
}

}  // namespace Otlp
