#pragma once

// The OTLP/HTTP intake as a door (OtlpServer.h, door/ListeningDoor.h):
// "otlp" on /health. Main thread only.

#include <memory>

#include "collector/road/BodyIntake.h"
#include "door/ListeningDoor.h"
#include "otlp/OtlpCounters.h"
#include "otlp/OtlpServer.h"

namespace Otlp {

#define PYLO_OTLP_CONNECTION_METRICS(FAMILY, SAMPLE) \
  PYLO_DOOR_CONNECTION_METRICS("pylo_otlp", "OTLP/HTTP", FAMILY, SAMPLE)
inline constexpr auto kConnectionRows = PYLO_METRIC_ROWS(PYLO_OTLP_CONNECTION_METRICS);
inline constexpr auto kConnectionReader = PYLO_METRIC_READER(PYLO_OTLP_CONNECTION_METRICS);

class OtlpDoor final
    : public ListeningDoor<
          OtlpServer, WithConnectionFamilies<ByResultFamilies<Counters, kMetricRows, kMetricReader>,
                                             kConnectionRows, kConnectionReader>> {
 public:
  // bodies: the road's body intake, which the other body doors share.
  // limits: its connections' (the keys' defaults unless read).
  OtlpDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies,
           ConnectionLimits limits = {});
};

}  // namespace Otlp
