/*
 * Reads the listener's address and port with the doors' shared reader.
 */
#include "jaeger_http/detail/JaegerHttpSettings.h"

#include "door/HttpDoor.h"

namespace JaegerHttp {

ListenSettings ReadSettings(const JsonConfig& config) {
  return ReadListenSettings(config, Listen::kAddressKey, Listen::kPortKey);
}

}  // namespace JaegerHttp
