/*
 * Feeds Zipkin span lists to the decoder as JSON and as protobuf and checks the three ways they
 * can end: spans mapped, single spans refused while their neighbours are kept, or the whole body
 * refused with a reason. Zipkin::Decode is checked on the Jaeger batches it returns, grouped by
 * service, and Zipkin::Read on the Zipkin spans themselves, which lets the two encodings be
 * compared field by field. The protobuf bodies are built from the inside out by nesting the small
 * writers below.
 */
#include "collector/decode/ZipkinDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ZipkinDecoderCases {
namespace {

namespace jt = jaegertracing::thrift;

// zipkin.proto3's wire form, written by hand: a length-delimited field, a
// varint one, a fixed64 one.
std::string Bytes(int field, const std::string& value) {
  // The low three bits hold the wire type, 2, and the field number sits above them. One byte is
  // enough up to field 15; a higher number would need a tag of two bytes.
  std::string out(1, static_cast<char>(field << 3 | 2));
  // The length goes out seven bits at a time, lowest first, with the top bit set while more
  // follow: 300 becomes 0xac 0x02. The exit test comes after the write, so an empty value still
  // gets its length byte, 0.
  for (std::size_t n = value.size();; n >>= 7) {
    out += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
    if (n <= 0x7f) break;
  }
  return out + value;
}
std::string Varint(int field, std::uint64_t value) {
  std::string out(1, static_cast<char>(field << 3));
  // Same seven-bit groups as a length: 8080 leaves as 0x90 0x3f, since its low seven bits are 0x10
  // and 8080 >> 7 is 63.
  for (;; value >>= 7) {
    out += static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0));
    if (value <= 0x7f) break;
  }
  return out;
}
std::string Fixed64(int field, std::uint64_t value) {
  std::string out(1, static_cast<char>(field << 3 | 1));
  // Eight bytes whatever the value, lowest first; the cast keeps the low byte of each shifted
  // value.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

// Every field a Zipkin span carries, read into the Jaeger model the
// statistics count.
TEST(ZipkinDecoderTest, EveryFieldIsMapped) {
  const Otlp::DecodeResult result = Zipkin::Decode(
      Zipkin::Encoding::kJson,

      R"([{"traceId":"00000000000000015e1e00c0db9010db","id":"4d1e00c0db9010db",)"
      R"("parentId":"0000000000000003","name":"get /users","kind":"SERVER","timestamp":1700000000000001,)"
      R"("duration":250,"debug":true,"shared":true,"localEndpoint":{"serviceName":"api","ipv4":"10.0.0.1"},)"
      R"("remoteEndpoint":{"serviceName":"web","ipv6":"::1","port":8080},)"
      R"("annotations":[{"timestamp":1700000000000002,"value":"ws"}],)"
      R"("tags":{"http.path":"/users","error":"timeout"},"unknownField":[1]}])");
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.batches.size(), 1u);
  EXPECT_EQ(result.batches[0].process.serviceName, "api");
  ASSERT_EQ(result.batches[0].spans.size(), 1u);
  const jt::Span& span = result.batches[0].spans[0];
  // The 32 hex digits split in the middle: the first 16 give the high half, 1, and the last 16 the
  // low half. The ids are cast because the model's fields are signed and the literals are not.
  EXPECT_EQ(span.traceIdHigh, 1);
  EXPECT_EQ(static_cast<std::uint64_t>(span.traceIdLow), 0x5e1e00c0db9010dbu);
  EXPECT_EQ(static_cast<std::uint64_t>(span.spanId), 0x4d1e00c0db9010dbu);
  EXPECT_EQ(span.parentSpanId, 3);
  ASSERT_EQ(span.references.size(), 1u);
  EXPECT_EQ(span.references[0].spanId, 3);
  EXPECT_EQ(span.operationName, "get /users");
  EXPECT_EQ(span.startTime, 1700000000000001);
  EXPECT_EQ(span.duration, 250);
  EXPECT_EQ(span.flags, 3);  // sampled and debug
  std::string tags;
  for (const jt::Tag& tag : span.tags) {
    // A tag that is not BOOL is printed from vStr, so "peer.port=8080" also shows that the port
    // became a string tag.
    tags += tag.key + "=" +
            (tag.vType == jt::TagType::BOOL ? (tag.vBool ? "true" : "false") : tag.vStr) + ";";
  }
  // Order matters here: the BOOL error marker comes first, then the kind, the span's own tags as
  // sent, and the remote endpoint's. The sent "error=timeout" stays beside the marker, although
  // both have the same key.
  EXPECT_EQ(tags,
            "error=true;span.kind=server;http.path=/users;error=timeout;peer.service=web;"
            "peer.ipv6=::1;peer.port=8080;");
  ASSERT_EQ(span.logs.size(), 1u);
  EXPECT_EQ(span.logs[0].timestamp, 1700000000000002);
  ASSERT_EQ(span.logs[0].fields.size(), 1u);
  EXPECT_EQ(span.logs[0].fields[0].vStr, "ws");
}

// What marks a span failed for the counts: an "error" tag of any value, or
// an OpenTelemetry exporter's status code ERROR (sent without an "error" tag
// when the status has no message); OK and other tags do not.
TEST(ZipkinDecoderTest, ErrorTagsAndAnErrorStatusCodeMarkASpanFailed) {
  const Otlp::DecodeResult result =
      Zipkin::Decode(Zipkin::Encoding::kJson,

                     R"([{"traceId":"1","id":"1","tags":{"error":""}},)"
                     R"({"traceId":"1","id":"2","tags":{"otel.status_code":"ERROR"}},)"
                     R"({"traceId":"1","id":"3","tags":{"otel.status_code":"OK","errors":"1"}},)"
                     R"({"traceId":"1","id":"4"}])");
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.batches.size(), 1u);
  std::vector<bool> failed;
  for (const jt::Span& span : result.batches[0].spans) {
    // Looks at the first tag alone, so the marker must be BOOL, true and ahead of the tags that
    // were sent. The empty check comes first because the fourth span has no tags to index.
    failed.push_back(!span.tags.empty() && span.tags[0].key == Otlp::kErrorTag &&
                     span.tags[0].vType == jt::TagType::BOOL && span.tags[0].vBool);
  }
  EXPECT_EQ(failed, (std::vector<bool>{true, true, false, false}));
}

// Spans group by local service in the order services appear; a span with
// bad ids is refused alone; null members are absent.
TEST(ZipkinDecoderTest, SpansGroupByServiceAndBadIdsAreRefusedAlone) {
  // Eight spans: 0 and 2 go to "a", and 1, with a null endpoint, to the unknown service. The other
  // five fail on an id of zero, a trace id of zero, 17 digits, a parent that is not hex, and a
  // missing trace id.
  const Otlp::DecodeResult result = Zipkin::Decode(
      Zipkin::Encoding::kJson,

      R"([{"traceId":"1","id":"1","localEndpoint":{"serviceName":"a"}},)"
      R"({"traceId":"1","id":"2","localEndpoint":null,"name":null},)"
      R"({"traceId":"1","id":"3","localEndpoint":{"serviceName":"a"}},)"
      R"({"traceId":"1","id":"0000000000000000"},{"traceId":"00","id":"1"},)"
      R"({"traceId":"1","id":"12345678901234567"},{"traceId":"1","id":"1","parentId":"x"},)"
      R"({"id":"1"}])");
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.batches.size(), 2u);
  EXPECT_EQ(result.batches[0].process.serviceName, "a");
  EXPECT_EQ(result.batches[0].spans.size(), 2u);
  EXPECT_EQ(result.batches[1].process.serviceName, Otlp::kUnknownService);
  EXPECT_EQ(result.spans, 3u);
  EXPECT_EQ(result.rejected, 5u);
  // Spans are numbered from 0 over the whole list, refused ones included, so the first bad one is
  // 3.
  EXPECT_NE(result.rejectMessage.find("Span 3"), std::string::npos) << result.rejectMessage;
}

TEST(ZipkinDecoderTest, BodiesRefusedWholeSayWhy) {
  Otlp::Limits limits;
  limits.maxSpans = 2;
  limits.maxAttributes = 2;
  limits.maxEvents = 1;
  limits.maxString = 8;
  // The bounds are small so that one item more trips each: a third span or tag, a second
  // annotation, a ninth byte. An id of the wrong JSON type refuses the whole body, unlike the
  // badly written id strings above, which cost one span.
  const struct {
    std::string body;
    std::string why;
  } cases[] = {
      {"", "not JSON"},
      {"[1", "not JSON"},
      {"[\"\xff\"]", "not JSON"},  // not UTF-8
      {"{}", "not a list"},
      {"[1]", "Span 0 is not an object"},
      {"[{},{},{}]", "more spans than 2"},
      {R"([{"id":1}])", "Span 0 has a id that is not a string"},
      {R"([{"name":"123456789"}])", "longer than 8"},
      {R"([{},{"kind":"INTERNAL"}])", "Span 1 has an unknown kind"},
      {R"([{"timestamp":-1}])", "microseconds"},
      {R"([{"tags":{"a":"1","b":"2","c":"3"}}])", "more tags than 2"},
      {R"([{"tags":{"a":{}}}])", "not a string"},
      {R"([{"annotations":[{},{}]}])", "more annotations than 1"},
      {R"([{"localEndpoint":{"port":65536}}])", "not a port"},
      {R"([{"debug":"yes"}])", "debug"},
  };
  for (const auto& c : cases) {
    const Otlp::DecodeResult result = Zipkin::Decode(Zipkin::Encoding::kJson, c.body, limits);
    EXPECT_FALSE(result.ok) << c.body;
    EXPECT_NE(result.error.find(c.why), std::string::npos) << c.body << ": " << result.error;
    // A refused body must leave no batch behind, even where an earlier span had already been read.
    EXPECT_TRUE(result.batches.empty()) << c.body;
  }
}

// The same span in protobuf reads as the JSON one; ids of other lengths are
// refused alone, bytes that are not protobuf refuse the body.
TEST(ZipkinDecoderTest, ProtobufReadsAsJson) {
  // The length is given because the id holds a zero byte, where a plain literal would end. Ids are
  // sent highest byte first, in the order of the hex digits in the JSON.
  const std::string id = std::string("\x4d\x1e\x00\xc0\xdb\x90\x10\xdb", 8);
  // The trace id is 16 bytes, high half first: seven zeros and a 1, then the low half. The id is
  // written before the parent id, as protobuf fields may come in any order.
  const std::string span =
      Bytes(1, std::string(7, '\0') + "\x01" + std::string("\x5e\x1e\x00\xc0\xdb\x90\x10\xdb", 8)) +
      Bytes(3, id) + Bytes(2, std::string(7, '\0') + "\x03") + Varint(4, 2) +
      Bytes(5, "get /users") + Fixed64(6, 1700000000000001) + Varint(7, 250) + Varint(12, 1) +
      Bytes(8, Bytes(1, "api") + Bytes(2, std::string("\x0a\x00\x00\x01", 4))) +
      Bytes(9, Bytes(1, "web") + Bytes(3, std::string(15, '\0') + "\x01") + Varint(4, 8080)) +
      Bytes(10, Fixed64(1, 1700000000000002) + Bytes(2, "ws")) +
      Bytes(11, Bytes(1, "http.path") + Bytes(2, "/users")) +
      Bytes(11, Bytes(1, "error") + Bytes(2, "timeout"));
  const std::string json =
      R"([{"traceId":"00000000000000015e1e00c0db9010db","id":"4d1e00c0db9010db",)"
      R"("parentId":"0000000000000003","name":"get /users","kind":"SERVER","timestamp":1700000000000001,)"
      R"("duration":250,"debug":true,"localEndpoint":{"serviceName":"api","ipv4":"10.0.0.1"},)"
      R"("remoteEndpoint":{"serviceName":"web","ipv6":"::1","port":8080},)"
      R"("annotations":[{"timestamp":1700000000000002,"value":"ws"}],)"
      R"("tags":{"http.path":"/users","error":"timeout"}}])";
  const Zipkin::ReadResult fromJson = Zipkin::Read(Zipkin::Encoding::kJson, json);
  // The list is field 1 repeated, once for each span. The second span's trace id is the five bytes
  // of "short", so it is counted as rejected and the first is kept.
  const Zipkin::ReadResult fromProto = Zipkin::Read(
      Zipkin::Encoding::kProtobuf, Bytes(1, span) + Bytes(1, Bytes(1, "short") + Bytes(3, id)));
  ASSERT_TRUE(fromJson.ok) << fromJson.error;
  ASSERT_TRUE(fromProto.ok) << fromProto.error;
  ASSERT_EQ(fromProto.spans.size(), 1u);
  EXPECT_EQ(fromProto.rejected, 1u);
  const Zipkin::Span& a = fromJson.spans[0];
  const Zipkin::Span& b = fromProto.spans[0];
  EXPECT_EQ(a.traceIdHigh, b.traceIdHigh);
  EXPECT_EQ(a.traceIdLow, b.traceIdLow);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.parentId, b.parentId);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.timestamp, b.timestamp);
  EXPECT_EQ(a.duration, b.duration);
  EXPECT_EQ(a.debug, b.debug);
  EXPECT_EQ(a.localEndpoint.serviceName, b.localEndpoint.serviceName);
  EXPECT_EQ(a.localEndpoint.ipv4, b.localEndpoint.ipv4);
  EXPECT_EQ(a.remoteEndpoint.serviceName, b.remoteEndpoint.serviceName);
  EXPECT_EQ(a.remoteEndpoint.ipv6, b.remoteEndpoint.ipv6);
  EXPECT_EQ(a.remoteEndpoint.port, b.remoteEndpoint.port);
  ASSERT_EQ(b.annotations.size(), 1u);
  EXPECT_EQ(b.annotations[0].timestamp, a.annotations[0].timestamp);
  EXPECT_EQ(b.annotations[0].value, "ws");
  EXPECT_EQ(a.tags, b.tags);

  // The first body declares five bytes for field 1 and carries two. The second is framed
  // correctly, but its span name is the byte 0xff, which is not UTF-8.
  for (const std::string& bad : {std::string("\x0a\x05zz"), Bytes(1, Bytes(5, "\xff"))}) {
    const Zipkin::ReadResult refused = Zipkin::Read(Zipkin::Encoding::kProtobuf, bad);
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(refused.error.empty());
  }
}

}  // namespace
}  // namespace ZipkinDecoderCases
