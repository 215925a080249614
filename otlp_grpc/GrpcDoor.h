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

#define PYLO_OTLP_GRPC_CONNECTION_METRICS(FAMILY, SAMPLE) \
  PYLO_DOOR_CONNECTION_METRICS("pylo_otlp_grpc", "OTLP/gRPC", FAMILY, SAMPLE)
inline constexpr auto kConnectionRows = PYLO_METRIC_ROWS(PYLO_OTLP_GRPC_CONNECTION_METRICS);
inline constexpr auto kConnectionReader = PYLO_METRIC_READER(PYLO_OTLP_GRPC_CONNECTION_METRICS);

class GrpcDoor final
    : public ListeningDoor<
          GrpcServer, WithConnectionFamilies<ByResultFamilies<Counters, kMetricRows, kMetricReader>,
                                             kConnectionRows, kConnectionReader>> {
 public:
  // limits: its connections' (the keys' defaults unless read).
  GrpcDoor(ListenSettings settings, std::shared_ptr<BodyIntake> intake,
           ConnectionLimits limits = {});
  ~GrpcDoor() override;
};

}  // namespace OtlpGrpc
