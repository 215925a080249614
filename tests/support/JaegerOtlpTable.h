/*
 * Builds rows that pair an input span with its hand-written expected result, packs the inputs into
 * one batch and checks a translator's output against the rows. Cases makes the rows, BatchOf turns
 * them into what a test sends, and Expect takes the received resource together with the same rows.
 * Attributes are compared in the text form Render gives. The span id alone ties a received span to
 * its row, so ids must stay distinct across the table.
 */
#pragma once

// A table of Jaeger spans and the OTLP spans they must become, as the
// OpenTelemetry translators map them: every tag type, logs with fields, both
// reference types and the parent they give, the kind, error, status and HTTP
// status tags, 64- and 128-bit ids.
// One batch holds them all; Expect compares what a receiver got with the
// table field by field (by span id, so that batching does not matter).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collector/otlp/trace.pb.h"
#include "collector/thrift/jaeger_types.h"
#include "tests/support/AgentDatagram.h"

namespace JaegerOtlpTable {

namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;
using AgentDatagram::StringTag;

// Bytes are read as unsigned, so 0xff gives the digit indexes 15 and 15 and not a negative one. An
// empty id gives an empty string, which is how a row states that a span has no parent.
inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An attribute value as "type:value", so that a table can name both.
inline std::string Render(const v1::AnyValue& value) {
  // The prefix keeps values of different types apart: the text "404" gives "s:404", the number 404
  // gives "i:404".
  switch (value.value_case()) {
    case v1::AnyValue::kStringValue:
      return "s:" + value.string_value();
    case v1::AnyValue::kBoolValue:
      return value.bool_value() ? "b:true" : "b:false";
    case v1::AnyValue::kIntValue:
      return "i:" + std::to_string(value.int_value());
    case v1::AnyValue::kDoubleValue:
      // std::to_string writes six decimals, so 2.5 becomes "d:2.500000" and a row must spell it
      // that way.
      return "d:" + std::to_string(value.double_value());
    case v1::AnyValue::kBytesValue:
      return "x:" + Hex(value.bytes_value());
    default:
      // No row expects this text, so an unset value or one of another kind shows up as a mismatch.
      return "?";
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Order and repeated keys are kept, so comparing the result also checks the order of the
// attributes.
template <typename List>
inline Pairs Rendered(const List& attributes) {
  Pairs out;
  for (const auto& pair : attributes) out.emplace_back(pair.key(), Render(pair.value()));
  return out;
}

// Sets only the type; the helpers below add the value through Thrift's __set_ methods, which also
// mark the optional field as present. A plain assignment would leave it out when the tag is
// written.
inline jt::Tag Typed(const std::string& key, jt::TagType::type type) {
  jt::Tag tag;
  tag.key = key;
  tag.vType = type;
  return tag;
}
inline jt::Tag Bool(const std::string& key, bool value) {
  auto tag = Typed(key, jt::TagType::BOOL);
  tag.__set_vBool(value);
  return tag;
}
inline jt::Tag Long(const std::string& key, std::int64_t value) {
  auto tag = Typed(key, jt::TagType::LONG);
  tag.__set_vLong(value);
  return tag;
}
inline jt::Tag Double(const std::string& key, double value) {
  auto tag = Typed(key, jt::TagType::DOUBLE);
  tag.__set_vDouble(value);
  return tag;
}
inline jt::Tag Binary(const std::string& key, const std::string& value) {
  auto tag = Typed(key, jt::TagType::BINARY);
  tag.__set_vBinary(value);
  return tag;
}
// The trace id comes in two 64-bit halves; a high half of 0 stands for a 64-bit id.
inline jt::SpanRef Ref(jt::SpanRefType::type type, std::int64_t high, std::int64_t low,
                       std::int64_t span) {
  jt::SpanRef ref;
  ref.refType = type;
  ref.traceIdHigh = high;
  ref.traceIdLow = low;
  ref.spanId = span;
  return ref;
}

// One row: a Jaeger span and the OTLP span it must become.
struct SpanCase {
  const char* name;
  jt::Span in;
  std::string traceId, spanId, parentSpanId;  // hex
  std::string expectedName = "op";
  // In nanoseconds, while the Jaeger span counts microseconds.
  std::uint64_t start = 0, end = 0;
  std::uint32_t flags = 0;
  v1::Span::SpanKind kind = v1::Span::SPAN_KIND_UNSPECIFIED;
  // Tells a span without a status from one whose status is present but has the code unset.
  bool hasStatus = false;
  v1::Status::StatusCode code = v1::Status::STATUS_CODE_UNSET;
  std::string message;
  std::string traceState;
  Pairs attributes;
  // Each event as its name, time and attributes.
  std::vector<std::pair<std::string, std::uint64_t>> events;
  // Runs parallel to events: Expect reads both with one index, so each event needs an entry here,
  // even an empty one.
  std::vector<Pairs> eventAttributes;
  // Each link as "trace/span" in hex, and its reference type.
  std::vector<std::pair<std::string, std::string>> links;
};

// The start is in microseconds and the end is start plus duration: 1700000000000001 + 250 gives
// 1700000000000251, which add expects as 1700000000000251000 nanoseconds.
inline jt::Span SpanOf(std::int64_t high, std::int64_t low, std::vector<jt::Tag> tags) {
  jt::Span span;
  span.traceIdHigh = high;
  span.traceIdLow = low;
  span.operationName = "op";
  span.startTime = 1700000000000001LL;
  span.duration = 250;
  span.flags = 1;
  // Without tags the optional list stays unset, so such rows also cover a span that carries no tag
  // list at all.
  if (!tags.empty()) span.__set_tags(std::move(tags));
  return span;
}

inline std::vector<SpanCase> Cases() {
  const std::string trace128 = "0102030405060708090a0b0c0d0e0f10";
  std::vector<SpanCase> cases;
  // Fills in what the rows have in common and returns a pointer into the vector. The next call may
  // move the rows, so a pointer is good only until then; c is assigned anew for each row.
  auto add = [&](const char* name, jt::Span in) {
    SpanCase c;
    c.name = name;
    c.in = std::move(in);
    c.traceId = trace128;
    // Each span its own id, so that a receiver's spans can be told apart.
    c.in.spanId = 0x100 + static_cast<std::int64_t>(cases.size());
    // The same id as eight big-endian bytes: row 3 has 0x103, in hex 0000000000000103. The last
    // byte holds the row's index, so this form matches the number above for up to 256 rows.
    c.spanId = Hex(std::string(6, '\0') + static_cast<char>(1) + static_cast<char>(cases.size()));
    c.start = 1700000000000001000ULL;
    c.end = 1700000000000251000ULL;
    c.flags = 1;
    cases.push_back(std::move(c));
    return &cases.back();
  };
  // The two halves of trace128, high half first.
  const std::int64_t high = 0x0102030405060708LL, low = 0x090a0b0c0d0e0f10LL;

  auto* c = add("every tag type, 128-bit ids",
                SpanOf(high, low,
                       {StringTag("s", "text"), Bool("b", true), Long("l", -7), Double("d", 2.5),
                        Binary("x", std::string("\0\x01\xff", 3))}));
  c->in.parentSpanId = 0x22;
  c->parentSpanId = "0000000000000022";
  c->attributes = {
      {"s", "s:text"}, {"b", "b:true"}, {"l", "i:-7"}, {"d", "d:2.500000"}, {"x", "x:0001ff"}};

  c = add("64-bit ids widened, negative ids, debug flag only", SpanOf(0, 0xff, {}));
  // Replaces the id add gave, here and in the expected row. Negative ids keep their two's
  // complement bits: -1 is sixteen f digits, -2 ends in e.
  c->in.spanId = -1;
  c->in.flags = 2;
  c->in.parentSpanId = -2;
  c->traceId = "000000000000000000000000000000ff";
  c->spanId = "ffffffffffffffff";
  c->parentSpanId = "fffffffffffffffe";
  // Only the sampled bit, 1, carries over; the debug bit, 2, does not.
  c->flags = 0;

  c = add("kind tag and error tag: the error tag decides",
          SpanOf(high, low,
                 {StringTag("span.kind", "client"), Bool("error", true),
                  StringTag("otel.status_code", "OK"), StringTag("otel.status_description", "boom"),
                  StringTag("keep", "me")}));
  c->kind = v1::Span::SPAN_KIND_CLIENT;
  c->hasStatus = true;
  c->code = v1::Status::STATUS_CODE_ERROR;
  c->message = "boom";
  // The kind, error and status tags are used up by the fields above; only the unrelated tag stays
  // an attribute. The description still gives the message although the error tag overrules the
  // "OK".
  c->attributes = {{"keep", "s:me"}};

  // The code is given in lower case and still counts. All three tags are consumed, so no
  // attributes are expected.
  c = add("otel.status_code and description",
          SpanOf(high, low,
                 {StringTag("otel.status_code", "ok"), StringTag("otel.status_description", "fine"),
                  StringTag("span.kind", "server")}));
  c->kind = v1::Span::SPAN_KIND_SERVER;
  c->hasStatus = true;
  c->code = v1::Status::STATUS_CODE_OK;
  c->message = "fine";

  c = add("an error tag that is false stays; an unknown kind is unspecified",
          SpanOf(high, low, {Bool("error", false), StringTag("span.kind", "sideways")}));
  // The unknown kind's tag is dropped, and a false error tag gives no status.
  c->attributes = {{"error", "b:false"}};

  c = add("a client's HTTP 404 is an error with the HTTP message",
          SpanOf(high, low,
                 {StringTag("span.kind", "client"), Long("http.status_code", 404),
                  StringTag("http.status_message", "Not Found")}));
  c->kind = v1::Span::SPAN_KIND_CLIENT;
  c->hasStatus = true;
  c->code = v1::Status::STATUS_CODE_ERROR;
  c->message = "Not Found";
  // Unlike the otel status tags, the HTTP tags remain attributes after setting the status.
  c->attributes = {{"http.status_code", "i:404"}, {"http.status_message", "s:Not Found"}};

  c = add("an HTTP 404 on a span of no kind is an error, as on any kind but server",
          SpanOf(high, low, {Long("http.status_code", 404)}));
  c->hasStatus = true;
  c->code = v1::Status::STATUS_CODE_ERROR;
  c->attributes = {{"http.status_code", "i:404"}};

  c = add(
      "a server's HTTP 404 in text leaves the status unset",
      SpanOf(high, low, {StringTag("span.kind", "server"), StringTag("http.status_code", "404")}));
  c->kind = v1::Span::SPAN_KIND_SERVER;
  // The value stays a string; the status code's text form is not turned into a number.
  c->attributes = {{"http.status_code", "s:404"}};

  c = add("logs become events, the event field their name", SpanOf(high, low, {}));
  {
    jt::Log first;
    first.timestamp = 1700000000000100LL;
    first.fields = {StringTag("event", "retry"), Long("attempt", 2), Bool("final", false)};
    jt::Log second;
    second.timestamp = 1700000000000200LL;
    second.fields = {StringTag("message", "no name")};
    c->in.__set_logs({first, second});
  }
  // The event field becomes the name and leaves the attributes. A log without one gives an empty
  // name and keeps its message field as an attribute.
  c->events = {{"retry", 1700000000000100000ULL}, {"", 1700000000000200000ULL}};
  c->eventAttributes = {{{"attempt", "i:2"}, {"final", "b:false"}}, {{"message", "s:no name"}}};

  c = add("a CHILD_OF reference gives the parent, the others links", SpanOf(high, low, {}));
  c->in.__set_references({Ref(jt::SpanRefType::FOLLOWS_FROM, 0, 5, 6),
                          Ref(jt::SpanRefType::CHILD_OF, high, low, 7),
                          Ref(jt::SpanRefType::CHILD_OF, high, low, 8)});
  // The first CHILD_OF, span 7, becomes the parent and gives no link; the second stays a link, and
  // the links keep the order of the references.
  c->parentSpanId = "0000000000000007";
  c->links = {{"00000000000000000000000000000005/0000000000000006", "s:follows_from"},
              {trace128 + "/0000000000000008", "s:child_of"}};

  c = add(
      "without CHILD_OF, the first FOLLOWS_FROM of the same trace gives the parent, still a link",
      SpanOf(high, low, {}));
  c->in.__set_references({Ref(jt::SpanRefType::FOLLOWS_FROM, 0, 5, 6),
                          Ref(jt::SpanRefType::FOLLOWS_FROM, high, low, 11),
                          Ref(jt::SpanRefType::FOLLOWS_FROM, high, low, 12)});
  // Span 6 is passed over because it belongs to trace 5; 11, in hex 0b, is the first in the span's
  // own trace.
  c->parentSpanId = "000000000000000b";
  c->links = {{"00000000000000000000000000000005/0000000000000006", "s:follows_from"},
              {trace128 + "/000000000000000b", "s:follows_from"},
              {trace128 + "/000000000000000c", "s:follows_from"}};

  c = add("parentSpanId with its own CHILD_OF reference gives no link", SpanOf(high, low, {}));
  c->in.parentSpanId = 9;
  c->in.__set_references({Ref(jt::SpanRefType::CHILD_OF, high, low, 9)});
  // The reference only repeats the parent, so the links stay empty.
  c->parentSpanId = "0000000000000009";

  c = add("a key given again keeps its place and takes the last value",
          SpanOf(high, low, {Long("a", 1), Long("b", 2), Long("a", 3)}));
  c->attributes = {{"a", "i:3"}, {"b", "i:2"}};

  {
    std::vector<jt::Tag> many;
    for (int i = 0; i < 20; ++i) many.push_back(Long("k" + std::to_string(i), i));
    many.push_back(StringTag("k3", "again"));
    many.push_back(StringTag("span.kind", "producer"));
    c = add("a long tag list: the same rules", SpanOf(high, low, many));
    c->kind = v1::Span::SPAN_KIND_PRODUCER;
    for (int i = 0; i < 20; ++i) {
      // The later k3 replaces the first in its place and changes its type from integer to string.
      c->attributes.emplace_back("k" + std::to_string(i),
                                 i == 3 ? "s:again" : "i:" + std::to_string(i));
    }
  }

  // A protobuf length takes seven bits a byte, so two bytes reach 16383 and 20000 needs a third.
  c = add("a value longer than two length bytes hold",
          SpanOf(high, low, {StringTag("long", std::string(20000, 'v'))}));
  c->attributes = {{"long", "s:" + std::string(20000, 'v')}};

  c = add("w3c.tracestate becomes the trace state; names are made UTF-8",
          SpanOf(high, low, {StringTag("w3c.tracestate", "vendor=1")}));
  c->in.operationName = "bad\xff";
  // The byte 0xff cannot occur in UTF-8; it is replaced by U+FFFD, whose three bytes stand here.
  c->expectedName = "bad\xef\xbf\xbd";
  c->traceState = "vendor=1";
  return cases;
}

inline jt::Batch BatchOf(const std::vector<SpanCase>& cases) {
  jt::Batch batch;
  batch.process.serviceName = "checkout";
  batch.process.__set_tags({StringTag("hostname", "host-1"),
                            StringTag("jaeger.version", "Go-2.30.0"), Long("pid", 42),
                            Bool("ok", true)});
  for (const auto& c : cases) batch.spans.push_back(c.in);
  return batch;
}

// The resource the batch's process becomes: the Jaeger client's hostname and
// version as the Collector's translator names them, last.
inline Pairs ResourceAttributes() {
  // Order matters: the service name, the tags kept as they are, then the two renamed ones. The
  // version "Go-2.30.0" gains the prefix "Jaeger-".
  return {{"service.name", "s:checkout"},
          {"pid", "i:42"},
          {"ok", "b:true"},
          {"host.name", "s:host-1"},
          {"opencensus.exporterversion", "s:Jaeger-Go-2.30.0"}};
}

// Every case's span in `resource` (in any of its scopes), each equal to the
// table's field by field.
inline void Expect(const v1::ResourceSpans& resource, const std::vector<SpanCase>& cases) {
  EXPECT_EQ(Rendered(resource.resource().attributes()), ResourceAttributes());
  std::size_t found = 0;
  for (const auto& scope : resource.scope_spans()) {
    for (const v1::Span& got : scope.spans()) {
      for (const SpanCase& want : cases) {
        if (Hex(got.span_id()) != want.spanId) continue;
        ++found;
        // Names the row in each failure reported until this pass of the loop ends.
        SCOPED_TRACE(want.name);
        EXPECT_EQ(Hex(got.trace_id()), want.traceId);
        EXPECT_EQ(Hex(got.parent_span_id()), want.parentSpanId);
        EXPECT_EQ(got.name(), want.expectedName);
        EXPECT_EQ(got.start_time_unix_nano(), want.start);
        EXPECT_EQ(got.end_time_unix_nano(), want.end);
        EXPECT_EQ(got.flags(), want.flags);
        EXPECT_EQ(got.kind(), want.kind);
        EXPECT_EQ(got.has_status(), want.hasStatus);
        EXPECT_EQ(got.status().code(), want.code);
        EXPECT_EQ(got.status().message(), want.message);
        EXPECT_EQ(got.trace_state(), want.traceState);
        EXPECT_EQ(Rendered(got.attributes()), want.attributes);
        // The loop below indexes the row's events by the received count, so a mismatch must stop
        // here. ASSERT returns from Expect, leaving later spans unchecked.
        ASSERT_EQ(got.events_size(), static_cast<int>(want.events.size()));
        for (int e = 0; e < got.events_size(); ++e) {
          const auto index = static_cast<std::size_t>(e);
          EXPECT_EQ(got.events(e).name(), want.events[index].first);
          EXPECT_EQ(got.events(e).time_unix_nano(), want.events[index].second);
          EXPECT_EQ(Rendered(got.events(e).attributes()), want.eventAttributes[index]);
        }
        std::vector<std::pair<std::string, std::string>> links;
        for (const auto& link : got.links()) {
          // Needed before attributes(0) is read; a link must carry its reference type and nothing
          // else.
          ASSERT_EQ(link.attributes_size(), 1);
          EXPECT_EQ(link.attributes(0).key(), "opentracing.ref_type");
          links.emplace_back(Hex(link.trace_id()) + "/" + Hex(link.span_id()),
                             Render(link.attributes(0).value()));
        }
        EXPECT_EQ(links, want.links);
      }
    }
  }
  // A row whose span never arrived would fail no check above; it shows only as a count that is too
  // low, and a span delivered twice as one too high.
  EXPECT_EQ(found, cases.size());
}

}  // namespace JaegerOtlpTable
