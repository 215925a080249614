#pragma once

// What the wire reader (OtlpFastReader.cpp) knows of the schema: every field
// of every message it reads, with the wire type it takes the field in. The
// numbers are the generated messages' own (their k...FieldNumber); the wire
// types, and that no field of those messages is missing here, are held
// against the messages' descriptors by the decoder's tests, so that the
// reader cannot drift from collector/otlp/trace.proto unseen. The reader's
// loops stay written out by hand over these constants: the same loops with
// the field handed to shared helpers, or to a table, cost 15 to 25% more per
// span in the release build (bench/OtlpDecode_bench.cpp), the compiler
// inlining less of them.

#include <cstdint>

#include "collector/decode/detail/OtlpWire.h"
#include "collector/otlp/trace.pb.h"

// X(message, field, wire type): message as generated (Span_Event for
// Span.Event), field as in its k<field>FieldNumber, a wire type of Wire.
#define PYLO_OTLP_KNOWN_FIELDS(X)                          \
  X(ExportTraceServiceRequest, ResourceSpans, kBytes)      \
  X(ResourceSpans, Resource, kBytes)                       \
  X(ResourceSpans, ScopeSpans, kBytes)                     \
  X(ResourceSpans, SchemaUrl, kBytes)                      \
  X(Resource, Attributes, kBytes)                          \
  X(Resource, DroppedAttributesCount, kVarint)             \
  X(ScopeSpans, Scope, kBytes)                             \
  X(ScopeSpans, Spans, kBytes)                             \
  X(ScopeSpans, SchemaUrl, kBytes)                         \
  X(InstrumentationScope, Name, kBytes)                    \
  X(InstrumentationScope, Version, kBytes)                 \
  X(InstrumentationScope, Attributes, kBytes)              \
  X(InstrumentationScope, DroppedAttributesCount, kVarint) \
  X(KeyValue, Key, kBytes)                                 \
  X(KeyValue, Value, kBytes)                               \
  X(AnyValue, StringValue, kBytes)                         \
  X(AnyValue, BoolValue, kVarint)                          \
  X(AnyValue, IntValue, kVarint)                           \
  X(AnyValue, DoubleValue, kFixed64)                       \
  X(AnyValue, ArrayValue, kBytes)                          \
  X(AnyValue, KvlistValue, kBytes)                         \
  X(AnyValue, BytesValue, kBytes)                          \
  X(ArrayValue, Values, kBytes)                            \
  X(KeyValueList, Values, kBytes)                          \
  X(Span, TraceId, kBytes)                                 \
  X(Span, SpanId, kBytes)                                  \
  X(Span, TraceState, kBytes)                              \
  X(Span, ParentSpanId, kBytes)                            \
  X(Span, Flags, kFixed32)                                 \
  X(Span, Name, kBytes)                                    \
  X(Span, Kind, kVarint)                                   \
  X(Span, StartTimeUnixNano, kFixed64)                     \
  X(Span, EndTimeUnixNano, kFixed64)                       \
  X(Span, Attributes, kBytes)                              \
  X(Span, DroppedAttributesCount, kVarint)                 \
  X(Span, Events, kBytes)                                  \
  X(Span, DroppedEventsCount, kVarint)                     \
  X(Span, Links, kBytes)                                   \
  X(Span, DroppedLinksCount, kVarint)                      \
  X(Span, Status, kBytes)                                  \
  X(Span_Event, TimeUnixNano, kFixed64)                    \
  X(Span_Event, Name, kBytes)                              \
  X(Span_Event, Attributes, kBytes)                        \
  X(Span_Event, DroppedAttributesCount, kVarint)           \
  X(Span_Link, TraceId, kBytes)                            \
  X(Span_Link, SpanId, kBytes)                             \
  X(Span_Link, TraceState, kBytes)                         \
  X(Span_Link, Attributes, kBytes)                         \
  X(Span_Link, DroppedAttributesCount, kVarint)            \
  X(Span_Link, Flags, kFixed32)                            \
  X(Status, Message, kBytes)                               \
  X(Status, Code, kVarint)

namespace Otlp::detail {

// A field as the wire reader takes it: its number, and the wire type a
// field of that number must come in (any other is left to the library).
struct KnownField {
  std::uint32_t number;
  int type;
};

// fields::Span::kTraceId and so on, one per line of the list.
namespace fields {
#define PYLO_OTLP_KNOWN_FIELD(message, field, wireType)                                \
  namespace message {                                                                  \
  inline constexpr KnownField k##field{pylo::otlp::v1::message::k##field##FieldNumber, \
                                       Wire::wireType};                                \
  }
PYLO_OTLP_KNOWN_FIELDS(PYLO_OTLP_KNOWN_FIELD)
#undef PYLO_OTLP_KNOWN_FIELD
}  // namespace fields

}  // namespace Otlp::detail
