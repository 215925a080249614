/*
 * Checks the decoding of OTLP trace requests, in protobuf and in JSON, into Jaeger batches, and
 * the writing of JSON bodies as protobuf. One sample request exists both as a message and as JSON,
 * and both must give the same batches. Beyond fixed expectations, two references serve:
 * DecodeByLibrary for the reused decoder's results and error texts, and the protobuf library's own
 * writer for the wire bytes. Bodies that the library's writer would not produce are put together
 * from raw fields. Bounds are tested from both sides: what refuses a whole request, and what costs
 * only the one span.
 */
#include "collector/decode/OtlpDecoder.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "collector/otlp/trace.pb.h"
#include "tests/support/OtlpOffenders.h"

namespace OtlpDecoderCases {
namespace {

namespace v1 = pylo::otlp::v1;
namespace jt = jaegertracing::thrift;
using Otlp::Decode;
using Otlp::Encoding;

// Each int is cut to one byte, so 255 becomes FF, and zeros are kept since nothing here ends at a
// terminator.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Sixteen different bytes, so that halves swapped or read in the wrong byte order show in the
// numbers: the first eight are the high half.
const std::string kTraceId = Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
const std::string kSpanId = Bytes({0, 0, 0, 0, 0, 0, 0, 7});
const std::string kParentId = Bytes({0, 0, 0, 0, 0, 0, 0, 5});

void Attribute(google::protobuf::RepeatedPtrField<v1::KeyValue>* list, const std::string& key,
               const std::string& value) {
  auto* pair = list->Add();
  pair->set_key(key);
  pair->mutable_value()->set_string_value(value);
}

// Two resources: "checkout" with one error span of every kind of content,
// and one without service.name.
v1::ExportTraceServiceRequest Sample() {
  v1::ExportTraceServiceRequest request;
  auto* resource = request.add_resource_spans();
  Attribute(resource->mutable_resource()->mutable_attributes(), "service.name", "checkout");
  Attribute(resource->mutable_resource()->mutable_attributes(), "host.name", "box");
  auto* scope = resource->add_scope_spans();
  scope->mutable_scope()->set_name("lib");
  scope->mutable_scope()->set_version("1.2");
  auto* span = scope->add_spans();
  span->set_trace_id(kTraceId);
  span->set_span_id(kSpanId);
  span->set_parent_span_id(kParentId);
  span->set_name("pay");
  span->set_kind(v1::Span::SPAN_KIND_SERVER);
  // Nanoseconds, while batches hold microseconds: the start becomes 1700000000123456, its last 789
  // dropped, and the end, 2,000,000 ns later, gives a duration of 2000.
  span->set_start_time_unix_nano(1'700'000'000'123'456'789ULL);
  span->set_end_time_unix_nano(1'700'000'000'125'456'789ULL);
  // An attribute "error" that says false must not hide the ERROR status.
  auto* error = span->add_attributes();
  error->set_key("error");
  error->mutable_value()->set_bool_value(false);
  auto* count = span->add_attributes();
  count->set_key("n");
  count->mutable_value()->set_int_value(-42);
  auto* ratio = span->add_attributes();
  ratio->set_key("r");
  ratio->mutable_value()->set_double_value(0.5);
  auto* blob = span->add_attributes();
  blob->set_key("b");
  blob->mutable_value()->set_bytes_value(Bytes({0, 255}));
  // The array must stay the fifth attribute: the nesting case of RequestsOverABoundAreRefusedWhole
  // reaches it by index 4.
  auto* list = span->add_attributes();
  list->set_key("l");
  list->mutable_value()->mutable_array_value()->add_values()->set_string_value("x");
  list->mutable_value()->mutable_array_value()->add_values()->set_int_value(2);
  span->mutable_status()->set_code(v1::Status::STATUS_CODE_ERROR);
  span->mutable_status()->set_message("declined");
  auto* event = span->add_events();
  event->set_time_unix_nano(1'700'000'000'124'000'000ULL);
  event->set_name("retry");
  Attribute(event->mutable_attributes(), "attempt", "2");
  auto* link = span->add_links();
  link->set_trace_id(kTraceId);
  link->set_span_id(Bytes({0, 0, 0, 0, 0, 0, 0, 9}));

  // No resource, parent, times or status: what the decoder puts in for the absent service name is
  // checked on this span.
  auto* anonymous = request.add_resource_spans()->add_scope_spans()->add_spans();
  anonymous->set_trace_id(kTraceId);
  anonymous->set_span_id(Bytes({0, 0, 0, 0, 0, 0, 0, 8}));
  anonymous->set_name("tick");
  return request;
}

// The same request in OTLP's JSON mapping: hex ids, 64-bit integers as
// strings and numbers, an enum by number, an unknown field.
const char* kSampleJson = R"({"resourceSpans":[
 {"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"checkout"}},
                            {"key":"host.name","value":{"stringValue":"box"}}]},
  "scopeSpans":[{"scope":{"name":"lib","version":"1.2"},"spans":[
   {"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0000000000000007",
    "parentSpanId":"0000000000000005","name":"pay","kind":2,
    "startTimeUnixNano":"1700000000123456789","endTimeUnixNano":1700000000125456789,
    "attributes":[{"key":"error","value":{"boolValue":false}},
                  {"key":"n","value":{"intValue":"-42"}},
                  {"key":"r","value":{"doubleValue":0.5}},
                  {"key":"b","value":{"bytesValue":"AP8="}},
                  {"key":"l","value":{"arrayValue":{"values":[{"stringValue":"x"},{"intValue":2}]}}}],
    "status":{"code":"STATUS_CODE_ERROR","message":"declined"},
    "events":[{"timeUnixNano":"1700000000124000000","name":"retry",
               "attributes":[{"key":"attempt","value":{"stringValue":"2"}}]}],
    "links":[{"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0000000000000009"}],
    "somethingNew":{"deep":[1,2,3]}}]}]},
 {"scopeSpans":[{"spans":[{"traceId":"0102030405060708090a0b0c0d0e0f10",
   "spanId":"0000000000000008","name":"tick"}]}]}]})";

const jt::Tag* FindTag(const std::vector<jt::Tag>& tags, const std::string& key) {
  for (const auto& tag : tags) {
    if (tag.key == key) return &tag;
  }
  return nullptr;
}

// Shared by both encodings, so the JSON sample and Sample() have to be changed together with it.
void ExpectSampleBatches(const Otlp::DecodeResult& result) {
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.spans, 2u);
  EXPECT_EQ(result.rejected, 0u);
  ASSERT_EQ(result.batches.size(), 2u);
  const jt::Batch& batch = result.batches[0];
  EXPECT_EQ(batch.process.serviceName, "checkout");
  ASSERT_EQ(batch.process.tags.size(), 1u);  // service.name is the service, not a tag
  EXPECT_EQ(batch.process.tags[0].key, "host.name");
  ASSERT_EQ(batch.spans.size(), 1u);
  const jt::Span& span = batch.spans[0];
  EXPECT_EQ(span.operationName, "pay");
  // Ids are read as big-endian: bytes 1 to 8 make 0x0102030405060708 and bytes 9 to 16 the low
  // half.
  EXPECT_EQ(span.traceIdHigh, 0x0102030405060708);
  EXPECT_EQ(span.traceIdLow, 0x090a0b0c0d0e0f10);
  EXPECT_EQ(span.spanId, 7);
  EXPECT_EQ(span.parentSpanId, 5);
  EXPECT_EQ(span.startTime, 1'700'000'000'123'456);
  EXPECT_EQ(span.duration, 2000);
  // The ERROR status: a boolean error=true ahead of the attributes.
  ASSERT_FALSE(span.tags.empty());
  EXPECT_EQ(span.tags[0].key, "error");
  EXPECT_EQ(span.tags[0].vType, jt::TagType::BOOL);
  EXPECT_TRUE(span.tags[0].vBool);
  EXPECT_EQ(span.tags[1].key, "error");
  EXPECT_FALSE(span.tags[1].vBool);
  EXPECT_EQ(FindTag(span.tags, "n")->vLong, -42);
  EXPECT_EQ(FindTag(span.tags, "n")->vType, jt::TagType::LONG);
  EXPECT_EQ(FindTag(span.tags, "r")->vDouble, 0.5);
  EXPECT_EQ(FindTag(span.tags, "b")->vType, jt::TagType::BINARY);
  EXPECT_EQ(FindTag(span.tags, "b")->vBinary, Bytes({0, 255}));
  // Jaeger tags have no list type, so the array arrives as its JSON text in vStr.
  EXPECT_EQ(FindTag(span.tags, "l")->vStr, R"(["x",2])");
  EXPECT_EQ(FindTag(span.tags, "span.kind")->vStr, "server");
  EXPECT_EQ(FindTag(span.tags, "otel.status_code")->vStr, "ERROR");
  EXPECT_EQ(FindTag(span.tags, "otel.status_description")->vStr, "declined");
  EXPECT_EQ(FindTag(span.tags, "otel.scope.name")->vStr, "lib");
  ASSERT_EQ(span.logs.size(), 1u);
  EXPECT_EQ(span.logs[0].timestamp, 1'700'000'000'124'000);
  // The event's name comes first, under the key "event", and its own attributes follow it.
  ASSERT_EQ(span.logs[0].fields.size(), 2u);
  EXPECT_EQ(span.logs[0].fields[0].key, "event");
  EXPECT_EQ(span.logs[0].fields[0].vStr, "retry");
  EXPECT_EQ(span.logs[0].fields[1].key, "attempt");
  // The parent id becomes a CHILD_OF reference ahead of those made from links, besides being kept
  // in parentSpanId.
  ASSERT_EQ(span.references.size(), 2u);
  EXPECT_EQ(span.references[0].refType, jt::SpanRefType::CHILD_OF);
  EXPECT_EQ(span.references[0].spanId, 5);
  EXPECT_EQ(span.references[1].refType, jt::SpanRefType::FOLLOWS_FROM);
  EXPECT_EQ(span.references[1].spanId, 9);

  const jt::Batch& anonymous = result.batches[1];
  EXPECT_EQ(anonymous.process.serviceName, "unknown_service");
  ASSERT_EQ(anonymous.spans.size(), 1u);
  EXPECT_EQ(anonymous.spans[0].operationName, "tick");
  // No status: no error tag at all.
  EXPECT_EQ(FindTag(anonymous.spans[0].tags, "error"), nullptr);
}

TEST(OtlpDecoder, ProtobufAndJsonMapToTheSameBatches) {
  ExpectSampleBatches(Decode(Encoding::kProtobuf, Sample().SerializeAsString()));
  ExpectSampleBatches(Decode(Encoding::kJson, kSampleJson));
}

TEST(OtlpDecoder, EmptyRequestsAreAccepted) {
  // No bytes at all is a valid protobuf message with every field at its default; in JSON the least
  // is an empty object, and white space around it is allowed.
  for (const auto& [encoding, body] : std::vector<std::pair<Encoding, std::string>>{
           {Encoding::kProtobuf, ""}, {Encoding::kJson, "{}"}, {Encoding::kJson, " {} \n"}}) {
    const auto result = Decode(encoding, body);
    EXPECT_TRUE(result.ok) << body << ": " << result.error;
    EXPECT_EQ(result.spans, 0u);
    EXPECT_TRUE(result.batches.empty());
  }
}

TEST(OtlpDecoder, SpansWithInvalidIdsAreRejectedOneByOne) {
  auto request = Sample();
  auto* spans = request.mutable_resource_spans(0)->mutable_scope_spans(0);
  // With the all-zero trace id below, this makes two bad spans in a scope that also has a good
  // one; both original spans must still come through.
  spans->add_spans()->set_trace_id(kTraceId);  // no span id
  auto* zero = spans->add_spans();
  zero->set_trace_id(std::string(16, '\0'));
  zero->set_span_id(kSpanId);
  const auto result = Decode(Encoding::kProtobuf, request.SerializeAsString());
  ASSERT_TRUE(result.ok) << result.error;
  // `spans` counts what was taken, not what was sent: four spans came in, two are counted here and
  // two as rejected.
  EXPECT_EQ(result.spans, 2u);
  EXPECT_EQ(result.rejected, 2u);
  EXPECT_NE(result.rejectMessage.find("2 span(s) refused"), std::string::npos)
      << result.rejectMessage;
}

// A request over a bound of the whole request, or a resource over a bound
// (every span of it shares it), is refused whole, with its reason.
TEST(OtlpDecoder, RequestsOverABoundAreRefusedWhole) {
  // Each bound set here is too tight for the sample, or for the nesting case's change to it. A
  // case then lifts the others, so that a refusal can only come from the one it names: the first,
  // say, leaves two spans against maxSpans 1.
  Otlp::Limits limits;
  limits.maxSpans = 1;
  limits.maxAttributes = 1;
  limits.maxString = 5;
  limits.maxValueNesting = 1;
  struct Case {
    const char* name;
    std::function<void(v1::ExportTraceServiceRequest&)> change;
    std::function<void(Otlp::Limits&)> loosen;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"spans", [](auto&) {},
       [](auto& l) {
         l.maxAttributes = 9;
         l.maxString = 99;
         l.maxValueNesting = 9;
       },
       "spans in the request"},
      {"a resource's attributes", [](auto&) {},
       [](auto& l) {
         l.maxSpans = 9;
         l.maxString = 99;
         l.maxValueNesting = 9;
       },
       "attributes in one Resource"},
      {"a resource's string", [](auto&) {},
       [](auto& l) {
         l.maxSpans = 9;
         l.maxAttributes = 9;
         l.maxValueNesting = 9;
       },
       "bytes (at most 5)"},
      {"nesting",
       [](auto& r) {
         auto* value = r.mutable_resource_spans(0)
                           ->mutable_scope_spans(0)
                           ->mutable_spans(0)
                           ->mutable_attributes(4)
                           ->mutable_value();
         // The sample's list is one deep and fits a bound of 1. Turning its first element, "x",
         // into an array of its own makes it two deep.
         value->mutable_array_value()->mutable_values(0)->mutable_array_value();
       },
       [](auto& l) {
         l.maxSpans = 9;
         l.maxAttributes = 9;
         l.maxString = 99;
       },
       "nested more than 1"},
      {"elements", [](auto&) {},
       [](auto& l) {
         // Back to the defaults but for this one. The sample has two each of resource spans, scope
         // spans and spans, and five attributes on the first span, so ten is passed before its
         // other messages are counted.
         l = Otlp::Limits{};
         l.maxElements = 10;
       },
       "elements in the request"},
  };
  for (const auto& c : cases) {
    auto request = Sample();
    c.change(request);
    Otlp::Limits bounded = limits;
    c.loosen(bounded);
    const auto result = Decode(Encoding::kProtobuf, request.SerializeAsString(), bounded);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_NE(result.error.find(c.reason), std::string::npos) << c.name << ": " << result.error;
    EXPECT_TRUE(result.batches.empty()) << c.name;
    // The same bound holds for the JSON reader (the nesting case has no JSON twin here).
    if (std::string(c.name) != "nesting") {
      const auto json = Decode(Encoding::kJson, kSampleJson, bounded);
      EXPECT_FALSE(json.ok) << c.name;
      EXPECT_NE(json.error.find(c.reason), std::string::npos) << c.name << ": " << json.error;
    }
  }
}

// Seven bits at a time, lowest first, with the top bit set on all but the last byte: 300 gives AC
// 02. Zero gives one zero byte.
std::string Varint(std::uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

TEST(OtlpDecoder, HostileBodiesAreRefused) {
  // A resource_spans field declaring 2^31 bytes it does not have.
  const std::string huge = "\x0a" + Varint(1ull << 31) + "\x0a\x00";
  // AnyValue in ArrayValue 10,000 deep, in protobuf: built from the inside out.
  std::string value;  // an empty AnyValue
  // Each round wraps the value once more: the empty value becomes 2A 02 0A 00, and so on outward.
  // A level adds at most eight bytes here, so 10,000 levels stay within 80,000 bytes and the size
  // limit does not end the loop early.
  for (int i = 0; i < 10000 && value.size() < (1u << 20); ++i) {
    const std::string array = "\x0a" + Varint(value.size()) + value;  // ArrayValue.values
    value = "\x2a" + Varint(array.size()) + array;                    // AnyValue.array_value
  }
  // Each prefix is a tag, field number times 8 plus 2 for a length-delimited field: 0x12 is field
  // 2, 0x4a field 9. Each length is that of all it encloses, which is why the message is built
  // from the inside.
  const std::string keyValue = "\x12" + Varint(value.size()) + value;    // KeyValue.value
  const std::string span = "\x4a" + Varint(keyValue.size()) + keyValue;  // Span.attributes
  const std::string scope = "\x12" + Varint(span.size()) + span;
  const std::string resource = "\x12" + Varint(scope.size()) + scope;
  const std::string deep = "\x0a" + Varint(resource.size()) + resource;
  std::string deepJson =
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"attributes":[{"key":"k","value":)";
  // Every level opens two objects and a list, which the loop below closes in reverse; the body is
  // complete JSON, so its depth is what gets it refused.
  for (int i = 0; i < 10000; ++i) deepJson += R"({"arrayValue":{"values":[)";
  deepJson += "{}";
  for (int i = 0; i < 10000; ++i) deepJson += "]}}";
  deepJson += "}]}]}]}]}";
  // Not UTF-8: a span name of the bytes C3 28.
  auto bad = Sample();
  // C3 announces a two-byte character, but 28 is not a continuation byte.
  bad.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0)->set_name("\xc3\x28");
  const std::string badUtf8 = bad.SerializePartialAsString();
  // The two bytes stand in an ordinary literal between the raw ones, because a raw literal would
  // keep \xc3 as four characters.
  const std::string badUtf8Json = R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"name":")"
                                  "\xc3\x28"
                                  R"("}]}]}]})";
  // Unbounded nesting of something the schema does not know is passed over.
  std::string unknownDeep = R"({"whatever":)";
  // Twice as deep as the lists refused above, yet accepted: the bound on nesting is for values
  // that are decoded, and passing over unknown members must not use up the stack.
  for (int i = 0; i < 20000; ++i) unknownDeep += "[";
  for (int i = 0; i < 20000; ++i) unknownDeep += "]";
  unknownDeep += "}";
  struct Case {
    const char* name;
    Encoding encoding;
    std::string body;
    bool ok;
  };
  // The truncated body ends inside the first resource spans message, whose declared length then
  // runs past the 40 bytes kept.
  const std::vector<Case> cases = {
      {"2^31 declared", Encoding::kProtobuf, huge, false},
      {"deep protobuf", Encoding::kProtobuf, deep, false},
      {"deep JSON", Encoding::kJson, deepJson, false},
      {"bad UTF-8", Encoding::kProtobuf, badUtf8, false},
      {"bad UTF-8 JSON", Encoding::kJson, badUtf8Json, false},
      {"not JSON", Encoding::kJson, "{\"resourceSpans\":[", false},
      {"trailing bytes", Encoding::kJson, "{} {}", false},
      {"array for object", Encoding::kJson, R"({"resourceSpans":{}})", false},
      {"bad hex id", Encoding::kJson,
       R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"zz"}]}]}]})", false},
      {"truncated protobuf", Encoding::kProtobuf, Sample().SerializeAsString().substr(0, 40),
       false},
      {"unknown deep JSON", Encoding::kJson, unknownDeep, true},
  };
  for (const auto& c : cases) {
    const auto result = Decode(c.encoding, c.body);
    EXPECT_EQ(result.ok, c.ok) << c.name << ": " << result.error;
    if (!c.ok) {
      EXPECT_FALSE(result.error.empty()) << c.name;
    }
  }
}

// A field of the wire format, written by hand: what the library's writer
// never gives (a message or a oneof member twice, fields out of order, bad
// strings) but its parser takes.
std::string Field(int number, const std::string& bytes) {
  // Tag, length, bytes: the low three bits 2 say length-delimited, so Field(5, "\xff") is 2A 01
  // FF. The number is not limited to those the schema knows.
  return Varint(static_cast<std::uint64_t>(number) << 3 | 2) + Varint(bytes.size()) + bytes;
}
// Outer field 1 is the request's resource spans, field 2 in it the scope spans; there is no
// resource, so no service name either.
std::string InOneScope(const std::string& scopeSpans) { return Field(1, Field(2, scopeSpans)); }

// The batches' bytes in Thrift's binary protocol (a NaN equals itself there).
std::string ThriftBytes(const std::vector<jt::Batch>& batches) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  // The batches follow each other in one buffer. Optional fields that are not set are not written,
  // so a difference in what is set shows as well as one in a value.
  for (const auto& batch : batches) batch.write(&protocol);
  return buffer->getBufferAsString();
}

// One decoder reads request after request, as the span processor's does:
// whether it reads a request the short way or the long way, and whatever
// the requests before it left in its batches, it gives what the library's
// way gives, error texts included.
TEST(OtlpDecoder, AReusedDecoderGivesWhatTheLibraryGives) {
  const std::string sample = Sample().SerializeAsString();
  // More of everything than the sample, from its first span on.
  auto wide = Sample();
  Attribute(wide.mutable_resource_spans(0)
                ->mutable_scope_spans(0)
                ->mutable_spans(0)
                ->mutable_attributes(),
            "more", "tags");
  // Copies of the first span with a long attribute and a second event each, so the decoder keeps
  // large batches behind; the sample read next must show nothing of them.
  for (int i = 0; i < 50; ++i) {
    auto* span = wide.mutable_resource_spans(0)->mutable_scope_spans(0)->add_spans();
    *span = wide.resource_spans(0).scope_spans(0).spans(0);
    Attribute(span->mutable_attributes(), "k" + std::to_string(i), std::string(100, 'v'));
    span->add_events()->set_name("e");
  }
  // Bytes of the sample's span without its own tag and length: fields appended to them belong to
  // the same span, and a field given again is merged or replaced as protobuf prescribes.
  const std::string span = Sample().resource_spans(0).scope_spans(0).spans(0).SerializeAsString();
  v1::Span statusOnly;
  // A message without a code. Merged into the span's first status it changes the text to "again"
  // and leaves the ERROR code, where replacing the whole status would lose it.
  statusOnly.mutable_status()->set_message("again");
  v1::AnyValue text;
  text.set_string_value("t");
  v1::AnyValue number;
  // After the text in the same oneof, the number wins: the attribute ends as 7, whether the value
  // message comes twice or holds both members.
  number.set_int_value(7);
  const std::string key = Field(1, "k");
  v1::AnyValue list;
  // Given twice, the lists are joined, so the attribute holds two true elements rather than one.
  list.mutable_array_value()->add_values()->set_bool_value(true);
  v1::InstrumentationScope scope;
  // This scope is put after its span in the body, so its name is known only once the span has been
  // read, and must still reach that span.
  scope.set_name("late");
  const std::string badName = Field(5, "\xff");
  // Wire type 0 where the name wants 2: the parser treats it as an unknown field and the earlier
  // name "pay" stays.
  const std::string name5AsVarint = Varint(5 << 3) + Varint(1);
  // Field 20 opened and closed as a group, wire types 3 and 4, with nothing in it; a group has no
  // length, so it is passed over by finding its end.
  const std::string emptyGroup = Varint(20 << 3 | 3) + Varint(20 << 3 | 4);
  // The order counts, since one decoder reads them all: small after wide, good after refused. The
  // sample at the end comes right after a body cut short.
  const std::vector<std::pair<std::string, std::string>> protobuf = {
      {"sample", sample},
      {"a wide request", wide.SerializeAsString()},
      {"the sample after it", sample},
      {"a status given twice", InOneScope(Field(2, span + statusOnly.SerializeAsString()))},
      {"a value given twice",
       InOneScope(Field(2, span + Field(9, key + Field(2, text.SerializeAsString()) +
                                               Field(2, number.SerializeAsString()))))},
      {"a oneof member replaced",
       InOneScope(Field(2, span + Field(9, key + Field(2, text.SerializeAsString() +
                                                              number.SerializeAsString()))))},
      {"a list given twice",
       InOneScope(Field(2, span + Field(9, key + Field(2, list.SerializeAsString() +
                                                              list.SerializeAsString()))))},
      {"the scope after the spans",
       InOneScope(Field(2, span) + Field(1, scope.SerializeAsString()))},
      {"a name not UTF-8", InOneScope(Field(2, span + badName))},
      {"a name of the wrong wire type", InOneScope(Field(2, span + name5AsVarint))},
      {"an unknown group", InOneScope(Field(2, span + emptyGroup))},
      {"cut short", sample.substr(0, sample.size() - 1)},
      {"the sample at the end", sample},
  };
  std::vector<std::pair<std::string, std::string>> json = {
      {"sample", kSampleJson},
      {"a name given twice",
       R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"0102030405060708090a0b0c0d0e0f10",
           "spanId":"0000000000000007","name":"a","name":"b"}]}]}]})"},
      {"attributes given twice",
       R"({"resourceSpans":[{"resource":{"attributes":[{"key":"a","value":{"intValue":1}}],
           "attributes":[{"key":"b","value":{"boolValue":true}}]}}]})"},
  };
  // Wider than all before it: its values take more memory than the
  // decoder kept from them.
  std::string wideJson = R"({"resourceSpans":[{"resource":{"attributes":[)";
  for (int i = 0; i < 200; ++i) {
    wideJson += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) +
                R"(","value":{"stringValue":"v"}})";
  }
  json.emplace_back("a wide resource", wideJson + "]}}]}");
  json.emplace_back("the sample after it", kSampleJson);
  // The streaming reader's other roads: bytes past ASCII, nesting deeper
  // than it recurses, and a JSON error after another error.
  json.emplace_back(
      "a name past ASCII",
      "{\"resourceSpans\":[{\"scopeSpans\":[{\"spans\":[{\"name\":\"caf\xc3\xa9\"}]}]}]}");
  json.emplace_back("a string not UTF-8", "{\"resourceSpans\":[{\"schemaUrl\":\"\xff\"}]}");
  json.emplace_back("deep unknown lists", "{\"deep\":" + std::string(100, '[') +
                                              std::string(100, ']') + R"(,"resourceSpans":[]})");
  json.emplace_back("a wrong type, then broken JSON",
                    R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":5}]}]}],)");
  Otlp::Limits tight;
  // The sample's first span has five attributes and the wide resource 200, so this pass compares
  // what both readers do when a bound is passed.
  tight.maxAttributes = 3;
  for (const Otlp::Limits& limits : {Otlp::Limits{}, tight}) {
    // One decoder for both encodings, protobuf first, so JSON requests meet batches left by
    // protobuf ones.
    Otlp::Decoder decoder(limits);
    for (const auto& [encoding, cases] :
         {std::pair{Encoding::kProtobuf, protobuf}, std::pair{Encoding::kJson, json}}) {
      for (const auto& [name, body] : cases) {
        const auto expected = Otlp::DecodeByLibrary(encoding, body, limits);
        // The result is used up before the next Decode, which works in the same batches; a
        // reference kept longer could show a later request.
        const auto& result = decoder.Decode(encoding, body);
        const std::string what = name + " (at most " + std::to_string(limits.maxAttributes) + ")";
        EXPECT_EQ(result.ok, expected.ok) << what;
        EXPECT_EQ(result.error, expected.error) << what;
        EXPECT_EQ(result.spans, expected.spans) << what;
        EXPECT_EQ(result.rejected, expected.rejected) << what;
        EXPECT_EQ(result.rejectMessage, expected.rejectMessage) << what;
        EXPECT_EQ(ThriftBytes(result.batches), ThriftBytes(expected.batches)) << what;
      }
    }
  }
}

std::set<std::int64_t> SpanIds(const std::vector<jt::Batch>& batches) {
  // A set, so the order of batches does not matter; a span given twice would not show here, but in
  // the count checked beside it.
  std::set<std::int64_t> ids;
  for (const auto& batch : batches) {
    for (const auto& span : batch.spans) ids.insert(span.spanId);
  }
  return ids;
}

// A span past a bound of its own (Otlp::Limits as the doors have them) is
// refused alone, among 200 good ones, by each reader in each encoding: the
// same counts, places, message and batches.
TEST(OtlpDecoder, ASpanPastABoundOfItsOwnIsRefusedAlone) {
  std::set<std::int64_t> good;
  for (std::int64_t id = 1; id <= 200; ++id) good.insert(id);
  Otlp::Decoder decoder;
  for (const auto& offender : OtlpOffenders::Offenders()) {
    // 200 good spans, ids 1 to 200, and the offender put at index 3. refusedAt counts from 0 and
    // the message from 1, hence 3 in the one and "span 4 of 201" in the other.
    const auto request = OtlpOffenders::Request(1, 200, {{3, offender}});
    for (const auto& [encoding, body] :
         {std::pair{Encoding::kProtobuf, request.SerializeAsString()},
          std::pair{Encoding::kJson, OtlpOffenders::Json(request)}}) {
      const std::string what =
          std::string(offender.name) + (encoding == Encoding::kJson ? " (JSON)" : " (protobuf)");
      const auto expected = Otlp::DecodeByLibrary(encoding, body);
      const auto& result = decoder.Decode(encoding, body);
      for (const Otlp::DecodeResult* read : {&expected, &result}) {
        ASSERT_TRUE(read->ok) << what << ": " << read->error;
        EXPECT_EQ(read->spans, 200u) << what;
        EXPECT_EQ(read->rejected, 1u) << what;
        EXPECT_EQ(read->refusedAt, std::vector<std::uint32_t>{3}) << what;
        EXPECT_EQ(read->rejectMessage,
                  std::string("1 span(s) refused: span 4 of 201: ") + offender.reason)
            << what;
        EXPECT_EQ(SpanIds(read->batches), good) << what;
      }
      EXPECT_EQ(ThriftBytes(result.batches), ThriftBytes(expected.batches)) << what;
    }
  }

  // Several refused, for bounds and for ids (one for both, counted once):
  // the first in the body gives the reason.
  const auto offenders = OtlpOffenders::Offenders();
  // Thirteen spans: ten good and three offenders at 1, 4 and 7. Spoiling the ids at 0 and 4 adds
  // only one refusal, as 4 is an offender already, so four are refused and nine taken.
  auto request =
      OtlpOffenders::Request(1, 10, {{1, offenders[2]}, {4, offenders[0]}, {7, offenders[3]}});
  auto* spans = request.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans();
  // Five bytes where a span id has eight. Being at index 0 it is the first refusal in the body,
  // and gives the message its reason.
  spans->Mutable(0)->set_span_id("short");
  spans->Mutable(4)->set_trace_id(std::string(16, '\0'));
  for (const auto& [encoding, body] : {std::pair{Encoding::kProtobuf, request.SerializeAsString()},
                                       std::pair{Encoding::kJson, OtlpOffenders::Json(request)}}) {
    const auto& result = decoder.Decode(encoding, body);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.spans, 9u);
    EXPECT_EQ(result.refusedAt, (std::vector<std::uint32_t>{0, 1, 4, 7}));
    EXPECT_EQ(result.rejected, 4u);
    EXPECT_EQ(result.rejectMessage,
              "4 span(s) refused: a span id that is not 8 bytes, or all zero");
    EXPECT_EQ(Otlp::DecodeByLibrary(encoding, body).refusedAt, result.refusedAt);
  }
}

TEST(OtlpDecoder, AnswersInTheRequestsEncoding) {
  v1::ExportTraceServiceResponse response;
  ASSERT_TRUE(response.ParseFromString(Otlp::EncodeResponse(Encoding::kProtobuf, 3, "why")));
  EXPECT_EQ(response.partial_success().rejected_spans(), 3);
  EXPECT_EQ(response.partial_success().error_message(), "why");
  // With nothing rejected and no message, partial success is left out: an empty protobuf message
  // is zero bytes, its JSON an empty object.
  EXPECT_TRUE(Otlp::EncodeResponse(Encoding::kProtobuf, 0, "").empty());
  EXPECT_EQ(Otlp::EncodeResponse(Encoding::kJson, 0, ""), "{}");
  // The quote in the message has to come out escaped, or the JSON would end its string there.
  EXPECT_EQ(Otlp::EncodeResponse(Encoding::kJson, 2, "x\"y"),
            R"({"partialSuccess":{"rejectedSpans":2,"errorMessage":"x\"y"}})");
  v1::RpcStatus status;
  ASSERT_TRUE(status.ParseFromString(Otlp::EncodeStatus(Encoding::kProtobuf, 3, "bad")));
  EXPECT_EQ(status.code(), 3);
  EXPECT_EQ(status.message(), "bad");
  EXPECT_EQ(Otlp::EncodeStatus(Encoding::kJson, 3, "bad"), R"({"code":3,"message":"bad"})");
}

// A JSON body's wire form (what the forwarder sends) has each length in its
// shortest form: where the members come in the fields' order and none holds
// its field's default (which the library leaves out), it is byte for byte
// what the library writes for the message its own JSON parser makes of the
// body. Lengths on both sides of each size a varint grows at, for strings
// and for the messages around them.
TEST(OtlpJsonWire, IsWhatTheLibraryWritesByteForByte) {
  // The library's JSON parser reads bytes as base64, OTLP's JSON gives ids
  // in hex: each body names its ids by these marks.
  const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> ids = {
      {"@TRACE@", {"0102030405060708090a0b0c0d0e0f10", "AQIDBAUGBwgJCgsMDQ4PEA=="}},
      {"@SPAN@", {"0000000000000007", "AAAAAAAAAAc="}},
      {"@PARENT@", {"0000000000000005", "AAAAAAAAAAU="}},
  };
  // Takes the body by value and replaces every mark in it. The search starts anew after each
  // replacement and ends because no id contains a mark.
  auto with = [&ids](std::string body, bool hex) {
    for (const auto& [mark, id] : ids) {
      for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark)) {
        body.replace(at, mark.size(), hex ? id.first : id.second);
      }
    }
    return body;
  };
  // Members stand in the order of the fields' numbers, because the library writes in that order
  // whatever the JSON's. A new member belongs in its place by number, with a value other than its
  // default.
  const std::string span = R"({"traceId":"@TRACE@","spanId":"@SPAN@","traceState":"k=v",
      "parentSpanId":"@PARENT@","name":"pay","kind":"SPAN_KIND_SERVER",
      "startTimeUnixNano":"1700000000123456789","endTimeUnixNano":1700000000125456789,
      "attributes":[
        {"key":"s","value":{"stringValue":"text"}},
        {"key":"b","value":{"boolValue":true}},
        {"key":"i","value":{"intValue":"-42"}},
        {"key":"d","value":{"doubleValue":0.5}},
        {"key":"a","value":{"arrayValue":{"values":[{"stringValue":"x"},{"intValue":2},
          {"arrayValue":{}},{"kvlistValue":{"values":[{"key":"deep","value":{"boolValue":true}}]}}]}}},
        {"key":"m","value":{"kvlistValue":{"values":[{"key":"k","value":{"stringValue":"v"}}]}}},
        {"key":"y","value":{"bytesValue":"AP8="}},
        {"key":"empty","value":{}},
        {"key":"none"}],
      "droppedAttributesCount":3,
      "events":[{"timeUnixNano":"1700000000124000000","name":"retry",
                 "attributes":[{"key":"attempt","value":{"intValue":2}}],"droppedAttributesCount":1},
                {}],
      "droppedEventsCount":4,
      "links":[{"traceId":"@TRACE@","spanId":"@PARENT@","traceState":"t",
                "attributes":[{"key":"l","value":{"stringValue":"v"}}],"droppedAttributesCount":5,
                "flags":257},{}],
      "droppedLinksCount":6,
      "status":{"message":"declined","code":2},
      "flags":1})";
  struct Case {
    std::string name;
    std::string body;
  };
  std::vector<Case> cases = {
      {"an empty request", "{}"},
      {"empty messages", R"({"resourceSpans":[{},{"resource":{},"scopeSpans":[{},
          {"scope":{},"spans":[{},{"status":{}}]}]}]})"},
      {"every field of every message",
       R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name",
          "value":{"stringValue":"checkout"}}],"droppedAttributesCount":1},
          "scopeSpans":[{"scope":{"name":"lib","version":"1.2","attributes":[{"key":"k",
          "value":{"stringValue":"v"}}],"droppedAttributesCount":2},"spans":[)" +
           span + "," + span + R"(],"schemaUrl":"https://scope"},{"spans":[)" + span +
           R"(]}],"schemaUrl":"https://resource"},{"scopeSpans":[{"spans":[)" + span + R"(]}]}]})"},
  };
  // A span's name of each length, and the span, scope and resource around
  // it as many bytes longer: each crosses 127/128 and 16383/16384 in turn,
  // the ids, times and name's own length around it making the difference.
  std::vector<std::size_t> lengths;
  // For a name of n bytes the span takes 30 + n: 18 for the trace id, 10 for the span id, 2 ahead
  // of the name. The scope around it takes 2 more and the resource another 2, so they reach 128 at
  // n = 98, 96 and 94, and the name itself at 128.
  for (std::size_t n = 40; n <= 130; ++n) lengths.push_back(n);
  // With a two-byte length ahead of the name, the span takes 31 + n and reaches 16384 at n =
  // 16353, the name at 16384.
  for (std::size_t n = 16300; n <= 16390; ++n) lengths.push_back(n);
  for (std::size_t n : lengths) {
    cases.push_back({"a name of " + std::to_string(n) + " bytes",
                     R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"@TRACE@",
                         "spanId":"@SPAN@","name":")" +
                         std::string(n, 'n') + R"("}]}]}]})"});
  }
  // Past 2 MiB, a length takes four bytes.
  cases.push_back({"a value of 2 MiB",
                   R"({"resourceSpans":[{"resource":{"attributes":[{"key":"k","value":{
                       "stringValue":")" +
                       std::string(std::size_t{2} << 20, 'v') + R"("}}]}}]})"});
  Otlp::Limits limits;
  // Above the 2 MiB value, so that the bound on strings does not refuse it.
  limits.maxString = std::size_t{4} << 20;
  // One string for all cases: JsonToWire has to replace what the last body left, as anything kept
  // would make the comparison fail.
  std::string wire;
  for (const auto& [name, body] : cases) {
    std::string error;
    // Same body, ids as hex here and as base64 for the library's parser below, so both describe
    // the same bytes.
    ASSERT_TRUE(Otlp::JsonToWire(with(body, true), wire, error, limits)) << name << ": " << error;
    v1::ExportTraceServiceRequest expected;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(with(body, false), &expected).ok())
        << name;
    // Not EXPECT_EQ: a difference of megabytes is no message.
    const std::string library = expected.SerializeAsString();
    EXPECT_TRUE(wire == library) << name << ": " << wire.size() << " bytes, the library's "
                                 << library.size();
    v1::ExportTraceServiceRequest read;
    EXPECT_TRUE(read.ParseFromString(wire)) << name;
  }
}

// What the wire form holds, counted as it is written, is what the door's
// decoder finds in it: a span's own ids (the last given of each) judge it,
// never its links'.
TEST(OtlpJsonWire, CountsAreTheDecodersAndTheBounds) {
  const std::string trace = R"("traceId":"0102030405060708090a0b0c0d0e0f10")";
  const std::string good = R"("spanId":"0000000000000007")";
  const std::string zero = R"("spanId":"0000000000000000")";
  // A link whose ids are one byte each, which would refuse a span if they were its own.
  const std::string badLink = R"("links":[{"traceId":"00","spanId":"00"}])";
  struct Case {
    std::string spans;  // the elements of one scope's "spans"
    std::uint64_t taken;
    std::uint64_t refused;
    std::uint64_t elements;  // the messages, each resource span, scope span and span included
  };
  // The elements are messages, not ids or plain strings: with no spans, the resource span and
  // scope span make 2. In the last case the span makes 3, the status 4, and the attribute adds 4:
  // the pair, its value, the array and the element in it.
  const std::vector<Case> cases = {
      {"", 0, 0, 2},
      {"{" + trace + "," + good + "}", 1, 0, 3},
      {"{" + trace + "}", 0, 1, 3},
      {"{" + trace + "," + zero + "," + good + "}", 1, 0, 3},
      {"{" + trace + "," + good + "," + zero + "}", 0, 1, 3},
      {"{" + trace + "," + good + "," + badLink + "}", 1, 0, 4},
      {"{" + badLink + "," + trace + "," + good + "},{" + trace + "}", 1, 1, 5},
      {"{" + trace + "," + good +
           R"(,"attributes":[{"key":"a","value":{"arrayValue":{"values":[{"intValue":1}]}}}],
              "status":{}})",
       1, 0, 8},
  };
  for (const auto& [spans, taken, refused, elements] : cases) {
    const std::string body = R"({"resourceSpans":[{"scopeSpans":[{"spans":[)" + spans + "]}]}]}";
    std::string wire;
    std::string error;
    Otlp::JsonWireCounts counts;
    ASSERT_TRUE(Otlp::JsonToWire(body, wire, error, {}, &counts)) << body << ": " << error;
    EXPECT_EQ(counts.spans, taken) << body;
    EXPECT_EQ(counts.refused, refused) << body;
    EXPECT_EQ(counts.elements, elements) << body;
    const auto decoded = Decode(Encoding::kJson, body);
    ASSERT_TRUE(decoded.ok) << body;
    EXPECT_EQ(decoded.spans, taken) << body;
    EXPECT_EQ(decoded.rejected, refused) << body;
    // A bound of exactly that many elements takes the body, one fewer refuses it.
    Otlp::Limits limits;
    limits.maxElements = elements;
    EXPECT_TRUE(Decode(Encoding::kJson, body, limits).ok) << body;
    limits.maxElements = elements - 1;
    EXPECT_FALSE(Decode(Encoding::kJson, body, limits).ok) << body;
  }
}

}  // namespace
}  // namespace OtlpDecoderCases
