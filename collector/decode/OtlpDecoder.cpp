// The front of OTLP decoding: the wire reader where it can, the long way
// for the rest, the JSON read into the wire form first.
#include "collector/decode/OtlpDecoder.h"

#include <limits>
#include <utility>

#include "collector/decode/detail/OtlpFastReader.h"
#include "collector/decode/detail/OtlpJson.h"
#include "collector/decode/detail/OtlpLibraryPath.h"
#include "collector/decode/detail/OtlpMapping.h"
#include "sorn/core/common/RapidJson.h"

namespace Otlp {

namespace jt = jaegertracing::thrift;

// A JSON body's wire form is smaller than the body but for lists of empty
// objects (three bytes each, six in the wire form): up to the largest body.
constexpr std::size_t kMaxKeptWire = std::size_t{4} << 20;

struct Decoder::Scratch {
  jt::Span spare;
  Sorn::Json::StringBuffer json;
  std::string wire;  // a JSON body's wire form
};

Decoder::Decoder(const Limits& limits) : limits_(limits), scratch_(std::make_unique<Scratch>()) {
  RouteProtobufOutputToLog();
}

Decoder::~Decoder() = default;

DecodeResult& Decoder::Decode(Encoding encoding, std::string_view body) {
  result_.ok = false;
  result_.error.clear();
  result_.spans = 0;
  result_.rejected = 0;
  result_.rejectMessage.clear();
  result_.refusedAt.clear();
  std::string_view wire = body;
  Limits limits = limits_;
  if (encoding == Encoding::kJson) {
    // Kept for the next body, unless an unusually large one left it large.
    if (scratch_->wire.capacity() > kMaxKeptWire) {
      scratch_->wire = std::string();
    }
    if (!detail::StreamJson(body, scratch_->wire, limits_, result_.error)) {
      result_.batches.clear();
      return result_;
    }
    wire = scratch_->wire;
    limits = detail::WireFormLimits(limits_);
  }
  // RapidJSON checked the strings of a JSON body as it parsed them.
  if (detail::ReadStraight(wire, limits, encoding == Encoding::kJson, result_, scratch_->spare,
                           scratch_->json)) {
    result_.ok = true;
    return result_;
  }
  result_.spans = 0;
  result_.rejected = 0;
  result_.rejectMessage.clear();
  result_.refusedAt.clear();
  DecodeResult read;
  detail::ReadWire(wire, limits, read);
  result_.ok = read.ok;
  result_.error = std::move(read.error);
  result_.batches.swap(read.batches);
  result_.spans = read.spans;
  result_.rejected = read.rejected;
  result_.rejectMessage = std::move(read.rejectMessage);
  result_.refusedAt.swap(read.refusedAt);
  return result_;
}

const char* RefusedSpanIds(std::string_view traceId, std::string_view spanId,
                           std::string_view parentSpanId) {
  return detail::CheckIds(traceId, spanId, parentSpanId);
}

bool JsonToWire(std::string_view body, std::string& wire, std::string& error, const Limits& limits,
                JsonWireCounts* counts) {
  return detail::StreamJson(body, wire, limits, error, counts);
}

DecodeResult Decode(Encoding encoding, std::string_view body, const Limits& limits) {
  Decoder decoder(limits);
  return std::move(decoder.Decode(encoding, body));
}

}  // namespace Otlp
