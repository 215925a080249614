#pragma once

// OTLP spans into the internal Jaeger model, as the OpenTelemetry-to-Jaeger
// translation maps them: ToBatches from the library's messages, and the
// pieces the wire reader shares with it, so that both give the same batches.
// Pure functions: any thread.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "collector/decode/OtlpDecoder.h"
#include "collector/otlp/trace.pb.h"

namespace Otlp::detail {

inline std::int64_t BigEndian64(const char* bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    value = value << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return static_cast<std::int64_t>(value);
}

inline bool IsZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

inline std::int64_t Micros(std::uint64_t nanos) { return static_cast<std::int64_t>(nanos / 1000); }

inline const char* KindName(int kind) {
  using pylo::otlp::v1::Span;
  switch (kind) {
    case Span::SPAN_KIND_INTERNAL:
      return "internal";
    case Span::SPAN_KIND_SERVER:
      return "server";
    case Span::SPAN_KIND_CLIENT:
      return "client";
    case Span::SPAN_KIND_PRODUCER:
      return "producer";
    case Span::SPAN_KIND_CONSUMER:
      return "consumer";
    default:
      return nullptr;
  }
}

// Why a span of these ids is refused on its own, or null.
inline const char* CheckIds(std::string_view traceId, std::string_view spanId,
                            std::string_view parentId) {
  if (traceId.size() != 16 || IsZero(traceId)) {
    return "a trace id that is not 16 bytes, or all zero";
  }
  if (spanId.size() != 8 || IsZero(spanId)) {
    return "a span id that is not 8 bytes, or all zero";
  }
  if (!parentId.empty() && parentId.size() != 8) {
    return "a parent span id that is not 8 bytes";
  }
  return nullptr;
}

// The spans of a request refused for a bound of their own (RequestBounds).
struct SpanFaults {
  std::vector<std::uint32_t> at;  // their places among the request's spans, in order
  std::string first;              // why the first was refused
  std::uint64_t spans = 0;        // the request's spans
};

// Why the span at `place` (from 0) of a request of `spans` is refused, a
// bound of its own broken.
inline std::string SpanFault(std::uint64_t place, std::uint64_t spans, const std::string& why) {
  return "span " + std::to_string(place + 1) + " of " + std::to_string(spans) + ": " + why;
}

// The spans of each resource become one batch in result; spans refused one
// by one (for their ids, or at `faults`) are counted there with the first
// reason.
void ToBatches(const pylo::otlp::v1::ExportTraceServiceRequest& request, const SpanFaults& faults,
               DecodeResult& result);

}  // namespace Otlp::detail
