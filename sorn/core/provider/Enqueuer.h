#pragma once

#include <functional>

namespace Sorn::Asio {

// Hands a task to an event loop; the task runs in a later turn of that loop,
// never inside the call. Any thread may call it.
using Enqueuer = std::function<void(std::function<void()>)>;

}  // namespace Sorn::Asio
