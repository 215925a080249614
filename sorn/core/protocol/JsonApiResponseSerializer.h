#pragma once

// The JSON-RPC 2.0 response writers: JsonApiResponseSerializer writes values
// in the tagged form, JsonApiDirectResponseSerializer in the clean form
// (ValueToJsonAdapter.h). Every call writes one complete compact JSON text:
//   {"jsonrpc":"2.0","id":ID,"result":{"output":VALUE}}   (or "error")
//   {"jsonrpc":"2.0","id":ID,"result":{"progress":{...}}}
//   {"jsonrpc":"2.0","id":ID,"error":{"code":CODE,"message":TEXT}}
// The objects hold no state: one may be shared and called from any thread,
// one call per output range at a time.

#include "sorn/core/call/ApiResponseSerializer.h"
#include "sorn/core/protocol/JsonSink.h"
#include "sorn/core/protocol/ValueToJsonAdapter.h"

namespace Sorn::Protocol::Json {

// Opens the root object with "jsonrpc" and "id" (the id, or null) on
// construction and closes it on destruction; the operation writes its body
// member in between.
class JsonRpcResponseWriter {
 public:
  JsonRpcResponseWriter(RapidjsonWriter& writer, const std::string* requestId);
  ~JsonRpcResponseWriter();
  JsonRpcResponseWriter(const JsonRpcResponseWriter&) = delete;
  JsonRpcResponseWriter& operator=(const JsonRpcResponseWriter&) = delete;

 private:
  RapidjsonWriter& writer_;
};

template <typename Policy, typename Helper>
class BasicJsonApiResponseSerializer : public Core::ApiResponseSerializer {
 public:
  // An error wins over an output. A result without either is written as
  // "result":{} on a streamed response when flagged as an error, else as
  // "error":null.
  bool SerializeResult(const std::string* requestId, const Core::MethodResultPtr& result,
                       ORange out, bool streaming) override;
  // The same bytes as SerializeResult without streaming.
  std::unique_ptr<Core::ResultTurns> StartResult(const std::string* requestId,
                                                 const Core::MethodResultPtr& result,
                                                 ORange out) override;
  // min, max and current, each as its low 32 bits read as a signed number.
  bool SerializeProgress(const std::string* requestId, const Progress& progress,
                         ORange out) override;
  // The error's "code" and "message"; the id is its "request_id" when that
  // holds a string, else null. Its other fields are not written.
  bool SerializeError(const std::shared_ptr<const Data::ErrorValue>& error, ORange out) override;
};

template <typename Policy>
class JsonApiResponseSerializer
    : public BasicJsonApiResponseSerializer<Policy, ValueToJsonAdapterHelper> {};

template <typename Policy>
class JsonApiDirectResponseSerializer
    : public BasicJsonApiResponseSerializer<Policy, DirectValueToJsonAdapterHelper> {};

extern template class BasicJsonApiResponseSerializer<Secure, ValueToJsonAdapterHelper>;
extern template class BasicJsonApiResponseSerializer<Secure, DirectValueToJsonAdapterHelper>;

}  // namespace Sorn::Protocol::Json
