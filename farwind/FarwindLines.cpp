#include "farwind/FarwindLines.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "collector/decode/SpanUtils.h"

namespace jt = jaegertracing::thrift;

const std::array<FarwindMetricName, kFarwindKinds> FarwindMetricNames = {{
    {"tracing.derived.<application>.<service>.<operation>.invocation.count", kInvocationCount},
    {"tracing.derived.<application>.<service>.<operation>.error.count", kErrorCount},
    {"tracing.derived.<application>.<service>.<operation>.duration.micros", kDurationHistogram},
    {"tracing.derived.<application>.<service>.<operation>.total_time.millis.count",
     kTotalTimeCount},
    {"tracing.derived.<application>.<service>.<operation>.duration.ex", kDurationExemplar},
    {"tracing.<application>.<service>.<operation>.span", kSpanLine},
}};

namespace {

void AppendInt(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void AppendUnsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// printf "%f": six digits after the point. The largest double takes 309
// digits before it.
void AppendFixed(std::string& out, double value) {
  char digits[400];
  const int length = std::snprintf(digits, sizeof digits, "%f", value);
  if (length > 0) out.append(digits, static_cast<std::size_t>(length));
}

// The type as decoded from the datagram: it may lie outside the enumeration.
std::int32_t TagTypeOf(const jt::Tag& tag) {
  std::int32_t type = 0;
  static_assert(sizeof tag.vType == sizeof type);
  std::memcpy(&type, &tag.vType, sizeof type);
  return type;
}

// How a tag's key or value is written: as it is (ids made here), in quotes
// unchanged (a text of the export's own configuration, or one that is safe
// by construction), or in quotes with escapes (anything that came from a
// span).
enum class TagText : std::uint8_t { kAsIs, kQuoted, kEscaped };

template <TagText Form>
void AppendTagText(std::string& out, std::string_view text) {
  if constexpr (Form == TagText::kAsIs) {
    out += text;
  } else if constexpr (Form == TagText::kQuoted) {
    AppendQuoted(out, text);
  } else {
    AppendQuotedEscaped(out, text);
  }
}

// One tag of a line: " key=value", each written in its form.
template <TagText Key, TagText Value>
void AppendTag(std::string& out, std::string_view key, std::string_view value) {
  out += ' ';
  AppendTagText<Key>(out, key);
  out += '=';
  AppendTagText<Value>(out, value);
}

using enum TagText;

void AppendMetricName(std::string& out, const FarwindLineContext& context, std::string_view service,
                      std::string_view operation, std::string_view suffix) {
  out += "\"tracing.derived.";
  out += context.application;
  out += '.';
  out += service;
  out += '.';
  out += operation;
  out += '.';
  out += suffix;
  out += '"';
}

// The tags of a metric line: the source and application, then the line's
// own two (quoted key and value), then the cluster and shard.
void AppendContextTags(std::string& out, const FarwindLineContext& context, std::string_view key1,
                       std::string_view value1, std::string_view key2, std::string_view value2) {
  AppendTag<kAsIs, kQuoted>(out, "source", context.source);
  AppendTag<kQuoted, kQuoted>(out, "application", context.application);
  AppendTag<kQuoted, kQuoted>(out, key1, value1);
  AppendTag<kQuoted, kQuoted>(out, key2, value2);
  AppendTag<kQuoted, kQuoted>(out, "cluster", context.cluster);
  AppendTag<kQuoted, kQuoted>(out, "shard", context.shard);
}

// The value of a tag as text: the string or bytes as they are, the others
// as the span line writes them. False when the type is none of Jaeger's.
bool TagValueText(const jt::Tag& tag, std::string& text) {
  text.clear();
  switch (TagTypeOf(tag)) {
    case static_cast<std::int32_t>(jt::TagType::STRING):
      text = tag.vStr;
      return true;
    case static_cast<std::int32_t>(jt::TagType::DOUBLE):
      AppendFixed(text, tag.vDouble);
      return true;
    case static_cast<std::int32_t>(jt::TagType::BOOL):
      text = tag.vBool ? "true" : "false";
      return true;
    case static_cast<std::int32_t>(jt::TagType::LONG):
      AppendInt(text, tag.vLong);
      return true;
    case static_cast<std::int32_t>(jt::TagType::BINARY):
      text = tag.vBinary;
      return true;
    default:
      return false;
  }
}

}  // namespace

FarwindLineContext MakeLineContext(std::string_view source, std::string_view application,
                                   std::string_view cluster, std::string_view shard) {
  return FarwindLineContext{EscapeString(source), EscapeString(application), EscapeString(cluster),
                            EscapeString(shard)};
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += '"';
}

void AppendQuotedEscaped(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text);
  out += '"';
}

void AppendJsonString(std::string& out, std::string_view text) {
  // Printable ASCII without quote or backslash is its own JSON form: the
  // common case needs no serialiser.
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    AppendQuoted(out, text);
    return;
  }
  // Replacing bad UTF-8 keeps the line one valid JSON object and keeps the
  // serialiser from throwing on the sender's thread.
  out += nlohmann::json(std::string(text))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void WriteDerivedMetricLine(std::string& out, const FarwindLineContext& context,
                            std::string_view service, std::string_view operation,
                            std::int64_t value, std::string_view suffix,
                            std::string_view timestamp) {
  AppendMetricName(out, context, service, operation, suffix);
  out += ' ';
  AppendInt(out, value);
  out += ' ';
  out += timestamp;
  AppendContextTags(out, context, "service", service, "operationName", operation);
  out += '\n';
}

void WriteDurationExemplarLine(std::string& out, const FarwindLineContext& context,
                               std::string_view service, const jt::Span& span) {
  const std::string operation = EscapeString(span.operationName);
  std::string start;
  AppendInt(start, span.startTime);
  WriteDerivedMetricLine(out, context, service, operation, span.duration, "duration.ex", start);
  out.pop_back();
  AppendTag<kQuoted, kEscaped>(out, "error", GetStringTagOrNone(span, "error.type"));
  for (const char* key : {"vm.cluster.id", "vm.datacenter.id", "vm.host.id", "vm.id"}) {
    AppendTag<kQuoted, kEscaped>(out, key, GetStringTagOrNone(span, key));
  }
  out += '\n';
}

void WriteHistogramLine(std::string& out, const FarwindLineContext& context, std::int64_t timestamp,
                        std::string_view service, std::string_view operation,
                        const std::map<std::uint64_t, std::uint64_t>& buckets) {
  out += "!M ";
  AppendInt(out, timestamp);
  for (const auto& [bucket, count] : buckets) {
    out += " #";
    AppendUnsigned(out, count);
    out += ' ';
    AppendUnsigned(out, bucket);
  }
  out += ' ';
  AppendMetricName(out, context, service, operation, "duration.micros");
  AppendContextTags(out, context, "service", service, "operationName", operation);
  out += '\n';
}

void WriteHeartbeatLines(std::string& out, const FarwindLineContext& context,
                         std::int64_t timestamp, std::string_view service) {
  for (const char* component : {"opentracing", "farwind-generated"}) {
    AppendQuoted(out, "~component.heartbeat");
    out += " 1.0 ";
    AppendInt(out, timestamp);
    AppendContextTags(out, context, "component", component, "service", service);
    out += '\n';
  }
}

void WriteSpanLine(std::string& out, const FarwindLineContext& context, std::string_view service,
                   const jt::Span& span) {
  const std::string traceId = IdToUuidString(span.traceIdLow);
  const std::string spanId = IdToUuidString(span.spanId);
  AppendQuotedEscaped(out, span.operationName);
  AppendTag<kAsIs, kQuoted>(out, "source", context.source);
  AppendTag<kAsIs, kAsIs>(out, "traceId", traceId);
  AppendTag<kAsIs, kAsIs>(out, "spanId", spanId);
  if (span.parentSpanId != 0) {
    AppendTag<kAsIs, kAsIs>(out, "parent", IdToUuidString(span.parentSpanId));
  }
  AppendTag<kQuoted, kQuoted>(out, "application", context.application);
  AppendTag<kQuoted, kQuoted>(out, "service", service);
  AppendTag<kQuoted, kQuoted>(out, "cluster", context.cluster);
  AppendTag<kQuoted, kQuoted>(out, "shard", context.shard);
  std::string number;
  for (const auto& tag : span.tags) {
    switch (TagTypeOf(tag)) {
      case static_cast<std::int32_t>(jt::TagType::STRING):
        if (!tag.vStr.empty()) AppendTag<kEscaped, kEscaped>(out, tag.key, tag.vStr);
        break;
      case static_cast<std::int32_t>(jt::TagType::DOUBLE):
        number.clear();
        AppendFixed(number, tag.vDouble);
        AppendTag<kEscaped, kQuoted>(out, tag.key, number);
        break;
      case static_cast<std::int32_t>(jt::TagType::BOOL):
        AppendTag<kEscaped, kQuoted>(out, tag.key, tag.vBool ? "true" : "false");
        break;
      case static_cast<std::int32_t>(jt::TagType::LONG):
        number.clear();
        AppendInt(number, tag.vLong);
        AppendTag<kEscaped, kQuoted>(out, tag.key, number);
        break;
      case static_cast<std::int32_t>(jt::TagType::BINARY):
        // Bytes from a span are escaped like every other value: unescaped,
        // they could close the quote or end the line.
        if (!tag.vBinary.empty()) AppendTag<kEscaped, kEscaped>(out, tag.key, tag.vBinary);
        break;
      default:
        break;
    }
  }
  if (!span.logs.empty()) {
    AppendTag<kQuoted, kQuoted>(out, "_spanLogs", "true");
  }
  out += ' ';
  AppendInt(out, span.startTime / 1000);
  out += ' ';
  AppendInt(out, span.duration / 1000);
  out += '\n';
  if (!span.logs.empty()) {
    WriteSpanLogsLine(out, traceId, spanId, span.logs);
  }
}

void WriteSpanLogsLine(std::string& out, std::string_view traceId, std::string_view spanId,
                       const std::vector<jt::Log>& logs) {
  out += '{';
  AppendQuoted(out, "spanId");
  out += ':';
  AppendQuoted(out, spanId);
  out += ',';
  AppendQuoted(out, "traceId");
  out += ':';
  AppendQuoted(out, traceId);
  out += ',';
  AppendQuoted(out, "logs");
  out += ":[";
  std::string value;
  for (const auto& log : logs) {
    out += '{';
    AppendQuoted(out, "timestamp");
    out += ':';
    AppendInt(out, log.timestamp);
    out += ',';
    AppendQuoted(out, "fields");
    out += ":{";
    for (const auto& field : log.fields) {
      // Keys and values are both JSON strings: the line must parse as JSON
      // whatever bytes the span carried.
      AppendJsonString(out, field.key);
      out += ':';
      TagValueText(field, value);
      AppendJsonString(out, value);
      out += ',';
    }
    if (!log.fields.empty()) out.pop_back();
    out += "}},";
  }
  if (!logs.empty()) out.pop_back();
  out += "]}\n";
}

std::string_view GetStringTagOrNone(const jt::Span& span, std::string_view key) {
  const std::string_view value = GetStringTag(span, key, {});
  return value.empty() ? std::string_view("none") : value;
}

std::uint64_t HistogramBucket(std::int64_t durationUs) {
  const std::int64_t ms = durationUs / 1000;
  if (ms <= 0) return 1000;
  return static_cast<std::uint64_t>(ms) * 1000;
}
