/*
 * Binds the door type, its settings reader, port key, display name and connection cap into one
 * descriptor, as a reference to the shared template's instance.
 */
#pragma once

// The Jaeger Thrift/HTTP intake's descriptor (collector/road/Component.h).

#include "door/BodyKit.h"
#include "door/BodyServer.h"
#include "jaeger_http/detail/JaegerHttpDoor.h"
#include "jaeger_http/detail/JaegerHttpSettings.h"

namespace JaegerHttp {

inline constexpr const auto& kComponent =
    kBodyListener<JaegerHttpDoor, kPart, &ReadSettings, Listen::kPortKey, "Jaeger Thrift/HTTP",
                  BodyServer::kMaxConnections>;

}  // namespace JaegerHttp
