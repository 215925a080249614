#include "otlp/OtlpSettings.h"

namespace Otlp {

ListenSettings ReadSettings(const JsonConfig& config) {
  return ReadListenSettings(config, DeclaredKey<kKeys, "/otlp/address">(),
                            DeclaredKey<kKeys, "/otlp/port">());
}

}  // namespace Otlp
