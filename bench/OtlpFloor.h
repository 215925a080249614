/*
 * Turns one decoded batch into one resource with one scope that holds its spans, then into wire
 * bytes. Serialize walks the batch in order and hands tag values to SetValue and ids to SetId,
 * which keep no state. Whatever the caller's request and string held before is dropped, so the
 * same pair can serve batch after batch.
 */
#pragma once

// The floor the forwarder's translation is weighed against: the protobuf
// library building the ExportTraceServiceRequest of a decoded Jaeger batch
// (every tag an attribute of its type, logs as events, references as
// links) and serializing it, message and string reused as a tight loop
// would reuse them.

#include <cstdint>
#include <string>

#include "collector/otlp/trace.pb.h"
#include "collector/thrift/jaeger_types.h"

namespace OtlpBench {

namespace floor_detail {
namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;

// The setter follows vType alone, so the tag's other value members are ignored; a type outside
// these five leaves the value as it was.
inline void SetValue(const jt::Tag& tag, v1::AnyValue& value) {
  switch (tag.vType) {
    case jt::TagType::STRING:
      value.set_string_value(tag.vStr);
      break;
    case jt::TagType::DOUBLE:
      value.set_double_value(tag.vDouble);
      break;
    case jt::TagType::BOOL:
      value.set_bool_value(tag.vBool);
      break;
    case jt::TagType::LONG:
      value.set_int_value(tag.vLong);
      break;
    case jt::TagType::BINARY:
      value.set_bytes_value(tag.vBinary);
      break;
  }
}

// Writes the id as eight bytes, most significant first: 0x0102030405060708 puts 01 at out[at] and
// 08 at out[at + 7]. The string must already hold at + 8 bytes, because nothing here grows it.
inline void SetId(std::int64_t value, std::string* out, std::size_t at) {
  for (int i = 0; i < 8; ++i) {
    (*out)[at + static_cast<std::size_t>(i)] =
        static_cast<char>(static_cast<std::uint64_t>(value) >> (56 - 8 * i));
  }
}

// The floor: the same spans built into the library's messages and written
// (`out` replaced).
inline void Serialize(const jt::Batch& batch, v1::ExportTraceServiceRequest& request,
                      std::string& out) {
  // Clear keeps submessages and strings already allocated, so later batches can reuse them.
  request.Clear();
  auto* resource = request.add_resource_spans();
  auto* name = resource->mutable_resource()->add_attributes();
  name->set_key("service.name");
  name->mutable_value()->set_string_value(batch.process.serviceName);
  for (const auto& tag : batch.process.tags) {
    auto* pair = resource->mutable_resource()->add_attributes();
    pair->set_key(tag.key);
    SetValue(tag, *pair->mutable_value());
  }
  auto* scope = resource->add_scope_spans();
  for (const auto& in : batch.spans) {
    auto* span = scope->add_spans();
    // Room for both halves has to exist first: the high one fills bytes 0 to 7, the low one 8 to
    // 15.
    span->mutable_trace_id()->resize(16);
    SetId(in.traceIdHigh, span->mutable_trace_id(), 0);
    SetId(in.traceIdLow, span->mutable_trace_id(), 8);
    span->mutable_span_id()->resize(8);
    SetId(in.spanId, span->mutable_span_id(), 0);
    // Zero stands for no parent, and the field then stays empty.
    if (in.parentSpanId != 0) {
      span->mutable_parent_span_id()->resize(8);
      SetId(in.parentSpanId, span->mutable_parent_span_id(), 0);
    }
    span->set_name(in.operationName);
    // Microseconds become nanoseconds: a start of 1000 with a duration of 250 gives 1000000 and
    // 1250000.
    span->set_start_time_unix_nano(static_cast<std::uint64_t>(in.startTime) * 1000);
    span->set_end_time_unix_nano(static_cast<std::uint64_t>(in.startTime + in.duration) * 1000);
    for (const auto& tag : in.tags) {
      auto* pair = span->add_attributes();
      pair->set_key(tag.key);
      SetValue(tag, *pair->mutable_value());
    }
    for (const auto& log : in.logs) {
      auto* event = span->add_events();
      event->set_time_unix_nano(static_cast<std::uint64_t>(log.timestamp) * 1000);
      for (const auto& field : log.fields) {
        auto* pair = event->add_attributes();
        pair->set_key(field.key);
        SetValue(field, *pair->mutable_value());
      }
    }
    // Only the ids of a reference reach its link.
    for (const auto& reference : in.references) {
      auto* link = span->add_links();
      link->mutable_trace_id()->resize(16);
      SetId(reference.traceIdHigh, link->mutable_trace_id(), 0);
      SetId(reference.traceIdLow, link->mutable_trace_id(), 8);
      link->mutable_span_id()->resize(8);
      SetId(reference.spanId, link->mutable_span_id(), 0);
    }
  }
  out.clear();
  request.SerializeToString(&out);
}

}  // namespace floor_detail

using floor_detail::Serialize;

}  // namespace OtlpBench
