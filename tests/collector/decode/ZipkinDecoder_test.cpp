#include "collector/decode/ZipkinDecoder.h"

#include <gtest/gtest.h>

#include <string>

namespace ZipkinDecoderCases {
namespace {

namespace jt = jaegertracing::thrift;

// Every field a Zipkin span carries, read into the Jaeger model the
// statistics count.
TEST(ZipkinDecoderTest, EveryFieldIsMapped) {
  const Otlp::DecodeResult result = Zipkin::DecodeJson(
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
    tags += tag.key + "=" +
            (tag.vType == jt::TagType::BOOL ? (tag.vBool ? "true" : "false") : tag.vStr) + ";";
  }
  EXPECT_EQ(tags,
            "error=true;span.kind=server;http.path=/users;error=timeout;peer.service=web;"
            "peer.ipv6=::1;peer.port=8080;");
  ASSERT_EQ(span.logs.size(), 1u);
  EXPECT_EQ(span.logs[0].timestamp, 1700000000000002);
  ASSERT_EQ(span.logs[0].fields.size(), 1u);
  EXPECT_EQ(span.logs[0].fields[0].vStr, "ws");
}

// Spans group by local service in the order services appear; a span with
// bad ids is refused alone; null members are absent.
TEST(ZipkinDecoderTest, SpansGroupByServiceAndBadIdsAreRefusedAlone) {
  const Otlp::DecodeResult result = Zipkin::DecodeJson(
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
  EXPECT_NE(result.rejectMessage.find("Span 3"), std::string::npos) << result.rejectMessage;
}

TEST(ZipkinDecoderTest, BodiesRefusedWholeSayWhy) {
  Otlp::Limits limits;
  limits.maxSpans = 2;
  limits.maxAttributes = 2;
  limits.maxEvents = 1;
  limits.maxString = 8;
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
    const Otlp::DecodeResult result = Zipkin::DecodeJson(c.body, limits);
    EXPECT_FALSE(result.ok) << c.body;
    EXPECT_NE(result.error.find(c.why), std::string::npos) << c.body << ": " << result.error;
    EXPECT_TRUE(result.batches.empty()) << c.body;
  }
}

}  // namespace
}  // namespace ZipkinDecoderCases
