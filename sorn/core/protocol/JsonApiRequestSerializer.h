#pragma once

// The JSON-RPC 2.0 request writer. It writes the canonical request text that
// holder-of-key signatures cover, so every byte counts:
//   {"id":ID,"jsonrpc":"2.0","method":"invoke","params":{"ctx":{"appCtx":{..},
//    "securityCtx":{..}},"input":TAGGED,"operationId":OP,"serviceId":SVC}}
// Context entries come in ascending byte-wise key order. With the Masked
// policy secret values read "<secret>": that form is for log lines only.
// Stateless: any thread, one call per output range at a time.

#include "sorn/core/call/ApiRequestSerializer.h"
#include "sorn/core/protocol/JsonSink.h"

namespace Sorn::Protocol::Json {

// Writes the "ctx" object's members ("appCtx" always, "securityCtx" when the
// security context has entries); the caller has opened the object.
void WriteRequestContext(const Core::ExecutionContext& context, RapidjsonWriter& writer);

template <typename Policy>
class JsonApiRequestSerializer : public Core::ApiRequestSerializer {
 public:
  // Always true; error is never set.
  bool Serialize(const std::string& requestId, const Core::MethodIdentifierPtr& method,
                 const Data::DataValuePtr& input,
                 const std::shared_ptr<const Core::ExecutionContext>& context, ORange out,
                 std::shared_ptr<const Data::ErrorValue>& error) override;
};

extern template class JsonApiRequestSerializer<Secure>;
extern template class JsonApiRequestSerializer<Masked>;

}  // namespace Sorn::Protocol::Json
