/*
 * Checks the conversion of counters, histograms and Jaeger spans into the values and structures
 * that the stats provider hands out. Counter values and resource ids are combined into a snapshot,
 * while a span is converted together with its tags and logs, both of which go through the same tag
 * rules. Helpers build tags of any type number and read fields back by name; a missing field or a
 * wrong type throws and so fails the test. Text from spans and service names must come out as
 * valid UTF-8.
 */
#include "collector/stats/StatsConv.h"

#include <gtest/gtest.h>

#include <cstring>

#include "collector/runtime/Service.h"
#include "collector/thrift/jaeger_types.h"
#include "sorn/core/data/DataValue.h"
#include "tests/support/LogCapture.h"

namespace {

using Sorn::Data::DoubleValue;
using Sorn::Data::ListValue;
using Sorn::Data::StructValue;

// Reads a list field as doubles. The reference casts throw when the field is no list or an element
// is no double, so whole numbers stored as integers would not pass.
std::vector<double> Doubles(const StructValue& value, const std::string& field) {
  std::vector<double> out;
  const auto& list = dynamic_cast<const ListValue&>(*value.GetFields().at(field));
  EXPECT_EQ(list.GetKind(), ListValue::kUnspecified);
  for (const auto& element : list) {
    out.push_back(dynamic_cast<const DoubleValue&>(*element).GetValue());
  }
  return out;
}

TEST(StatsConv, ValueNamesItsCounterByHandleOrName) {
  // The third member is the optional handle. When it is set, the value carries only the handle;
  // when it is empty, the metric name made from the counter kind takes its place.
  const auto byHandle =
      StatsConv::MakeValue(CounterInstance{CounterKind::Invocations, 0, 7, "svc", ""});
  EXPECT_EQ(byHandle->chandle, 7);
  EXPECT_FALSE(byHandle->metric);

  const auto byName = StatsConv::MakeValue(CounterInstance{CounterKind::Span, -1, {}, "", ""});
  EXPECT_FALSE(byName->chandle);
  EXPECT_EQ(byName->metric, "operation.span.SERVICE.OPERATION");

  for (const auto& value : {byHandle, byName}) {
    EXPECT_FALSE(value->raw);
    EXPECT_FALSE(value->value);
    EXPECT_FALSE(value->opaque);
  }
}

TEST(StatsConv, HistogramBinsAndCountsInDurationOrder) {
  // Written out of order on purpose: the map sorts by key, giving -2000, 1500, 20000, and the
  // counts must follow their keys as 2, 3, 1.
  const std::map<std::int64_t, std::uint64_t> histogram{{20000, 1}, {1500, 3}, {-2000, 2}};
  const auto value = StatsConv::MakeHistogramValue(histogram, Sorn::Data::ValueFactory(nullptr));
  const auto& structure = dynamic_cast<const StructValue&>(*value);
  EXPECT_EQ(structure.GetName(), "com.morvex.stats.provider.values.simple_histogram");
  EXPECT_EQ(structure.GetFields().size(), 2u);
  EXPECT_EQ(Doubles(structure, "bins"), (std::vector<double>{-2000, 1500, 20000}));
  EXPECT_EQ(Doubles(structure, "values"), (std::vector<double>{2, 3, 1}));
  EXPECT_EQ(histogram.size(), 3u);

  // With no durations both fields must still exist, as empty lists; Doubles would throw on a
  // missing one.
  const auto emptyValue = StatsConv::MakeHistogramValue({}, Sorn::Data::ValueFactory(nullptr));
  const auto& empty = dynamic_cast<const StructValue&>(*emptyValue);
  EXPECT_TRUE(Doubles(empty, "bins").empty());
  EXPECT_TRUE(Doubles(empty, "values").empty());
}

TEST(StatsConv, SnapshotListsOperationIdBeforeServiceId) {
  const ResourceIdRegistry::Entry entry{MakeServiceResourceId("svc"),
                                        MakeOperationResourceId("op")};
  auto first = StatsConv::MakeValue(CounterInstance{CounterKind::Errors, 1, 1, "", ""});
  auto second = StatsConv::MakeValue(CounterInstance{CounterKind::Errors, 1, 2, "", ""});
  const auto snapshot = StatsConv::MakeSnapshot({first, second}, entry);

  ASSERT_TRUE(snapshot->resource_ids);
  ASSERT_EQ(snapshot->resource_ids->size(), 2u);
  // These are pointer comparisons: valid ids are shared with the registry entry, not copied.
  EXPECT_EQ(snapshot->resource_ids->front(), entry.operation);
  EXPECT_EQ(snapshot->resource_ids->back(), entry.service);
  EXPECT_EQ(snapshot->values,
            (std::list<std::shared_ptr<const Com::Morvex::Stats::Provider::Value>>{first, second}));
}

namespace jt = jaegertracing::thrift;

// The result refers into the structure, so the value passed in must outlive it.
const Sorn::Data::DataValuePtr& Field(const Sorn::Data::DataValuePtr& value, const char* name) {
  return dynamic_cast<const StructValue&>(*value).GetFields().at(name);
}
std::int64_t Long(const Sorn::Data::DataValuePtr& value) {
  return dynamic_cast<const Sorn::Data::IntegerValue&>(*value).GetValue();
}

// Fills a tag in place: a type outside the enumeration, as a datagram may
// carry it, must not be copied as an enumeration value.
void FillTag(jt::Tag& tag, const std::string& key, std::int32_t type) {
  tag.key = key;
  std::memcpy(&tag.vType, &type, sizeof type);
  // Every value member is set, whatever the type, so a conversion that looks at the wrong member
  // gives a different text instead of an empty one.
  tag.__set_vStr("text");
  tag.__set_vDouble(0.5);
  tag.__set_vBool(true);
  tag.__set_vLong(-3);
  tag.__set_vBinary(std::string("\0\x01\xff", 3));
}

std::vector<jt::Tag> TagsOf(const std::vector<std::pair<std::string, std::int32_t>>& rows) {
  // All tags are created first and then filled where they stand, so no tag is copied once it holds
  // a type outside the enumeration.
  std::vector<jt::Tag> tags(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) FillTag(tags[i], rows[i].first, rows[i].second);
  return tags;
}

TEST(StatsConv, TagsByTypeAndUnknownTypesLeftOutWithAWarning) {
  InitProcessObjects();
  struct Row {
    int type;
    std::string value;  // the value's debug text
    std::string valueType;
  };
  // Row 4 stands for the bytes 00 01 ff: their 24 bits split into the six-bit groups 0, 0, 7 and
  // 63, which base64 writes as "AAH/" without padding.
  const std::vector<Row> rows{
      {0, Sorn::Data::StringValue::Create("text")->ToString(), "STRING"},
      {1, Sorn::Data::DoubleValue::Create(0.5)->ToString(), "DOUBLE"},
      {2, Sorn::Data::BooleanValue::Create(true)->ToString(), "BOOLEAN"},
      {3, Sorn::Data::IntegerValue::Create(-3)->ToString(), "LONG"},
      // Bytes are no text: base64 keeps them whole and the JSON valid.
      {4, Sorn::Data::StringValue::Create("AAH/")->ToString(), "BINARY"},
  };
  for (const auto& row : rows) {
    jt::Tag in;
    FillTag(in, "k", row.type);
    const auto tag = StatsConv::MakeTagValue(in);
    ASSERT_TRUE(tag) << row.type;
    EXPECT_EQ(dynamic_cast<const StructValue&>(*tag).GetName(),
              "com.morvex.stats.provider.values.trace_tag");
    EXPECT_EQ(Field(tag, "value")->ToString(), row.value);
    EXPECT_EQ(Field(tag, "value_type")->ToString(),
              Sorn::Data::StringValue::Create(row.valueType)->ToString());
  }

  LogCapture capture;
  jt::Span span;
  // Types 9 and -1 lie on either side of the known range 0 to 4. Both tags are dropped with one
  // warning each, and "a" and "b" remain.
  span.tags = TagsOf({{"a", 0}, {"b", 2}, {"c", 9}, {"d", -1}});
  const auto value = StatsConv::MakeSpanValue(span);
  EXPECT_EQ(dynamic_cast<const ListValue&>(*Field(value, "tags")).size(), 2u);
  const auto lines = capture.Lines("Default");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.front().message, "Unknown jaegertracing::thrift::TagType.");
  EXPECT_EQ(lines.front().severity, kWarning);
}

TEST(StatsConv, SpanAndLogTimesInMillisecondsTruncatedTowardZero) {
  InitProcessObjects();  // the unknown log field's warning
  jt::Span span;
  span.traceIdLow = 42;
  // The high half of the trace id is set to show that it is not carried: trace_id below is the low
  // half alone.
  span.traceIdHigh = 0x0123456789abcdefLL;
  span.spanId = 7;
  span.parentSpanId = -5;
  span.operationName = "not carried";
  // Jaeger gives microseconds. Division by 1000 drops the last 456 here and turns a duration of
  // 999 into 0.
  span.startTime = 1600000000123456LL;
  span.duration = 999;
  span.logs.resize(1);
  // Tells truncation from rounding down: -1999 must become -1, where a floor would give -2.
  span.logs.front().timestamp = -1999;
  span.logs.front().fields = TagsOf({{"event", 0}, {"x", 5}});
  const auto value = StatsConv::MakeSpanValue(span);
  const auto& fields = dynamic_cast<const StructValue&>(*value).GetFields();
  EXPECT_EQ(dynamic_cast<const StructValue&>(*value).GetName(),
            "com.morvex.stats.provider.values.trace_span");
  // The count rules out extra fields, such as one for the operation name.
  EXPECT_EQ(fields.size(), 7u);
  EXPECT_EQ(Long(Field(value, "trace_id")), 42);
  EXPECT_EQ(Long(Field(value, "span_id")), 7);
  EXPECT_EQ(Long(Field(value, "parent_span_id")), -5);
  EXPECT_EQ(Long(Field(value, "start_time")), 1600000000123LL);
  EXPECT_EQ(Long(Field(value, "duration")), 0);
  EXPECT_TRUE(dynamic_cast<const ListValue&>(*Field(value, "tags")).empty());
  const auto& logs = dynamic_cast<const ListValue&>(*Field(value, "logs"));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(Long(Field(logs.front(), "timestamp")), -1);
  EXPECT_EQ(dynamic_cast<const ListValue&>(*Field(logs.front(), "fields")).size(), 1u);
}

// Names and tag texts come from any local process; what the API writes must
// be valid UTF-8, each invalid sequence one U+FFFD.
TEST(StatsConv, TextsFromSpansBecomeValidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  // A sequence cut short counts as one error, so E2 82 gives a single U+FFFD. In the overlong,
  // surrogate and too large forms no byte can start or continue a valid sequence, so each byte
  // gives its own. An embedded NUL is valid and stays.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                        // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"x\xE2\x82", "x" + fffd},                        // truncated at the end
      {"\xE2\x82y", fffd + "y"},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(StatsConv::ToValidUtf8(in), out);
    // Only text that needs no repair may count as valid, so the check and the conversion must
    // agree on every row.
    EXPECT_EQ(StatsConv::IsValidUtf8(in), in == out);
  }

  jt::Tag tag;
  FillTag(tag, "k\xFF", 0);
  tag.__set_vStr("v\xC3");
  const auto value = StatsConv::MakeTagValue(tag);
  EXPECT_EQ(Field(value, "key")->ToString(),
            Sorn::Data::StringValue::Create("k" + fffd)->ToString());
  EXPECT_EQ(Field(value, "value")->ToString(),
            Sorn::Data::StringValue::Create("v" + fffd)->ToString());

  // 0x80 is a continuation byte with nothing before it. Only the service id needs repair.
  const ResourceIdRegistry::Entry entry{MakeServiceResourceId("s\x80"),
                                        MakeOperationResourceId("op")};
  const auto snapshot = StatsConv::MakeSnapshot({}, entry);
  EXPECT_EQ(snapshot->resource_ids->back()->id_value, "s" + fffd);
  EXPECT_EQ(snapshot->resource_ids->back()->key, "service");
  // The valid operation id is still the entry's own object, although its neighbour had to be
  // replaced.
  EXPECT_EQ(snapshot->resource_ids->front(), entry.operation);
}

}  // namespace
