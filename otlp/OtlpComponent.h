#pragma once

// The OTLP/HTTP intake's descriptor (collector/road/Component.h).

#include "door/BodyKit.h"
#include "otlp/OtlpDoor.h"
#include "otlp/OtlpServer.h"
#include "otlp/detail/OtlpSettings.h"

namespace Otlp {

inline constexpr const auto& kComponent =
    kBodyListener<OtlpDoor, kPart, &ReadSettings, Listen::kPortKey, "OTLP/HTTP">;

}  // namespace Otlp
