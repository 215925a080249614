#pragma once

// Sorn::Protocol::Json::JsonApiRequestDeserializer: reads one JSON-RPC 2.0
// request body (input in the tagged form) with RapidJSON's iterative event
// reader (strings checked to be UTF-8; only white space may follow the
// request), checks that the request is complete and hands it to the
// transport's request visitor; otherwise it answers a protocol error value
// (JsonRpcError.h). Runs before any
// authentication on bytes anyone can send: no recursion per nesting level,
// nesting bounded (JsonRequestHandler.h), nothing thrown.
// Stateless: any thread; everything of one call lives in its handler.

#include <cstddef>
#include <string_view>

#include "sorn/core/call/ApiRequestDeserializer.h"
#include "sorn/core/protocol/detail/JsonRequestHandler.h"

namespace Sorn::Protocol::Json {

// The most the stream form reads; the transport's body limit is the same.
inline constexpr std::size_t kMaxStreamBodyBytes = 2'500'000;

enum class RequestCheck { kComplete, kIncomplete, kWrongMethod, kBadParams };

// Decides what a well-formed body amounts to, appending the message of a
// failed check; on kComplete sets method from serviceId and operationId.
RequestCheck CheckRequest(const JsonRpcRequest& request, BaseMessageList& messages,
                          Core::MethodIdentifierPtr& method);

// Answers the check's outcome, or calls the visitor and maps its code.
bool DispatchRequest(RequestCheck check, const JsonRpcRequest& request,
                     const Core::MethodIdentifierPtr& method, const BaseMessageList& messages,
                     Core::ApiRequestVisitor& visitor,
                     std::shared_ptr<const Data::ErrorValue>& error);

class JsonApiRequestDeserializer : public Core::ApiRequestDeserializer {
 public:
  // Reads at most kMaxStreamBodyBytes.
  bool Deserialize(std::istream& in, Core::ApiRequestVisitor& visitor,
                   std::shared_ptr<const Data::ErrorValue>& error) override;
  bool Deserialize(const boost::asio::streambuf& body, Core::ApiRequestVisitor& visitor,
                   std::shared_ptr<const Data::ErrorValue>& error) override;
  std::shared_ptr<Core::ReadRequest> Read(const boost::asio::streambuf& body) override;
  std::shared_ptr<Core::ReadRequest> Read(std::string_view body);
  // The body's bytes, all of them: a zero byte is no end but a byte that
  // does not belong in JSON.
  bool Deserialize(std::string_view body, Core::ApiRequestVisitor& visitor,
                   std::shared_ptr<const Data::ErrorValue>& error);
};

}  // namespace Sorn::Protocol::Json
