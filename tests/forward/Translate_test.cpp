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
#include "tests/support/JaegerOtlpTable.h"

namespace {

namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;
using Scap::Format;

v1::ExportTraceServiceRequest Parse(const std::string& bytes) {
  v1::ExportTraceServiceRequest request;
  EXPECT_TRUE(request.ParseFromString(bytes));
  return request;
}

class JaegerTranslation : public ::testing::TestWithParam<Format> {};

TEST_P(JaegerTranslation, EveryFieldAsTheTranslatorsMapIt) {
  const auto cases = JaegerOtlpTable::Cases();
  const auto batch = JaegerOtlpTable::BatchOf(cases);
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
  ASSERT_EQ(request.resource_spans(0).scope_spans_size(), 1);
  JaegerOtlpTable::Expect(request.resource_spans(0), cases);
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
          if (decoded.ok) {
            EXPECT_EQ(added.refused, decoded.rejected);
          }
        }
      }
    }
  }
}

}  // namespace
