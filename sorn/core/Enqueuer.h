#pragma once

#include <functional>

class Service;

namespace Sorn::Asio {

// Hands a task to an event loop; the task runs in a later turn of that loop,
// never inside the call. Any thread may call it.
using Enqueuer = std::function<void(std::function<void()>)>;

// An enqueuer that posts onto service's loop. The service must outlive it.
Enqueuer MakeServiceEnqueuer(Service& service);

}  // namespace Sorn::Asio
