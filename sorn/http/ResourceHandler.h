#pragma once

// Requests for plain resources (GET and HEAD) on the same server, bounds and
// deadlines as the API: a route maps each path to a resource; every other
// method gets 405 and the connection closes (its body is never read). A
// resource's body is either fixed or produced piece by piece as the peer
// takes the previous one, so a large answer never sits whole in memory.
// Every answer must be taken whole within the answer deadline, or the
// connection is closed. Runs on the server's loop.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorn/http/Server.h"

namespace Sorn::Transport::PicoHttp {

struct Resource {
  int status = 200;
  std::string reason = "OK";
  std::string contentType = "text/plain; charset=utf-8";
  // Further response headers, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead: each call appends the next piece to out and
  // returns false with (or after) the last. Sent chunked. Called on the
  // server's loop, once the previous piece was written; never for HEAD.
  std::function<bool(std::string& out)> produce;
};

// The resource at a path (as the request line gave it, query included).
// head: the request was HEAD (the body is not sent; it may be left out).
using ResourceRoute = std::function<Resource(std::string_view path, bool head)>;

// The head handler factory for AsioTcpApiServer.
HeadHandlerFactory MakeResourceHandlerFactory(ResourceRoute route,
                                              std::chrono::nanoseconds answerDeadline);

}  // namespace Sorn::Transport::PicoHttp
