#pragma once

// The Farwind line protocol as the export writes it: the metric kinds, the
// quoting rules and one writer per line kind. Writers only append to the
// caller's buffer: they never send, lock, throw or fail.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "collector/decode/SpanUtils.h"  // AppendEscaped, EscapeString
#include "collector/thrift/jaeger_types.h"

// The metric kinds, by the index of their entry in FarwindMetricNames.
enum FarwindKind : std::int32_t {
  kInvocationCount = 0,
  kErrorCount = 1,
  kDurationHistogram = 2,
  kTotalTimeCount = 3,
  kDurationExemplar = 4,
  kSpanLine = 5,
};
inline constexpr std::size_t kFarwindKinds = 6;

struct FarwindMetricName {
  std::string_view key;  // the name by which the API refers to the kind
  FarwindKind kind;
};
extern const std::array<FarwindMetricName, kFarwindKinds> FarwindMetricNames;

// The four texts every line carries, escaped once per configuration.
struct FarwindLineContext {
  std::string source;
  std::string application;
  std::string cluster;
  std::string shard;
};
FarwindLineContext MakeLineContext(std::string_view source, std::string_view application,
                                   std::string_view cluster, std::string_view shard);

// Every buffer of lines starts with this much room, so that one batch, tick
// or heart-beat is usually gathered without a reallocation.
inline constexpr std::size_t kLineBufferReserve = 8192;

// "text", unchanged inside.
void AppendQuoted(std::string& out, std::string_view text);
// "text" with the line escaping inside.
void AppendQuotedEscaped(std::string& out, std::string_view text);
// `text` as a JSON string: JSON escaping, invalid UTF-8 replaced by U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// Service and operation are escaped by the caller.
void WriteDerivedMetricLine(std::string& out, const FarwindLineContext& context,
                            std::string_view service, std::string_view operation,
                            std::int64_t value, std::string_view suffix,
                            std::string_view timestamp);
// The service is escaped by the caller; the span's texts are escaped here.
void WriteDurationExemplarLine(std::string& out, const FarwindLineContext& context,
                               std::string_view service, const jaegertracing::thrift::Span& span);
void WriteHistogramLine(std::string& out, const FarwindLineContext& context, std::int64_t timestamp,
                        std::string_view service, std::string_view operation,
                        const std::map<std::uint64_t, std::uint64_t>& buckets);
void WriteHeartbeatLines(std::string& out, const FarwindLineContext& context,
                         std::int64_t timestamp, std::string_view service);
// The span line and, when the span has logs, its span-log line.
void WriteSpanLine(std::string& out, const FarwindLineContext& context, std::string_view service,
                   const jaegertracing::thrift::Span& span);
void WriteSpanLogsLine(std::string& out, std::string_view traceId, std::string_view spanId,
                       const std::vector<jaegertracing::thrift::Log>& logs);

// The string tag's value, "none" when it is absent or empty.
std::string_view GetStringTagOrNone(const jaegertracing::thrift::Span& span, std::string_view key);

// The histogram bucket of a duration: whole milliseconds in microseconds;
// anything below one millisecond (a negative duration too) counts as 1 ms.
std::uint64_t HistogramBucket(std::int64_t durationUs);
