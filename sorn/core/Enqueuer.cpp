/*
 * Wraps posting to a service's event loop in a plain callable.
 */
#include "sorn/core/Enqueuer.h"

#include "collector/Service.h"

namespace Sorn::Asio {

Enqueuer MakeServiceEnqueuer(Service& service) {
  return [&service](std::function<void()> task) { service.Post(std::move(task)); };
}

}  // namespace Sorn::Asio
