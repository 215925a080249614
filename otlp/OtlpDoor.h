#pragma once

// The OTLP/HTTP intake as a door (OtlpServer.h, door/ListeningDoor.h):
// "otlp" on /health. Main thread only.

#include <memory>

#include "collector/road/BodyIntake.h"
#include "door/ListeningDoor.h"
#include "otlp/OtlpCounters.h"
#include "otlp/OtlpServer.h"

namespace Otlp {

class OtlpDoor final
    : public ListeningDoor<OtlpServer, ByResultFamilies<Counters, kMetricRows, kMetricReader>> {
 public:
  // bodies: the road's body intake, which the other body doors share.
  OtlpDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies);
};

}  // namespace Otlp
