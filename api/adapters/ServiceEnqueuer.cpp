/*
 * Wraps a Service's Post as an Enqueuer that holds only a reference.
 */
#include "api/adapters/ServiceEnqueuer.h"

#include "collector/runtime/Service.h"

namespace Sorn::Asio {

Enqueuer MakeServiceEnqueuer(Service& service) {
  return [&service](std::function<void()> task) { service.Post(std::move(task)); };
}

}  // namespace Sorn::Asio
