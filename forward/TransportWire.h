#pragma once

// What the transport reads of the outside, apart from libcurl so that tests
// and the fuzz target reach it with bytes in memory: the endpoint, the
// headers file's lines, and the backend's answer sorted into a SendResult.
// Pure functions: any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "collector/runtime/ListenSettings.h"
#include "forward/Transport.h"

namespace Forward::Wire {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reason is a log line and a /health field: a backend's message longer
// than this is cut.
inline constexpr std::size_t kMaxReasonText = 256;

// The endpoint as libcurl is given it, and as reasons name it.
struct Endpoint {
  std::string url;        // what is requested: the gRPC method's path or the HTTP path
  std::string authority;  // host:port, for reasons
  std::string host;       // as written, without an IPv6 address's brackets
  std::uint16_t port = 0;
  bool tls = false;
};
// The endpoint of settings, or nullopt with fault set.
std::optional<Endpoint> ParseEndpoint(const std::string& endpoint, Protocol protocol,
                                      std::string& fault);

// The service's own door (of `doors`, TCP only) that a connection to
// address:port reaches, named for a reason ("`/otlpGrpc/port` (4317 on
// 0.0.0.0)"); empty when none. A door on every address of a family
// (0.0.0.0, ::) takes the connection only when the address is one of this
// host's (`local`); IPv6 doors are v6-only, so an IPv4-mapped address is
// read as IPv4, and the unspecified address is connected to as loopback.
std::string OwnDoor(const boost::asio::ip::address& address, std::uint16_t port,
                    const ComponentPorts& doors, bool local);

// The fault of one header (empty: none). A header comes from the headers
// file, where a line pasted wrong puts a secret where the name belongs:
// neither the name nor the value is named, but a name the forwarder sets
// itself (from its own list).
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

// The header values a backend may echo, kept out of every reason made from
// what it sends. Each word (split on white space) of 6 bytes or more of each
// value is replaced, in any case, by the header's name in parentheses; a
// shorter one, such as `x-debug: 1`, would garble every reason. Made from
// the headers as they are when the answer comes.
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(const Headers& headers);

  // Outside text fit for a reason: the values replaced first, then invalid
  // UTF-8 repaired (U+FFFD), control characters blanked, and cut to `max`
  // bytes on a character's edge ("..." after a cut). A value cut short by
  // whoever cut the text (a backend's own bound, the answer's) is replaced
  // too where the cut leaves 6 bytes or more of a word at the text's end or
  // start, so nothing of a value survives whole, cut or in another case.
  std::string Printable(std::string_view text, std::size_t max = kMaxReasonText) const;
  // The values in a reason made otherwise (libcurl's words), replaced.
  std::string Apply(std::string_view text) const;

 private:
  struct Word {
    std::string lower;  // ASCII lower case
    std::string shown;  // "(authorization)"
  };
  // The word of the values that starts text at `at` (the longest), or null.
  const Word* At(std::string_view text, std::size_t at) const;
  // Longest first, so that a value holding another's word is replaced whole.
  std::vector<Word> words_;
};

// A Retry-After value (delay-seconds or an HTTP date, against now).
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, std::time_t now);
// The backend's words in the reason pass through `redactor` before any cut.
SendResult ClassifyHttp(const Answer& answer, std::time_t now, const Redactor& redactor);
SendResult ClassifyGrpc(const Answer& answer, const Redactor& redactor);

// Text of no secret fit for a reason (Redactor::Printable without values).
std::string Printable(std::string_view text);

}  // namespace Forward::Wire
