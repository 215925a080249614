#pragma once

// The protocol error values of the JSON-RPC reader: standard error values
// named "invalid_request" that carry the JSON-RPC code and message which
// SerializeError writes, and for some the request id. Built on the calling
// thread and immutable once returned.

#include <cstdint>
#include <memory>
#include <string>

#include "sorn/core/common/BaseMessage.h"
#include "sorn/core/data/DataValue.h"

namespace Sorn::Protocol::Json {

inline constexpr const char* kInvalidRequestError = "invalid_request";

enum JsonRpcErrorCode : std::int64_t {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kOperationIdMismatch = -31001,
};

// Adds the fields "code" (integer) and "message" (string).
void SetJsonRpcError(Data::ErrorValue& error, std::int64_t code, const std::string& message);

// -32700 "Parse error."
std::shared_ptr<const Data::ErrorValue> MakeParseError(const BaseMessageList& messages);
// -32600 "Invalid Request."
std::shared_ptr<const Data::ErrorValue> MakeInvalidRequestError(const BaseMessageList& messages);
// -32601 "Method not found.", with the request id.
std::shared_ptr<const Data::ErrorValue> MakeMethodNotFoundError(const BaseMessageList& messages,
                                                                const std::string& requestId);
// -32602 "Invalid params.", with the request id.
std::shared_ptr<const Data::ErrorValue> MakeInvalidParamsError(const BaseMessageList& messages,
                                                               const std::string& requestId);
// -31001 "Mismatching operation identifier in HTTP header and payload.", with
// the request id.
std::shared_ptr<const Data::ErrorValue> MakeOperationIdMismatchError(
    const BaseMessageList& messages, const std::string& requestId);

}  // namespace Sorn::Protocol::Json
