#include "forward/Translate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "collector/decode/OtlpDecoder.h"
#include "collector/otlp/trace.pb.h"
#include "collector/thrift/jaeger_types.h"
#include "tests/support/AgentDatagram.h"

namespace {

namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;
using AgentDatagram::StringTag;
using Scap::Format;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An attribute value as "type:value", so that a table can name both.
std::string Render(const v1::AnyValue& value) {
  switch (value.value_case()) {
    case v1::AnyValue::kStringValue:
      return "s:" + value.string_value();
    case v1::AnyValue::kBoolValue:
      return value.bool_value() ? "b:true" : "b:false";
    case v1::AnyValue::kIntValue:
      return "i:" + std::to_string(value.int_value());
    case v1::AnyValue::kDoubleValue:
      return "d:" + std::to_string(value.double_value());
    case v1::AnyValue::kBytesValue:
      return "x:" + Hex(value.bytes_value());
    default:
      return "?";
  }
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

template <typename List>
Pairs Rendered(const List& attributes) {
  Pairs out;
  for (const auto& pair : attributes) out.emplace_back(pair.key(), Render(pair.value()));
  return out;
}

jt::Tag Typed(const std::string& key, jt::TagType::type type) {
  jt::Tag tag;
  tag.key = key;
  tag.vType = type;
  return tag;
}
jt::Tag Bool(const std::string& key, bool value) {
  auto tag = Typed(key, jt::TagType::BOOL);
  tag.__set_vBool(value);
  return tag;
}
jt::Tag Long(const std::string& key, std::int64_t value) {
  auto tag = Typed(key, jt::TagType::LONG);
  tag.__set_vLong(value);
  return tag;
}
jt::Tag Double(const std::string& key, double value) {
  auto tag = Typed(key, jt::TagType::DOUBLE);
  tag.__set_vDouble(value);
  return tag;
}
jt::Tag Binary(const std::string& key, const std::string& value) {
  auto tag = Typed(key, jt::TagType::BINARY);
  tag.__set_vBinary(value);
  return tag;
}
jt::SpanRef Ref(jt::SpanRefType::type type, std::int64_t high, std::int64_t low,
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
  std::uint64_t start = 0, end = 0;
  std::uint32_t flags = 0;
  v1::Span::SpanKind kind = v1::Span::SPAN_KIND_UNSPECIFIED;
  bool hasStatus = false;
  v1::Status::StatusCode code = v1::Status::STATUS_CODE_UNSET;
  std::string message;
  std::string traceState;
  Pairs attributes;
  // Each event as its name, time and attributes.
  std::vector<std::pair<std::string, std::uint64_t>> events;
  std::vector<Pairs> eventAttributes;
  // Each link as "trace/span" in hex, and its reference type.
  std::vector<std::pair<std::string, std::string>> links;
};

jt::Span SpanOf(std::int64_t high, std::int64_t low, std::int64_t id, std::vector<jt::Tag> tags) {
  jt::Span span;
  span.traceIdHigh = high;
  span.traceIdLow = low;
  span.spanId = id;
  span.operationName = "op";
  span.startTime = 1700000000000001LL;
  span.duration = 250;
  span.flags = 1;
  if (!tags.empty()) span.__set_tags(std::move(tags));
  return span;
}

std::vector<SpanCase> SpanCases() {
  const std::string trace128 = "0102030405060708090a0b0c0d0e0f10";
  const std::string span1 = "0000000000000011";
  std::vector<SpanCase> cases;
  auto add = [&](const char* name, jt::Span in) {
    SpanCase c;
    c.name = name;
    c.in = std::move(in);
    c.traceId = trace128;
    c.spanId = span1;
    c.start = 1700000000000001000ULL;
    c.end = 1700000000000251000ULL;
    c.flags = 1;
    cases.push_back(std::move(c));
    return &cases.back();
  };
  const std::int64_t high = 0x0102030405060708LL, low = 0x090a0b0c0d0e0f10LL;

  auto* c = add("every tag type, 128-bit ids",
                SpanOf(high, low, 0x11,
                       {StringTag("s", "text"), Bool("b", true), Long("l", -7), Double("d", 2.5),
                        Binary("x", std::string("\0\x01\xff", 3))}));
  c->in.parentSpanId = 0x22;
  c->parentSpanId = "0000000000000022";
  c->attributes = {
      {"s", "s:text"}, {"b", "b:true"}, {"l", "i:-7"}, {"d", "d:2.500000"}, {"x", "x:0001ff"}};

  c = add("64-bit ids widened, negative ids, debug flag only", SpanOf(0, 0xff, -1, {}));
  c->in.flags = 2;
  c->in.parentSpanId = -2;
  c->traceId = "000000000000000000000000000000ff";
  c->spanId = "ffffffffffffffff";
  c->parentSpanId = "fffffffffffffffe";
  c->flags = 0;

  c = add("kind tag and error tag: the error tag decides",
          SpanOf(high, low, 0x11,
                 {StringTag("span.kind", "client"), Bool("error", true),
                  StringTag("otel.status_code", "OK"), StringTag("otel.status_description", "boom"),
                  StringTag("keep", "me")}));
  c->kind = v1::Span::SPAN_KIND_CLIENT;
  c->hasStatus = true;
  c->code = v1::Status::STATUS_CODE_ERROR;
  c->message = "boom";
  c->attributes = {{"keep", "s:me"}};

  c = add("otel.status_code and description",
          SpanOf(high, low, 0x11,
                 {StringTag("otel.status_code", "ok"), StringTag("otel.status_description", "fine"),
                  StringTag("span.kind", "server")}));
  c->kind = v1::Span::SPAN_KIND_SERVER;
  c->hasStatus = true;
  c->code = v1::Status::STATUS_CODE_OK;
  c->message = "fine";

  c = add("an error tag that is false stays; an unknown kind is unspecified",
          SpanOf(high, low, 0x11, {Bool("error", false), StringTag("span.kind", "sideways")}));
  c->attributes = {{"error", "b:false"}};

  c = add("a client's HTTP 404 is an error with the HTTP message",
          SpanOf(high, low, 0x11,
                 {StringTag("span.kind", "client"), Long("http.status_code", 404),
                  StringTag("http.status_message", "Not Found")}));
  c->kind = v1::Span::SPAN_KIND_CLIENT;
  c->hasStatus = true;
  c->code = v1::Status::STATUS_CODE_ERROR;
  c->message = "Not Found";
  c->attributes = {{"http.status_code", "i:404"}, {"http.status_message", "s:Not Found"}};

  c = add("a server's HTTP 404 in text leaves the status unset",
          SpanOf(high, low, 0x11,
                 {StringTag("span.kind", "server"), StringTag("http.status_code", "404")}));
  c->kind = v1::Span::SPAN_KIND_SERVER;
  c->attributes = {{"http.status_code", "s:404"}};

  c = add("logs become events, the event field their name", SpanOf(high, low, 0x11, {}));
  {
    jt::Log first;
    first.timestamp = 1700000000000100LL;
    first.fields = {StringTag("event", "retry"), Long("attempt", 2), Bool("final", false)};
    jt::Log second;
    second.timestamp = 1700000000000200LL;
    second.fields = {StringTag("message", "no name")};
    c->in.__set_logs({first, second});
  }
  c->events = {{"retry", 1700000000000100000ULL}, {"", 1700000000000200000ULL}};
  c->eventAttributes = {{{"attempt", "i:2"}, {"final", "b:false"}}, {{"message", "s:no name"}}};

  c = add("a CHILD_OF reference gives the parent, the others links", SpanOf(high, low, 0x11, {}));
  c->in.__set_references({Ref(jt::SpanRefType::FOLLOWS_FROM, 0, 5, 6),
                          Ref(jt::SpanRefType::CHILD_OF, high, low, 7),
                          Ref(jt::SpanRefType::CHILD_OF, high, low, 8)});
  c->parentSpanId = "0000000000000007";
  c->links = {{"00000000000000000000000000000005/0000000000000006", "s:follows_from"},
              {trace128 + "/0000000000000008", "s:child_of"}};

  c = add("parentSpanId with its own CHILD_OF reference gives no link",
          SpanOf(high, low, 0x11, {}));
  c->in.parentSpanId = 9;
  c->in.__set_references({Ref(jt::SpanRefType::CHILD_OF, high, low, 9)});
  c->parentSpanId = "0000000000000009";

  c = add("a key given again keeps its place and takes the last value",
          SpanOf(high, low, 0x11, {Long("a", 1), Long("b", 2), Long("a", 3)}));
  c->attributes = {{"a", "i:3"}, {"b", "i:2"}};

  {
    std::vector<jt::Tag> many;
    for (int i = 0; i < 20; ++i) many.push_back(Long("k" + std::to_string(i), i));
    many.push_back(StringTag("k3", "again"));
    many.push_back(StringTag("span.kind", "producer"));
    c = add("a long tag list: the same rules", SpanOf(high, low, 0x11, many));
    c->kind = v1::Span::SPAN_KIND_PRODUCER;
    for (int i = 0; i < 20; ++i) {
      c->attributes.emplace_back("k" + std::to_string(i),
                                 i == 3 ? "s:again" : "i:" + std::to_string(i));
    }
  }

  c = add("a value longer than two length bytes hold",
          SpanOf(high, low, 0x11, {StringTag("long", std::string(20000, 'v'))}));
  c->attributes = {{"long", "s:" + std::string(20000, 'v')}};

  c = add("w3c.tracestate becomes the trace state; names are made UTF-8",
          SpanOf(high, low, 0x11, {StringTag("w3c.tracestate", "vendor=1")}));
  c->in.operationName = "bad\xff";
  c->traceState = "vendor=1";
  return cases;
}

jt::Batch CaseBatch(const std::vector<SpanCase>& cases) {
  jt::Batch batch;
  batch.process.serviceName = "checkout";
  batch.process.__set_tags({StringTag("hostname", "host-1"), Long("pid", 42), Bool("ok", true)});
  for (const auto& c : cases) batch.spans.push_back(c.in);
  return batch;
}

v1::ExportTraceServiceRequest Parse(const std::string& bytes) {
  v1::ExportTraceServiceRequest request;
  EXPECT_TRUE(request.ParseFromString(bytes));
  return request;
}

class JaegerTranslation : public ::testing::TestWithParam<Format> {};

TEST_P(JaegerTranslation, EveryFieldAsTheTranslatorsMapIt) {
  const auto cases = SpanCases();
  const auto batch = CaseBatch(cases);
  const std::string datagram = GetParam() == Format::kJaegerAgent
                                   ? AgentDatagram::EmitBatch(batch)
                                   : AgentDatagram::EmitBatchBinary(batch);
  std::string bytes;
  const auto added = Forward::AppendRecord(GetParam(), datagram, bytes);
  EXPECT_EQ(added.spans, cases.size());
  EXPECT_EQ(added.refused, 0u);
  EXPECT_EQ(Forward::CountSpans(GetParam(), datagram), cases.size());

  const auto request = Parse(bytes);
  ASSERT_EQ(request.resource_spans_size(), 1);
  const auto& resource = request.resource_spans(0);
  EXPECT_EQ(Rendered(resource.resource().attributes()), (Pairs{{"service.name", "s:checkout"},
                                                               {"pid", "i:42"},
                                                               {"ok", "b:true"},
                                                               {"host.name", "s:host-1"}}));
  ASSERT_EQ(resource.scope_spans_size(), 1);
  const auto& spans = resource.scope_spans(0).spans();
  ASSERT_EQ(spans.size(), static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SpanCase& want = cases[i];
    const v1::Span& got = spans[static_cast<int>(i)];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(Hex(got.trace_id()), want.traceId);
    EXPECT_EQ(Hex(got.span_id()), want.spanId);
    EXPECT_EQ(Hex(got.parent_span_id()), want.parentSpanId);
    EXPECT_EQ(got.name(), want.in.operationName == "op" ? "op" : "bad\xef\xbf\xbd");
    EXPECT_EQ(got.start_time_unix_nano(), want.start);
    EXPECT_EQ(got.end_time_unix_nano(), want.end);
    EXPECT_EQ(got.flags(), want.flags);
    EXPECT_EQ(got.kind(), want.kind);
    EXPECT_EQ(got.has_status(), want.hasStatus);
    EXPECT_EQ(got.status().code(), want.code);
    EXPECT_EQ(got.status().message(), want.message);
    EXPECT_EQ(got.trace_state(), want.traceState);
    EXPECT_EQ(Rendered(got.attributes()), want.attributes);
    ASSERT_EQ(got.events_size(), static_cast<int>(want.events.size()));
    for (int e = 0; e < got.events_size(); ++e) {
      EXPECT_EQ(got.events(e).name(), want.events[static_cast<std::size_t>(e)].first);
      EXPECT_EQ(got.events(e).time_unix_nano(), want.events[static_cast<std::size_t>(e)].second);
      EXPECT_EQ(Rendered(got.events(e).attributes()),
                want.eventAttributes[static_cast<std::size_t>(e)]);
    }
    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& link : got.links()) {
      ASSERT_EQ(link.attributes_size(), 1);
      EXPECT_EQ(link.attributes(0).key(), "opentracing.ref_type");
      links.emplace_back(Hex(link.trace_id()) + "/" + Hex(link.span_id()),
                         Render(link.attributes(0).value()));
    }
    EXPECT_EQ(links, want.links);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, JaegerTranslation,
                         ::testing::Values(Format::kJaegerAgent, Format::kJaegerAgentBinary),
                         [](const auto& info) {
                           return info.param == Format::kJaegerAgent ? "Compact" : "Binary";
                         });

// Records of one request appended one after another read as one request.
TEST(Translate, RecordsOfEveryFormatMakeOneRequest) {
  const auto batch = AgentDatagram::FullBatch(3);
  v1::ExportTraceServiceRequest otlp;
  auto* span = otlp.add_resource_spans()->add_scope_spans()->add_spans();
  span->set_trace_id(std::string(15, '\0') + "\x01");
  span->set_span_id(std::string(7, '\0') + "\x02");
  span->set_name("otlp");
  std::string bytes;
  Forward::AppendRecord(Format::kJaegerAgent, AgentDatagram::EmitBatch(batch), bytes);
  Forward::AppendRecord(Format::kOtlpProtobuf, otlp.SerializeAsString(), bytes);
  Forward::AppendRecord(Format::kJaegerAgentBinary, AgentDatagram::EmitBatchBinary(batch, false),
                        bytes);
  const auto request = Parse(bytes);
  ASSERT_EQ(request.resource_spans_size(), 3);
  EXPECT_EQ(request.resource_spans(0).scope_spans(0).spans_size(), 3);
  EXPECT_EQ(request.resource_spans(1).scope_spans(0).spans(0).name(), "otlp");
  EXPECT_EQ(request.resource_spans(2).scope_spans(0).spans_size(), 3);
}

v1::ExportTraceServiceRequest TwoResources() {
  v1::ExportTraceServiceRequest request;
  for (int r = 0; r < 2; ++r) {
    auto* resource = request.add_resource_spans();
    auto* name = resource->mutable_resource()->add_attributes();
    name->set_key("service.name");
    name->mutable_value()->set_string_value("svc-" + std::to_string(r));
    auto* scope = resource->add_scope_spans();
    scope->mutable_scope()->set_name("lib");
    for (int s = 0; s < 2; ++s) {
      auto* span = scope->add_spans();
      span->set_trace_id(std::string(15, '\x07') + static_cast<char>(r + 1));
      span->set_span_id(std::string(7, '\x09') + static_cast<char>(s + 1));
      span->set_name("span-" + std::to_string(r) + "-" + std::to_string(s));
      span->set_kind(v1::Span::SPAN_KIND_SERVER);
    }
  }
  return request;
}

TEST(Translate, OtlpProtobufPassesThroughByteForByte) {
  const std::string body = TwoResources().SerializeAsString();
  std::string bytes = "";
  const auto added = Forward::AppendRecord(Format::kOtlpProtobuf, body, bytes);
  EXPECT_EQ(added.spans, 4u);
  EXPECT_EQ(added.refused, 0u);
  EXPECT_EQ(bytes, body);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpProtobuf, body), 4u);
}

// What the decoder refuses one by one is left out, what is not at the
// request's top is kept, and the rest goes as it was.
TEST(Translate, OtlpSpansTheDecoderRefusesAreLeftOut) {
  auto request = TwoResources();
  request.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(1)->set_span_id("abc");
  request.mutable_resource_spans(1)->mutable_scope_spans(0)->mutable_spans(0)->set_trace_id(
      std::string(16, '\0'));
  request.mutable_resource_spans(1)->mutable_scope_spans(0)->mutable_spans(1)->set_trace_id("x");
  std::string bytes;
  const std::string body = request.SerializeAsString();
  const auto added = Forward::AppendRecord(Format::kOtlpProtobuf, body, bytes);
  EXPECT_EQ(added.spans, 1u);
  EXPECT_EQ(added.refused, 3u);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpProtobuf, body), 4u);
  const auto sent = Parse(bytes);
  ASSERT_EQ(sent.resource_spans_size(), 1);  // the resource left with no span goes too
  ASSERT_EQ(sent.resource_spans(0).scope_spans(0).spans_size(), 1);
  EXPECT_EQ(sent.resource_spans(0).scope_spans(0).spans(0).name(), "span-0-0");
  EXPECT_EQ(sent.resource_spans(0).scope_spans(0).scope().name(), "lib");

  // The same in JSON.
  const std::string json =
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[)"
      R"({"traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174","name":"kept"},)"
      R"({"traceId":"5b8efff798038103d269b633813fc60c","spanId":"ee","name":"refused"}]}]}]})";
  bytes.clear();
  const auto fromJson = Forward::AppendRecord(Format::kOtlpJson, json, bytes);
  EXPECT_EQ(fromJson.spans, 1u);
  EXPECT_EQ(fromJson.refused, 1u);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpJson, json), 2u);
  const auto sentFromJson = Parse(bytes);
  ASSERT_EQ(sentFromJson.resource_spans_size(), 1);
  ASSERT_EQ(sentFromJson.resource_spans(0).scope_spans(0).spans_size(), 1);
  EXPECT_EQ(sentFromJson.resource_spans(0).scope_spans(0).spans(0).name(), "kept");

  // A field beside resource_spans at the top (unknown to the schema) is not
  // passed on: the record's spans are, whole.
  std::string withUnknown = TwoResources().SerializeAsString();
  withUnknown += std::string("\xa0\x06\x01", 3);  // field 100, varint 1
  bytes.clear();
  EXPECT_EQ(Forward::AppendRecord(Format::kOtlpProtobuf, withUnknown, bytes).spans, 4u);
  EXPECT_EQ(bytes, TwoResources().SerializeAsString());
}

TEST(Translate, OtlpJsonBecomesTheProtobufTheLibraryReads) {
  // Ids in hex, as OTLP's JSON writes them; every value type, events, links.
  const std::string traceHex = "5b8efff798038103d269b633813fc60c";
  const std::string spanHex = "eee19b7ec3c1b174";
  const std::string json = R"({"resourceSpans":[{"resource":{"attributes":[
      {"key":"service.name","value":{"stringValue":"cart"}}]},
    "scopeSpans":[{"scope":{"name":"lib","version":"1.0"},"spans":[{
      "traceId":")" + traceHex +
                           R"(","spanId":")" + spanHex +
                           R"(","name":"GET /cart","kind":2,
      "startTimeUnixNano":"1700000000000000000","endTimeUnixNano":"1700000000000250000",
      "attributes":[{"key":"n","value":{"intValue":"42"}},{"key":"f","value":{"doubleValue":1.5}},
        {"key":"b","value":{"boolValue":true}},
        {"key":"a","value":{"arrayValue":{"values":[{"stringValue":"x"}]}}}],
      "events":[{"timeUnixNano":"1700000000000100000","name":"retry"}],
      "links":[{"traceId":")" +
                           traceHex + R"(","spanId":")" + spanHex + R"("}],
      "status":{"code":2,"message":"boom"}}]}]}]})";
  std::string bytes;
  const auto added = Forward::AppendRecord(Format::kOtlpJson, json, bytes);
  EXPECT_EQ(added.spans, 1u);
  EXPECT_EQ(added.refused, 0u);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpJson, json), 1u);

  // The protobuf library's JSON reads ids as base64: the same ids so written.
  std::string library = json;
  auto replace = [&library](const std::string& from, const std::string& to) {
    for (auto at = library.find(from); at != std::string::npos; at = library.find(from))
      library.replace(at, from.size(), to);
  };
  replace(traceHex, "W47/95gDgQPSabYzgT/GDA==");
  replace(spanHex, "7uGbfsPBsXQ=");
  v1::ExportTraceServiceRequest expected;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(library, &expected).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(Parse(bytes), expected));
}

// Every refusal: nothing appended, and the count the record loses.
TEST(Translate, RefusedRecordsAreCountedAndNotSent) {
  twitter::zipkin::thrift::Span zipkin;
  const auto good = AgentDatagram::EmitBatch(AgentDatagram::FullBatch(2));
  auto twoSpans = TwoResources();
  twoSpans.mutable_resource_spans(0)->mutable_resource()->mutable_attributes(0)->set_key(
      std::string(70000, 'k'));  // over the decoder's bound on one string
  const struct {
    const char* name;
    Format format;
    std::string record;
    std::uint64_t refused;
  } cases[] = {
      {"a compact datagram cut short", Format::kJaegerAgent, good.substr(0, good.size() / 2), 1},
      {"an empty compact datagram", Format::kJaegerAgent, "", 1},
      {"a compact datagram read as binary", Format::kJaegerAgentBinary, good, 1},
      {"a Zipkin batch of three", Format::kJaegerAgent,
       AgentDatagram::EmitZipkinBatch({zipkin, zipkin, zipkin}), 3},
      {"a binary Zipkin batch of two", Format::kJaegerAgentBinary,
       AgentDatagram::EmitZipkinBatchBinary({zipkin, zipkin}), 2},
      {"a Jaeger record longer than any datagram", Format::kJaegerAgent,
       good + std::string(70000, '\0'), 1},
      {"protobuf that is no request", Format::kOtlpProtobuf, "\xff\xff\xff", 1},
      {"protobuf over a bound, its spans counted", Format::kOtlpProtobuf,
       twoSpans.SerializeAsString(), 4},
      {"JSON that is not JSON", Format::kOtlpJson, "{\"resourceSpans\":[", 1},
      {"a format no decoder reads", static_cast<Format>(9), good, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = "kept";
    const auto added = Forward::AppendRecord(c.format, c.record, bytes);
    EXPECT_EQ(added.spans, 0u);
    EXPECT_EQ(added.refused, c.refused);
    EXPECT_EQ(bytes, "kept");
    EXPECT_EQ(Forward::CountSpans(c.format, c.record), c.refused);
  }
}

// Every start of every kind of record, and each read as every format: no
// crash, no read past the record (the sanitizers watch), a count that
// agrees with what was added, and for OTLP what the decoder itself says.
TEST(Translate, HostileRecordsNeverCrash) {
  const auto batch = AgentDatagram::FullBatch(2);
  std::vector<std::string> records = {
      AgentDatagram::EmitBatch(batch), AgentDatagram::EmitBatchBinary(batch),
      TwoResources().SerializeAsString(),
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"5b8efff798038103d269b633813fc60c",)"
      R"("spanId":"eee19b7ec3c1b174","name":"x"}]}]}]})"};
  // A compact list header declaring 2^31 elements, and a binary string of 2 GB.
  static const char kCompact[] =
      "\x82\x21\x01\x09"
      "emitBatch\x1c\x1c\x18\x01x\x19\xfc\xff\xff\xff\xff\x07";
  static const char kBinary[] =
      "\x80\x01\x00\x04\x00\x00\x00\x09"
      "emitBatch\x00\x00\x00\x01\x0c\x00\x01\x0c\x00\x01\x0b\x00\x01\x7f\xff\xff\xff";
  records.emplace_back(kCompact, sizeof kCompact - 1);
  records.emplace_back(kBinary, sizeof kBinary - 1);
  for (const auto& record : records) {
    for (std::size_t length = 0; length <= record.size(); ++length) {
      const std::string piece = record.substr(0, length);  // its own allocation: ASan sees past it
      for (int format = 0; format < 4; ++format) {
        std::string bytes;
        const auto added = Forward::AppendRecord(static_cast<Format>(format), piece, bytes);
        EXPECT_EQ(added.spans + added.refused,
                  Forward::CountSpans(static_cast<Format>(format), piece));
        EXPECT_EQ(added.spans == 0, bytes.empty());
        if (!bytes.empty()) {
          v1::ExportTraceServiceRequest request;
          EXPECT_TRUE(request.ParseFromString(bytes));
        }
        if (format >= 2) {
          const auto decoded =
              Otlp::Decode(format == 2 ? Otlp::Encoding::kProtobuf : Otlp::Encoding::kJson, piece);
          EXPECT_EQ(added.spans, decoded.ok ? decoded.spans : 0);
          if (decoded.ok) EXPECT_EQ(added.refused, decoded.rejected);
        }
      }
    }
  }
}

}  // namespace
