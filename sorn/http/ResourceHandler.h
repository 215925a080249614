#pragma once

// Requests for plain resources (GET and HEAD) on the same server, bounds and
// deadlines as the API: a route maps each path to a resource; every other
// method gets 405 and the connection closes (its body is never read). A
// resource's body is either fixed or produced piece by piece as the peer
// takes the previous one, so a large answer never sits whole in memory.
// Every answer must be taken whole within the answer deadline, or the
// connection is closed. Runs on the server's loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorn/http/Request.h"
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

// The head handler factory for TcpServer.
HeadHandlerFactory MakeResourceHandlerFactory(ResourceRoute route,
                                              std::chrono::nanoseconds answerDeadline);

// Requests with a body (an intake's POST), read whole within a size limit
// on the same server, bounds and deadlines, then answered by the route,
// possibly later and from another thread.
struct BodyRoute {
  // Gives an answer once, from any thread; it is written on the server's loop.
  using Answer = std::function<void(Resource)>;
  // Before the body is read: a resource refuses the request at once (the
  // body is not read and the connection closes after the answer);
  // nothing reads the body.
  std::function<std::optional<Resource>(const ServerDetail::Request& head)> check;
  // The body read whole (its framing removed; at most the limit).
  std::function<void(const ServerDetail::Request& head, std::string body, Answer answer)> take;
  // The string to read a body into, empty, with whatever capacity it has
  // (null: a new one): a route that gets its bodies' strings back may have
  // the next bodies read into memory already mapped.
  std::function<std::string()> buffer;
  // The answer to a body over the limit (the connection closes after it).
  std::function<Resource()> tooLarge;
  // Bodies bounded in total, by the listener's wide-body bound
  // (ConnectionBounds::wideBodyLimit), as the API's are: a body of
  // ConnectionLimiter::kWideBody bytes or more counts what weigh says for its
  // length (the declared one, or the limit for a body of unknown length) from
  // the start of its reading until it is answered, so that what its taking
  // holds on (inflated, queued) counts too. One that does not fit waits with
  // nothing more of it read; after fullWait it is answered full and its
  // connection closes. Smaller bodies never wait. weigh null: not bounded.
  std::function<std::uint64_t(const ServerDetail::Request& head, std::uint64_t length)> weigh;
  std::function<Resource(const ServerDetail::Request& head)> full;
  std::chrono::nanoseconds fullWait{};
};

// The value of a request header (its name in lower case), or empty.
std::string_view HeaderValue(const ServerDetail::Request& head, std::string_view name);

// The head handler factory for TcpServer. The whole exchange, body and
// answer, must end within `deadline`, or the connection is closed; the body
// must also come at the listener's minimum rate.
HeadHandlerFactory MakeBodyResourceHandlerFactory(BodyRoute route, std::uint64_t bodyLimit,
                                                  std::chrono::nanoseconds deadline);

}  // namespace Sorn::Transport::PicoHttp
