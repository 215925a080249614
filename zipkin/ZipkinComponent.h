#pragma once

// The Zipkin v2 intake's descriptor (collector/road/Component.h).

#include "door/BodyKit.h"
#include "door/BodyServer.h"
#include "zipkin/detail/ZipkinDoor.h"
#include "zipkin/detail/ZipkinSettings.h"

namespace Zipkin {

inline constexpr const auto& kComponent =
    kBodyListener<ZipkinDoor, kPart, &ReadSettings, Listen::kPortKey, "Zipkin v2",
                  BodyServer::kMaxConnections>;

}  // namespace Zipkin
