/*
 * Reads the listener's address and port from the configuration under Listen's keys.
 */
#include "zipkin/detail/ZipkinSettings.h"

#include "door/HttpDoor.h"

namespace Zipkin {

ListenSettings ReadSettings(const JsonConfig& config) {
  return ReadListenSettings(config, Listen::kAddressKey, Listen::kPortKey);
}

}  // namespace Zipkin
