#pragma once

// One JSON-RPC call over HTTP/1.1 to the daemon: on its local socket, or on
// TCP with a bearer token. The answer is asked for in the clean streaming
// form, so that one call gives one result, and an attach a result per
// sample, each handed over as it arrives. Blocking; one connection per call.

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace PyloCli {

struct Endpoint {
  // A local socket path, or (when empty) host and port.
  std::string socketPath;
  std::string host;
  std::string port;
};

// The daemon could not be reached; what() says what was tried.
struct UnreachableError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The answer was not a well-formed one.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Answer {
  int status = 0;
  std::string errorHeader;  // "sorn-error": the error's name
};

// Called with each JSON-RPC response document; false ends the call early.
using FrameHandler = std::function<bool(const nlohmann::json& frame, const Answer& answer)>;

// Sends body and hands over each response document. stop, when set while
// waiting, ends the call quietly. Throws UnreachableError, ProtocolError.
Answer Call(const Endpoint& endpoint, const std::string& body, const FrameHandler& onFrame,
            const std::atomic<bool>& stop);

}  // namespace PyloCli
