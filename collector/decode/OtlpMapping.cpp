/*
 * Turns a parsed OTLP request into Jaeger thrift batches, one for each resource that keeps at
 * least one span. ToBatches walks resources, scopes and spans in order, numbers the spans as it
 * goes, and leaves out those the bounds walk marked or whose ids CheckIds refuses. The others go
 * through MakeSpan, which builds tags, references and logs, with MakeTag converting the attributes
 * of spans, events and resources alike. The bounds walk has to come first, since the code here
 * relies on its list of faulted spans and sets no limit on size or depth itself.
 */
#include "collector/decode/detail/OtlpMapping.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sorn/core/common/Base64.h"
#include "sorn/core/common/RapidJson.h"

namespace Otlp::detail {

namespace {

namespace pb = google::protobuf;
namespace jt = jaegertracing::thrift;
using pylo::otlp::v1::AnyValue;
using pylo::otlp::v1::ExportTraceServiceRequest;
using pylo::otlp::v1::KeyValue;

// Calls itself for the elements of lists and maps, with no depth check of its own. Pairs of a map
// are written in their order, and a repeated key is written again, not merged.
void WriteJsonValue(const AnyValue& value, Sorn::Json::Writer<Sorn::Json::StringBuffer>& out) {
  switch (value.value_case()) {
    case AnyValue::kStringValue:
      out.String(value.string_value().data(),
                 static_cast<rapidjson::SizeType>(value.string_value().size()));
      break;
    case AnyValue::kBoolValue:
      out.Bool(value.bool_value());
      break;
    case AnyValue::kIntValue:
      out.Int64(value.int_value());
      break;
    case AnyValue::kDoubleValue:
      // JSON has no form for NaN or infinity; null keeps the key or the array place filled.
      if (std::isfinite(value.double_value())) {
        out.Double(value.double_value());
      } else {
        out.Null();
      }
      break;
    case AnyValue::kBytesValue: {
      // Base64 is needed only inside JSON text; a bytes value directly on an attribute stays raw
      // in MakeTag.
      const std::string text = Sorn::Base64Encode(value.bytes_value());
      out.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
      break;
    }
    case AnyValue::kArrayValue:
      out.StartArray();
      for (const auto& element : value.array_value().values()) {
        WriteJsonValue(element, out);
      }
      out.EndArray();
      break;
    case AnyValue::kKvlistValue:
      out.StartObject();
      for (const auto& pair : value.kvlist_value().values()) {
        out.Key(pair.key().data(), static_cast<rapidjson::SizeType>(pair.key().size()));
        WriteJsonValue(pair.value(), out);
      }
      out.EndObject();
      break;
    case AnyValue::VALUE_NOT_SET:
      out.Null();
      break;
  }
}

// The value fields of a thrift tag are optional: __set_vStr also marks the field as present, and a
// plain assignment would leave it out of the serialized tag.
jt::Tag StringTag(std::string key, std::string value) {
  jt::Tag tag;
  tag.key = std::move(key);
  tag.vType = jt::TagType::STRING;
  tag.__set_vStr(std::move(value));
  return tag;
}

// Sets vType together with the one value field that belongs to it; a reader picks the field by
// vType, so the two must change together.
jt::Tag MakeTag(const KeyValue& pair) {
  jt::Tag tag;
  tag.key = pair.key();
  const AnyValue& value = pair.value();
  switch (value.value_case()) {
    case AnyValue::kBoolValue:
      tag.vType = jt::TagType::BOOL;
      tag.__set_vBool(value.bool_value());
      break;
    case AnyValue::kIntValue:
      tag.vType = jt::TagType::LONG;
      tag.__set_vLong(value.int_value());
      break;
    case AnyValue::kDoubleValue:
      tag.vType = jt::TagType::DOUBLE;
      tag.__set_vDouble(value.double_value());
      break;
    case AnyValue::kBytesValue:
      tag.vType = jt::TagType::BINARY;
      tag.__set_vBinary(value.bytes_value());
      break;
    case AnyValue::kStringValue:
      tag.vType = jt::TagType::STRING;
      tag.__set_vStr(value.string_value());
      break;
    case AnyValue::kArrayValue:
    case AnyValue::kKvlistValue: {
      // Lists and maps go as their JSON text, as the translation writes them.
      Sorn::Json::StringBuffer text;
      Sorn::Json::Writer<Sorn::Json::StringBuffer> writer(text);
      // A list of 1 and "a" becomes the string tag [1,"a"].
      WriteJsonValue(value, writer);
      tag.vType = jt::TagType::STRING;
      tag.__set_vStr(std::string(text.GetString(), text.GetSize()));
      break;
    }
    // An attribute without a value still gives a tag, with an empty string, whereas one inside a
    // list or map is written as null.
    case AnyValue::VALUE_NOT_SET:
      tag.vType = jt::TagType::STRING;
      tag.__set_vStr("");
      break;
  }
  return tag;
}

void AppendTags(const pb::RepeatedPtrField<KeyValue>& attributes, std::vector<jt::Tag>& tags) {
  for (const auto& pair : attributes) {
    tags.push_back(MakeTag(pair));
  }
}

// Call it only for ids that CheckIds has accepted: BigEndian64 gets bare pointers without a
// length, and reads here at offsets 0 and 8 of the trace id.
jt::Span MakeSpan(const pylo::otlp::v1::Span& in,
                  const pylo::otlp::v1::InstrumentationScope& scope) {
  using pylo::otlp::v1::Status;
  jt::Span span;
  span.traceIdHigh = BigEndian64(in.trace_id().data());
  span.traceIdLow = BigEndian64(in.trace_id().data() + 8);
  span.spanId = BigEndian64(in.span_id().data());
  // An absent parent has no bytes to read. It becomes 0, which below means a root span without a
  // CHILD_OF reference.
  span.parentSpanId = in.parent_span_id().empty() ? 0 : BigEndian64(in.parent_span_id().data());
  span.operationName = in.name();
  span.flags = 1;  // exported spans are sampled
  span.startTime = Micros(in.start_time_unix_nano());
  // The times are unsigned, so an end before the start, say 4 after 10, would wrap to a huge
  // duration; it gives 0 instead.
  span.duration = in.end_time_unix_nano() > in.start_time_unix_nano()
                      ? Micros(in.end_time_unix_nano() - in.start_time_unix_nano())
                      : 0;
  std::vector<jt::Tag> tags;
  tags.reserve(static_cast<std::size_t>(in.attributes_size()) + 6);
  const int code = in.status().code();
  if (code == Status::STATUS_CODE_ERROR) {
    // Ahead of the attributes: the first tag "error" decides, whatever they say.
    jt::Tag error;
    error.key = kErrorTag;
    error.vType = jt::TagType::BOOL;
    error.__set_vBool(true);
    tags.push_back(std::move(error));
  }
  AppendTags(in.attributes(), tags);
  if (const char* kind = KindName(in.kind())) {
    tags.push_back(StringTag("span.kind", kind));
  }
  // An unset status adds no tag. A failed span carries both the boolean error tag and
  // otel.status_code "ERROR".
  if (code == Status::STATUS_CODE_OK || code == Status::STATUS_CODE_ERROR) {
    tags.push_back(StringTag("otel.status_code", code == Status::STATUS_CODE_OK ? "OK" : "ERROR"));
  }
  if (!in.status().message().empty()) {
    tags.push_back(StringTag("otel.status_description", in.status().message()));
  }
  if (!scope.name().empty()) {
    tags.push_back(StringTag("otel.scope.name", scope.name()));
  }
  if (!scope.version().empty()) {
    tags.push_back(StringTag("otel.scope.version", scope.version()));
  }
  if (!in.trace_state().empty()) {
    tags.push_back(StringTag("w3c.tracestate", in.trace_state()));
  }
  span.__set_tags(std::move(tags));

  std::vector<jt::SpanRef> references;
  // The parent comes ahead of the links and takes this span's trace id, as OTLP gives only a span
  // id for it. A link may name another trace and brings its own.
  if (span.parentSpanId != 0) {
    jt::SpanRef parent;
    parent.refType = jt::SpanRefType::CHILD_OF;
    parent.traceIdHigh = span.traceIdHigh;
    parent.traceIdLow = span.traceIdLow;
    parent.spanId = span.parentSpanId;
    references.push_back(parent);
  }
  for (const auto& link : in.links()) {
    // A link without valid ids names nothing: left out, the span stays.
    if (link.trace_id().size() != 16 || link.span_id().size() != 8) {
      continue;
    }
    jt::SpanRef reference;
    reference.refType = jt::SpanRefType::FOLLOWS_FROM;
    reference.traceIdHigh = BigEndian64(link.trace_id().data());
    reference.traceIdLow = BigEndian64(link.trace_id().data() + 8);
    reference.spanId = BigEndian64(link.span_id().data());
    references.push_back(reference);
  }
  if (!references.empty()) {
    span.__set_references(std::move(references));
  }

  if (in.events_size() > 0) {
    std::vector<jt::Log> logs;
    logs.reserve(static_cast<std::size_t>(in.events_size()));
    for (const auto& event : in.events()) {
      jt::Log log;
      log.timestamp = Micros(event.time_unix_nano());
      log.fields.reserve(static_cast<std::size_t>(event.attributes_size()) + 1);
      // The event's name becomes the first field, ahead of its attributes.
      log.fields.push_back(StringTag("event", event.name()));
      AppendTags(event.attributes(), log.fields);
      logs.push_back(std::move(log));
    }
    span.__set_logs(std::move(logs));
  }
  return span;
}

}  // namespace

// Expects faults.at in ascending order, with places counted as here: from 0 across the whole
// request, not per resource or scope. One iterator then suffices. With faults at 1 and 3, span 0
// is compared with 1 and kept, span 1 matches and moves the iterator to 3, span 2 is kept and span
// 3 refused.
void ToBatches(const ExportTraceServiceRequest& request, const SpanFaults& faults,
               DecodeResult& result) {
  std::uint32_t place = 0;
  auto fault = faults.at.begin();
  for (const auto& resourceSpans : request.resource_spans()) {
    jt::Batch batch;
    batch.process.serviceName = kUnknownService;
    std::vector<jt::Tag> processTags;
    for (const auto& pair : resourceSpans.resource().attributes()) {
      // The last non-empty string service.name wins and does not become a process tag. An empty or
      // non-string one stays a tag and leaves the service name as it was.
      if (pair.key() == "service.name" && pair.value().value_case() == AnyValue::kStringValue &&
          !pair.value().string_value().empty()) {
        batch.process.serviceName = pair.value().string_value();
        continue;
      }
      processTags.push_back(MakeTag(pair));
    }
    if (!processTags.empty()) {
      batch.process.__set_tags(std::move(processTags));
    }
    for (const auto& scopeSpans : resourceSpans.scope_spans()) {
      for (const auto& span : scopeSpans.spans()) {
        // Refused spans take a place too; otherwise later places would no longer match faults.at.
        const std::uint32_t at = place++;
        const bool faulted = fault != faults.at.end() && *fault == at;
        const char* why =
            faulted ? nullptr : CheckIds(span.trace_id(), span.span_id(), span.parent_span_id());
        if (faulted || why != nullptr) {
          // Only the first refusal gives its reason. A faulted span met while the count is 0 is
          // also the first entry of faults.at.
          if (result.rejected == 0) {
            result.rejectMessage = faulted ? SpanFault(at, faults.spans, faults.first) : why;
          }
          ++result.rejected;
          result.refusedAt.push_back(at);
          if (faulted) ++fault;
          continue;
        }
        batch.spans.push_back(MakeSpan(span, scopeSpans.scope()));
      }
    }
    // A resource whose spans were all refused, or that had none, yields no batch.
    if (!batch.spans.empty()) {
      result.spans += batch.spans.size();
      result.batches.push_back(std::move(batch));
    }
  }
  // The total is known only after the loop, so it is put in front of the first reason here: "2
  // span(s) refused: " and then that reason.
  if (result.rejected > 0) {
    result.rejectMessage =
        std::to_string(result.rejected) + " span(s) refused: " + result.rejectMessage;
  }
}

}  // namespace Otlp::detail
