// The bodies of OTLP answers: the export response and google.rpc.Status,
// the one encoder of each for both OTLP doors.
#include "collector/decode/OtlpDecoder.h"

#include <cstdint>
#include <string>

#include "collector/otlp/trace.pb.h"
#include "sorn/core/common/RapidJson.h"

namespace Otlp {

std::string EncodeResponse(Encoding encoding, std::uint64_t rejected, const std::string& message) {
  if (encoding == Encoding::kProtobuf) {
    pylo::otlp::v1::ExportTraceServiceResponse response;
    // With nothing rejected the message stays empty and serializes to no bytes at all, which is a
    // full success; the JSON branch writes {} for the same case.
    if (rejected > 0) {
      auto* partial = response.mutable_partial_success();
      // The protobuf field is signed, hence the cast.
      partial->set_rejected_spans(static_cast<std::int64_t>(rejected));
      partial->set_error_message(message);
    }
    return response.SerializeAsString();
  }
  Sorn::Json::StringBuffer text;
  Sorn::Json::Writer<Sorn::Json::StringBuffer> out(text);
  out.StartObject();
  if (rejected > 0) {
    out.Key("partialSuccess");
    out.StartObject();
    out.Key("rejectedSpans");
    out.Uint64(rejected);
    out.Key("errorMessage");
    // The length is passed along, so a message holding a NUL byte is written whole.
    out.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
    out.EndObject();
  }
  out.EndObject();
  return {text.GetString(), text.GetSize()};
}

std::string EncodeStatus(Encoding encoding, int code, const std::string& message,
                         std::chrono::seconds retryDelay) {
  if (encoding == Encoding::kProtobuf) {
    pylo::otlp::v1::RpcStatus status;
    status.set_code(code);
    status.set_message(message);
    // A delay of zero or less adds no detail. The JSON branch below never looks at retryDelay.
    if (retryDelay.count() > 0) {
      pylo::otlp::v1::RpcRetryInfo retry;
      retry.mutable_retry_delay()->set_seconds(retryDelay.count());
      auto* detail = status.add_details();
      // The type URL is written by hand because the local message lives in the package
      // pylo.otlp.v1, whose name a client looking for google.rpc.RetryInfo would not recognise.
      detail->set_type_url("type.googleapis.com/google.rpc.RetryInfo");
      detail->set_value(retry.SerializeAsString());
    }
    return status.SerializeAsString();
  }
  Sorn::Json::StringBuffer text;
  Sorn::Json::Writer<Sorn::Json::StringBuffer> out(text);
  out.StartObject();
  out.Key("code");
  out.Int(code);
  out.Key("message");
  out.String(message.data(), static_cast<rapidjson::SizeType>(message.size()));
  out.EndObject();
  // Built from pointer and size, which copies the text out before the buffer goes.
  return {text.GetString(), text.GetSize()};
}

}  // namespace Otlp
