/*
 * Gives ListeningDoor a factory that builds a BodyServer speaking the Jaeger protocol from the
 * listener it is handed.
 */
#include "jaeger_http/detail/JaegerHttpDoor.h"

#include <utility>

#include "jaeger_http/JaegerHttpProtocol.h"

namespace JaegerHttp {

JaegerHttpDoor::JaegerHttpDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies)
    : ListeningDoor("jaegerHttp", std::move(settings),
                    [bodies = std::move(bodies)](const Listener& listener) {
                      // bodies is copied here, not moved, so the factory still holds the intake if
                      // called again.
                      return std::make_unique<BodyServer>(
                          ServerNames(), listener.listen, bodies,
                          std::make_shared<JaegerHttpProtocol>(listener.counters),
                          BodyServer::kBodyBudget, listener.state);
                    }) {}

}  // namespace JaegerHttp
