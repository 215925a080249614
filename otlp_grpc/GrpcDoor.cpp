/*
 * Gives the base door a factory that makes a GrpcServer for each listener it is passed, all of
 * them sharing one intake and the same connection limits.
 */
#include "otlp_grpc/GrpcDoor.h"

#include <utility>

#include "otlp_grpc/detail/GrpcServer.h"

namespace OtlpGrpc {

GrpcDoor::GrpcDoor(ListenSettings settings, std::shared_ptr<BodyIntake> intake,
                   ConnectionLimits limits)
    : ListeningDoor("otlp grpc", std::move(settings),
                    [intake = std::move(intake), limits](const Listener& listener) {
                      GrpcServer::Bounds bounds;
                      bounds.maxConnections = limits.cap;
                      bounds.perPeer = limits.perPeer;
                      bounds.idleLimit = limits.idle;
                      return std::make_unique<GrpcServer>(
                          listener.listen.address, listener.listen.port, intake, listener.counters,
                          bounds, listener.state, listener.connections);
                    }) {}

// Defined here because the header only forward-declares GrpcServer, and deleting one through a
// unique_ptr needs its full type.
GrpcDoor::~GrpcDoor() = default;

}  // namespace OtlpGrpc
