/*
 * Builds the error values for failed JSON-RPC requests. Each maker starts from the same standard
 * error, sets an integer code and a fixed English message on it, and returns it as a pointer to
 * const. Where the caller supplies a request identifier, it is added last, while the value can
 * still be changed.
 */
#include "sorn/core/protocol/detail/JsonRpcError.h"

#include "sorn/core/call/RequestId.h"

namespace Sorn::Protocol::Json {
namespace {

// The text must not be null, since it becomes a std::string in the call to SetJsonRpcError.
std::shared_ptr<Data::ErrorValue> MakeError(const BaseMessageList& messages, std::int64_t code,
                                            const char* text) {
  // The standard error is kInvalidRequestError whatever the code, so the code field, not this
  // kind, tells the failures apart.
  auto error = Data::MakeStdError(kInvalidRequestError, messages);
  SetJsonRpcError(*error, code, text);
  return error;
}

std::shared_ptr<const Data::ErrorValue> WithRequestId(std::shared_ptr<Data::ErrorValue> error,
                                                      const std::string& requestId) {
  Core::SetRequestIdValue(error->GetFields(), requestId);
  return error;
}

}  // namespace

// Changes the caller's error in place, so it needs a mutable value.
void SetJsonRpcError(Data::ErrorValue& error, std::int64_t code, const std::string& message) {
  error.SetField("code", Data::IntegerValue::Create(code));
  error.SetField("message", Data::StringValue::Create(message));
}

// Takes no request identifier, as text that does not parse yields none to report.
std::shared_ptr<const Data::ErrorValue> MakeParseError(const BaseMessageList& messages) {
  return MakeError(messages, kParseError, "Parse error.");
}

std::shared_ptr<const Data::ErrorValue> MakeInvalidRequestError(const BaseMessageList& messages) {
  return MakeError(messages, kInvalidRequest, "Invalid Request.");
}

std::shared_ptr<const Data::ErrorValue> MakeMethodNotFoundError(const BaseMessageList& messages,
                                                                const std::string& requestId) {
  return WithRequestId(MakeError(messages, kMethodNotFound, "Method not found."), requestId);
}

std::shared_ptr<const Data::ErrorValue> MakeInvalidParamsError(const BaseMessageList& messages,
                                                               const std::string& requestId) {
  return WithRequestId(MakeError(messages, kInvalidParams, "Invalid params."), requestId);
}

std::shared_ptr<const Data::ErrorValue> MakeOperationIdMismatchError(
    const BaseMessageList& messages, const std::string& requestId) {
  return WithRequestId(MakeError(messages, kOperationIdMismatch,
                                 "Mismatching operation identifier in HTTP header and payload."),
                       requestId);
}

}  // namespace Sorn::Protocol::Json
