#pragma once

// What the transport reads of the outside, apart from libcurl so that tests
// and the fuzz target reach it with bytes in memory: the endpoint, the
// headers file's lines, and the backend's answer sorted into a SendResult.
// Pure functions: any thread.

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forward/Transport.h"

namespace Forward::Wire {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The endpoint as libcurl is given it, and as reasons name it.
struct Endpoint {
  std::string url;        // what is requested: the gRPC method's path or the HTTP path
  std::string authority;  // host:port, for reasons
  bool tls = false;
};
// The endpoint of settings, or nullopt with fault set.
std::optional<Endpoint> ParseEndpoint(const std::string& endpoint, Protocol protocol,
                                      std::string& fault);

// The fault of one header (empty: none), naming the header, never the value.
std::string HeaderFault(std::string_view name, std::string_view value);
// The `name: value` lines of a headers file's text; names are lowercased.
Headers ParseHeaderLines(std::string_view text, std::vector<std::string>& faults);

// What came back: the HTTP status, the headers (names lowercased; with
// HTTP/2 the trailers follow them) and the body's first bytes.
struct Answer {
  long status = 0;
  Headers headers;
  std::string body;
};

// Adds one line of an answer's headers or trailers as libcurl hands it
// (`Name: value` and the line break) to headers; other lines are skipped.
void AddAnswerHeader(std::string_view line, Headers& headers);

// A Retry-After value (delay-seconds or an HTTP date, against now).
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, std::time_t now);
SendResult ClassifyHttp(const Answer& answer, std::time_t now);
SendResult ClassifyGrpc(const Answer& answer);

// Outside text fit for a reason: control characters blanked, cut to a bound
// on a character's edge.
std::string Printable(std::string_view text);

}  // namespace Forward::Wire
