#pragma once

// The OTLP/gRPC intake as a door (detail/GrpcServer.h, door/ListeningDoor.h)
// on every address its address setting resolves to ("localhost": 127.0.0.1
// and ::1), all on one port: "otlp grpc" on /health; an address it cannot
// bind costs only that address, and one it can bind on none costs only this
// intake. Its messages take the road's body intake with the OTLP/HTTP
// door's bodies, sharing that door's part of the receive pool. Main thread
// only.

#include <memory>

#include "collector/road/BodyIntake.h"
#include "door/ListeningDoor.h"
#include "otlp_grpc/GrpcCounters.h"

namespace OtlpGrpc {

class GrpcServer;

class GrpcDoor final
    : public ListeningDoor<GrpcServer, ByResultFamilies<Counters, kMetricRows, kMetricReader>> {
 public:
  GrpcDoor(ListenSettings settings, std::shared_ptr<BodyIntake> intake);
  ~GrpcDoor() override;
};

}  // namespace OtlpGrpc
