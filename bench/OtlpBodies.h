/*
 * Flattens Jaeger batches into one OTLP request message and renders such a message as JSON text.
 * ToOtlp builds the message, taking its spans from Spans and its raw big-endian ids from IdBytes.
 * ToJson then walks the finished message, not the batches, and spells the ids through Hex, so both
 * encodings carry the same spans. Nothing is shared between calls.
 */
#pragma once

// OTLP export requests made from the intake benchmarks' Jaeger batches
// (bench/JaegerBatches.h), in protobuf and in OTLP's JSON mapping: every tag
// an attribute of its type, ids as they were (made non-zero), an "error" tag
// as an ERROR status.

#include <cstdint>
#include <string>
#include <vector>

#include "collector/otlp/trace.pb.h"
#include "collector/thrift/jaeger_types.h"

namespace OtlpBench {

namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;

inline std::vector<jt::Span> Spans(const std::vector<jt::Batch>& batches) {
  std::vector<jt::Span> spans;
  for (const auto& batch : batches)
    spans.insert(spans.end(), batch.spans.begin(), batch.spans.end());
  return spans;
}

// Writes the most significant byte first, as OTLP ids are laid out: 16 bytes when wide, otherwise
// 8 with high ignored. A low of 0x0102 ends in the bytes 01 02 after six zeros.
inline std::string IdBytes(std::int64_t high, std::int64_t low, bool wide) {
  std::string out;
  for (std::int64_t part :
       wide ? std::vector<std::int64_t>{high, low} : std::vector<std::int64_t>{low}) {
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(part) >> (8 * i)));
  }
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte of 0x80 or more cannot give a negative index: 0xab gives 10 and 11,
  // hence "ab".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One request of one resource (the first batch's process) holding the spans
// of all the batches.
inline v1::ExportTraceServiceRequest ToOtlp(const std::vector<jt::Batch>& batches) {
  v1::ExportTraceServiceRequest request;
  auto* resource = request.add_resource_spans();
  // Needs at least one batch. Process tags of later batches are not carried over.
  const jt::Batch& batch = batches.front();
  auto* name = resource->mutable_resource()->add_attributes();
  name->set_key("service.name");
  name->mutable_value()->set_string_value(batch.process.serviceName);
  for (const auto& tag : batch.process.tags) {
    auto* pair = resource->mutable_resource()->add_attributes();
    pair->set_key(tag.key);
    pair->mutable_value()->set_string_value(tag.vStr);
  }
  auto* scope = resource->add_scope_spans();
  for (const auto& in : Spans(batches)) {
    auto* span = scope->add_spans();
    // OTLP holds an all-zero id invalid; setting the lowest bit rules that out, turning 0 into 1
    // and 6 into 7.
    span->set_trace_id(IdBytes(in.traceIdHigh | 1, in.traceIdLow, true));
    span->set_span_id(IdBytes(0, in.spanId | 1, false));
    // A root span leaves the field unset, and ToJson then omits the key.
    if (in.parentSpanId != 0) span->set_parent_span_id(IdBytes(0, in.parentSpanId, false));
    span->set_name(in.operationName);
    span->set_kind(v1::Span::SPAN_KIND_SERVER);
    // Microseconds to nanoseconds: a start of 5 and a duration of 2 give 5000 and 7000.
    span->set_start_time_unix_nano(static_cast<std::uint64_t>(in.startTime) * 1000);
    span->set_end_time_unix_nano(static_cast<std::uint64_t>(in.startTime + in.duration) * 1000);
    for (const auto& tag : in.tags) {
      // The key alone decides; the tag's value is not looked at and no attribute is written.
      if (tag.key == "error") {
        span->mutable_status()->set_code(v1::Status::STATUS_CODE_ERROR);
        continue;
      }
      auto* pair = span->add_attributes();
      pair->set_key(tag.key);
      if (tag.vType == jt::TagType::LONG) {
        pair->mutable_value()->set_int_value(tag.vLong);
      } else {
        pair->mutable_value()->set_string_value(tag.vStr);
      }
    }
  }
  return request;
}

// OTLP's JSON mapping of the request (hex ids, 64-bit integers as strings).
inline std::string ToJson(const v1::ExportTraceServiceRequest& request) {
  auto quoted = [](const std::string& text) { return "\"" + text + "\""; };  // no escapes needed
  auto attributes = [&](const auto& list) {
    std::string out = "[";
    for (const auto& pair : list) {
      // The opening bracket is one character, so anything longer already holds a pair.
      if (out.size() > 1) out += ",";
      out += "{\"key\":" + quoted(pair.key()) + ",\"value\":";
      out += pair.value().has_int_value()
                 ? "{\"intValue\":\"" + std::to_string(pair.value().int_value()) + "\"}}"
                 : "{\"stringValue\":" + quoted(pair.value().string_value()) + "}}";
    }
    return out + "]";
  };
  // Only the first resource and its first scope are written, which is all that ToOtlp makes; both
  // must exist.
  const auto& resource = request.resource_spans(0);
  std::string out = "{\"resourceSpans\":[{\"resource\":{\"attributes\":" +
                    attributes(resource.resource().attributes()) + "},\"scopeSpans\":[{\"spans\":[";
  bool first = true;
  for (const auto& span : resource.scope_spans(0).spans()) {
    if (!first) out += ",";
    first = false;
    out += "{\"traceId\":" + quoted(Hex(span.trace_id())) +
           ",\"spanId\":" + quoted(Hex(span.span_id()));
    if (!span.parent_span_id().empty())
      out += ",\"parentSpanId\":" + quoted(Hex(span.parent_span_id()));
    // The kind is a constant matching the SERVER kind set in ToOtlp, so the two must change
    // together.
    out += ",\"name\":" + quoted(span.name()) + ",\"kind\":2,\"startTimeUnixNano\":\"" +
           std::to_string(span.start_time_unix_nano()) + "\",\"endTimeUnixNano\":\"" +
           std::to_string(span.end_time_unix_nano()) +
           "\",\"attributes\":" + attributes(span.attributes());
    // Any status that is set is written as 2, the ERROR code, the only one ToOtlp sets.
    if (span.status().code() != 0) out += ",\"status\":{\"code\":2}";
    out += "}";
  }
  return out + "]}]}]}";
}

}  // namespace OtlpBench
