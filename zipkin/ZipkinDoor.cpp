/*
 * Builds the body server behind the Zipkin door from the settings and a shared intake.
 */
#include "zipkin/detail/ZipkinDoor.h"

#include <utility>

#include "zipkin/detail/ZipkinProtocol.h"

namespace Zipkin {

// The factory keeps its own reference to the intake and copies it into each server it makes; the
// protocol is new for each, counting in that listener's counters.
ZipkinDoor::ZipkinDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies)
    : ListeningDoor(
          "zipkin", std::move(settings), [bodies = std::move(bodies)](const Listener& listener) {
            return std::make_unique<BodyServer>(ServerNames(), listener.listen, bodies,
                                                std::make_shared<ZipkinProtocol>(listener.counters),
                                                BodyServer::kBodyBudget, listener.state);
          }) {}

}  // namespace Zipkin
