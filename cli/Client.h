#pragma once

// One JSON-RPC call over HTTP/1.1 to the daemon: on its local socket, or on
// TCP with a bearer token. The answer is asked for in the clean streaming
// form, so that one call gives one result, and an attach a result per
// sample, each handed over as it arrives. One connection per call, on the
// caller's thread; every wait has a deadline and every answer a size bound,
// so that no peer can hold the caller or its memory.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace PyloCli {

struct Endpoint {
  // A local socket path, or (when empty) host and port.
  std::string socketPath;
  std::string host;
  std::string port;
  // "the local socket PATH" or "HOST port N", for messages.
  std::string Describe() const;
};

struct Limits {
  // Connecting and sending, and for a single call its whole answer.
  std::chrono::milliseconds timeout{30'000};
  // A stream's wait for each next frame after the first (a stream may run
  // for days, so it has no overall deadline).
  std::chrono::milliseconds idle{600'000};
  // A single answer's body, or each frame of a stream, in bytes. Real
  // answers reach about 80 MB: an execution over a full registry of long
  // names (61,440 pairs of 250-byte names, three counters) is 79 MB tagged,
  // 54 MB in the clean form asked for here; at the registry's 65,536 pairs
  // of 256-byte names about 87 MB and 59 MB. Half as much again above the
  // tagged figure: an endless answer stops there.
  std::size_t maxAnswer = std::size_t{128} << 20;
  // The call is a stream (frames until one side ends it).
  bool stream = false;
};

// The daemon could not be reached, or reached and said nothing within the
// deadline; what() says what was tried.
struct UnreachableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The answer was not a well-formed one, too large, or too slow.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A stream ended by the daemon's side (its end, a reset, or a cut).
struct StreamClosedError : ProtocolError {
  using ProtocolError::ProtocolError;
};

struct Answer {
  int status = 0;
  std::string errorHeader;  // "sorn-error": the error's name
};

// Called with each JSON-RPC response document's text; false ends the call
// early.
using FrameHandler = std::function<bool(std::string_view frame, const Answer& answer)>;

// Sends body and hands over each response document. stop, when set while
// waiting, ends the call quietly (within about a tenth of a second). Throws
// UnreachableError, ProtocolError, StreamClosedError.
Answer Call(const Endpoint& endpoint, const std::string& body, const FrameHandler& onFrame,
            const std::atomic<bool>& stop, const Limits& limits = {});

// Cuts an HTTP body (already de-chunked) into its documents: in the
// streamed content types "<hex length>\r\n<json>\r\n" each, else the whole
// body is one document. Holds at most one document and the start of the
// next; exposed for the fuzzer.
class Frames {
 public:
  Frames(bool framed, std::size_t maxFrame) : framed_(framed), maxFrame_(maxFrame) {}
  // Throws ProtocolError when a frame is malformed or larger than maxFrame.
  void Add(const char* data, std::size_t n);
  // The next whole document, valid until the next Add or Next.
  bool Next(std::string_view& frame);
  // What is left when the body has ended (the document of an unframed body).
  std::string_view Rest() const { return std::string_view(body_).substr(pos_); }
  bool Framed() const { return framed_; }

 private:
  bool framed_;
  std::size_t maxFrame_;
  std::string body_;
  std::size_t pos_ = 0;
};

}  // namespace PyloCli
