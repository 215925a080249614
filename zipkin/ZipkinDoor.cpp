#include "zipkin/detail/ZipkinDoor.h"

#include <utility>

namespace Zipkin {

ZipkinDoor::ZipkinDoor(ListenSettings settings, std::shared_ptr<BodyIntake> bodies)
    : ListeningDoor(
          "zipkin", std::move(settings), [bodies = std::move(bodies)](const Listener& listener) {
            return std::make_unique<ZipkinServer>(listener.listen.address, listener.listen.port,
                                                  bodies, listener.counters,
                                                  ZipkinServer::kBodyBudget, listener.state);
          }) {}

}  // namespace Zipkin
