#pragma once

// The Jaeger Thrift/HTTP intake as a door (JaegerHttpProtocol.h on the body
// doors' server, door/ListeningDoor.h): "jaegerHttp" on /health. Main
// thread only.

#include <memory>

#include "collector/road/BodyIntake.h"
#include "door/BodyServer.h"
#include "door/ListeningDoor.h"
#include "jaeger_http/JaegerHttpCounters.h"

namespace JaegerHttp {

class JaegerHttpDoor final
    : public ListeningDoor<BodyServer, ByResultFamilies<Counters, kMetricRows, kMetricReader>> {
 public:
  // bodies: the road's body intake, which the other body doors share.
  JaegerHttpDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies);
};

}  // namespace JaegerHttp
