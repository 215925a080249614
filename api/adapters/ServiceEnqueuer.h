#pragma once

#include "sorn/core/provider/Enqueuer.h"

class Service;

namespace Sorn::Asio {

// An enqueuer that posts onto service's loop, so the framework's providers
// run their work on a runtime event loop. The service must outlive it.
Enqueuer MakeServiceEnqueuer(Service& service);

}  // namespace Sorn::Asio
