#pragma once

// The OTLP/HTTP intake's descriptor (collector/road/Component.h).

#include "otlp/BodyListener.h"
#include "otlp/OtlpCounters.h"
#include "otlp/OtlpDoor.h"
#include "otlp/OtlpServer.h"
#include "otlp/OtlpSettings.h"

namespace Otlp {

inline DeclaredFamilies Declared() {
  return {{ScrapePlace::kIntake,
           Metrics::MakeByResultSource<Counters, kMetricRows, kMetricReader>(nullptr)->Families()}};
}

inline constexpr const auto& kComponent =
    kBodyListener<OtlpDoor, kPart, &ReadSettings, Listen::kPortKey, "OTLP/HTTP",
                  OtlpServer::kMaxConnections, &Declared>;

}  // namespace Otlp
