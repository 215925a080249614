#pragma once

// The Zipkin v2 intake as a door (ZipkinProtocol.h on the body doors'
// server, door/ListeningDoor.h): "zipkin" on /health. Main thread only.

#include <memory>

#include "collector/road/BodyIntake.h"
#include "door/BodyServer.h"
#include "door/ListeningDoor.h"
#include "zipkin/ZipkinCounters.h"

namespace Zipkin {

class ZipkinDoor final
    : public ListeningDoor<BodyServer, ByResultFamilies<Counters, kMetricRows, kMetricReader>> {
 public:
  // bodies: the road's body intake, which the other body doors share.
  ZipkinDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies);
};

}  // namespace Zipkin
