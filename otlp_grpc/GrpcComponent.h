#pragma once

// The OTLP/gRPC intake's descriptor (collector/road/Component.h): its
// messages take the road's body intake, with the OTLP/HTTP door's bodies.

#include "otlp/BodyListener.h"
#include "otlp_grpc/GrpcCounters.h"
#include "otlp_grpc/GrpcDoor.h"
#include "otlp_grpc/GrpcSettings.h"

namespace OtlpGrpc {

inline DeclaredFamilies Declared() {
  return {{ScrapePlace::kIntake,
           Metrics::MakeByResultSource<Counters, kMetricRows, kMetricReader>(nullptr)->Families()}};
}

inline constexpr const auto& kComponent =
    kBodyListener<GrpcDoor, kPart, &ReadSettings, Listen::kPortKey, "OTLP/gRPC", kMaxConnections,
                  &Declared>;

}  // namespace OtlpGrpc
