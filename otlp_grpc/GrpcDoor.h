#pragma once

// The OTLP/gRPC intake as a door (detail/GrpcServer.h) on every address its
// address setting resolves to ("localhost": 127.0.0.1 and ::1), all on one
// port: none with port 0 ("otlp grpc" is then disabled on /health); an
// address it cannot bind costs only that address, and one it can bind on
// none costs only this intake ("otlp grpc" down, with the reason). Its
// messages take the OTLP/HTTP door's road in, sharing that door's part of
// the receive pool. Main thread only.

#include <memory>

#include "collector/road/BodyIntake.h"
#include "collector/runtime/Door.h"
#include "collector/runtime/ListenSettings.h"
#include "collector/runtime/Logger.h"
#include "otlp_grpc/GrpcCounters.h"

namespace OtlpGrpc {

class GrpcServer;

class GrpcDoor final : public Door {
 public:
  GrpcDoor(ListenSettings settings, std::shared_ptr<BodyIntake> intake);
  ~GrpcDoor() override;

  // Binds the address; calls are served once it starts.
  void Open() override;
  void Start() override;
  // After it no message is captured.
  void Stop() override;
  States GetStates() const override { return {state_}; }
  PlacedSources GetSources() const override;

  // Where the calls are counted; null without the listener.
  const std::shared_ptr<Counters>& GetCounters() const { return counters_; }

 private:
  Logger logger_{"OtlpGrpc"};
  ListenSettings settings_;
  std::shared_ptr<BodyIntake> intake_;
  std::shared_ptr<Sorn::DoorState> state_;
  std::shared_ptr<Counters> counters_;
  std::unique_ptr<GrpcServer> server_;
};

}  // namespace OtlpGrpc
