#include "sorn/core/protocol/JsonApiRequestDeserializer.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/common/RapidJson.h"
#include "sorn/core/protocol/detail/JsonMessages.h"
#include "sorn/core/protocol/detail/JsonRpcError.h"

namespace Sorn::Protocol::Json {
namespace {

// Standard JSON only; iterative, so nesting costs heap, never stack. Every
// string and member name must be valid UTF-8: the handler checks each text
// as decoded (a word of ASCII at a time, where RapidJSON's own check goes
// byte by byte), and bytes of 0x80 or more outside a string are no JSON
// anyway. The reader stops after the first complete value so that what follows
// it can be checked here: RapidJSON alone would take a zero byte after the
// request for the end of the body and let anything behind it pass.
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
constexpr std::size_t kReaderStackBytes = 256;

// Only JSON white space may follow the request: a second request or any other
// bytes after it would otherwise be dropped without a word to the client.
bool OnlyWhiteSpace(std::string_view rest) {
  return rest.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

RequestCheck CheckRequest(const JsonRpcRequest& request, BaseMessageList& messages,
                          Core::MethodIdentifierPtr& method) {
  // Only the presence of "jsonrpc" counts, not its text.
  const bool anyParams = !request.serviceId.empty() || !request.operationId.empty() ||
                         request.input || request.context;
  if (request.jsonrpc.empty() || request.id.empty() || request.method.empty() || !anyParams) {
    messages.push_back(MakeJsonMessage(kMsgIncompleteRequest));
    return RequestCheck::kIncomplete;
  }
  if (request.method != kMethodInvoke) {
    messages.push_back(MakeJsonMessage(kMsgUnknownMethod, request.method));
    return RequestCheck::kWrongMethod;
  }
  if (request.serviceId.empty() || request.operationId.empty() || !request.input ||
      !request.context) {
    messages.push_back(MakeJsonMessage(kMsgInvalidParams));
    return RequestCheck::kBadParams;
  }
  if (!messages.empty()) return RequestCheck::kBadParams;
  method = Core::MethodIdentifier::Create(Core::InterfaceIdentifier::Create(request.serviceId),
                                          request.operationId);
  return RequestCheck::kComplete;
}

bool DispatchRequest(RequestCheck check, const JsonRpcRequest& request,
                     const Core::MethodIdentifierPtr& method, const BaseMessageList& messages,
                     Core::ApiRequestVisitor& visitor,
                     std::shared_ptr<const Data::ErrorValue>& error) {
  switch (check) {
    case RequestCheck::kIncomplete:
      error = MakeInvalidRequestError(messages);
      return false;
    case RequestCheck::kWrongMethod:
      error = MakeMethodNotFoundError(messages, request.id);
      return false;
    case RequestCheck::kBadParams:
      error = MakeInvalidParamsError(messages, request.id);
      return false;
    case RequestCheck::kComplete:
      break;
  }
  const std::error_code code = visitor.Visit(request.id, method, request.input, request.context);
  if (!code) return true;
  if (code.category() == L10n::L10nCategory::Get() &&
      code.value() == L10n::L10nCategory::kBadLocaleHeader) {
    error = MakeInvalidRequestError(messages);
    return false;
  }
  // A non-zero code means the visitor started nothing, so every other code
  // is answered too: reporting it as taken over would leave the request
  // without a response.
  error = MakeOperationIdMismatchError(messages, request.id);
  return false;
}

namespace {

// What a body said, kept for its dispatch. The values read live in their own
// arena, which outlives the reader that made them.
class JsonReadRequest final : public Core::ReadRequest {
 public:
  explicit JsonReadRequest(std::string_view body) {
    JsonRequestHandler handler;
    Sorn::Json::BodyStream stream(body.data(), body.size());
    Sorn::Json::Reader reader(nullptr, kReaderStackBytes);
    parsed_ = !reader.Parse<kParseFlags>(stream, handler).IsError() &&
              OnlyWhiteSpace(body.substr(stream.Tell()));
    request_ = std::move(handler.GetRequest());
    messages_ = std::move(handler.GetMessages());
    bytes_ = handler.ValueBytes() + sizeof(*this);
  }

  std::size_t Bytes() const override { return bytes_; }

  bool Dispatch(Core::ApiRequestVisitor& visitor,
                std::shared_ptr<const Data::ErrorValue>& error) override {
    if (!parsed_) {
      error = MakeParseError(messages_);
      return false;
    }
    Core::MethodIdentifierPtr method;
    const RequestCheck check = CheckRequest(request_, messages_, method);
    return DispatchRequest(check, request_, method, messages_, visitor, error);
  }

 private:
  bool parsed_ = false;
  std::size_t bytes_ = 0;
  JsonRpcRequest request_;
  BaseMessageList messages_;
};

}  // namespace

std::shared_ptr<Core::ReadRequest> JsonApiRequestDeserializer::Read(std::string_view body) {
  return std::make_shared<JsonReadRequest>(body);
}

std::shared_ptr<Core::ReadRequest> JsonApiRequestDeserializer::Read(
    const boost::asio::streambuf& body) {
  const auto bytes = body.data();
  return Read(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
}

bool JsonApiRequestDeserializer::Deserialize(std::string_view body,
                                             Core::ApiRequestVisitor& visitor,
                                             std::shared_ptr<const Data::ErrorValue>& error) {
  JsonReadRequest read(body);
  return read.Dispatch(visitor, error);
}

bool JsonApiRequestDeserializer::Deserialize(std::istream& in, Core::ApiRequestVisitor& visitor,
                                             std::shared_ptr<const Data::ErrorValue>& error) {
  std::string body;
  char chunk[4096];
  while (body.size() < kMaxStreamBodyBytes) {
    const std::size_t want = std::min(sizeof chunk, kMaxStreamBodyBytes - body.size());
    in.read(chunk, static_cast<std::streamsize>(want));
    body.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  return Deserialize(std::string_view(body), visitor, error);
}

bool JsonApiRequestDeserializer::Deserialize(const boost::asio::streambuf& body,
                                             Core::ApiRequestVisitor& visitor,
                                             std::shared_ptr<const Data::ErrorValue>& error) {
  const auto bytes = body.data();
  return Deserialize(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()),
                     visitor, error);
}

}  // namespace Sorn::Protocol::Json
