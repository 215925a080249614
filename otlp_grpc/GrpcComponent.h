#pragma once

// The OTLP/gRPC intake's descriptor (collector/road/Component.h): its
// messages take the road's body intake, with the OTLP/HTTP door's bodies.

#include "door/BodyKit.h"
#include "otlp_grpc/GrpcDoor.h"
#include "otlp_grpc/detail/GrpcSettings.h"

namespace OtlpGrpc {

inline constexpr const auto& kComponent =
    kBodyListener<GrpcDoor, kPart, &ReadSettings, Listen::kPortKey, "OTLP/gRPC">;

}  // namespace OtlpGrpc
