/*
 * Gives ListeningDoor a factory that builds an OtlpServer from the listener's address, counters,
 * state and connection tally.
 */
#include "otlp/OtlpDoor.h"

#include <utility>

namespace Otlp {

OtlpDoor::OtlpDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies,
                   ConnectionLimits limits)
    : ListeningDoor("otlp", std::move(settings),
                    [bodies = std::move(bodies), limits](const Listener& listener) {
                      // bodies and limits stay in the factory and are copied into each server it
                      // makes.
                      return std::make_unique<OtlpServer>(
                          listener.listen.address, listener.listen.port, bodies, listener.counters,
                          OtlpServer::kBodyBudget, listener.state, limits, listener.connections);
                    }) {}

}  // namespace Otlp
