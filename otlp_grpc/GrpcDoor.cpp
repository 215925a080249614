#include "otlp_grpc/GrpcDoor.h"

#include <utility>

#include "otlp_grpc/detail/GrpcServer.h"

namespace OtlpGrpc {

GrpcDoor::GrpcDoor(ListenSettings settings, std::shared_ptr<BodyIntake> intake)
    : ListeningDoor(
          "otlp grpc", std::move(settings), [intake = std::move(intake)](const Listener& listener) {
            return std::make_unique<GrpcServer>(listener.listen.address, listener.listen.port,
                                                intake, listener.counters, GrpcServer::Bounds{},
                                                listener.state);
          }) {}

GrpcDoor::~GrpcDoor() = default;

}  // namespace OtlpGrpc
