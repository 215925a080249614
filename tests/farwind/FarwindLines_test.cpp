/*
 * Pins the exact bytes of the lines written for counters, exemplars, histograms, heart-beats,
 * spans and span logs. Small builders make typed tags and a fixed span, a writer fills a string
 * from them and a line context, and the result is compared with a literal. Two escaping rules run
 * through the cases: quoted text in metric and span lines, and JSON in span logs, which is also
 * read back by Python. The context is escaped when it is made, while service names reach the
 * counter and heart-beat writers already escaped.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collector/runtime/Service.h"
#include "collector/thrift/jaeger_types.h"
#include "farwind/FarwindLines.h"

namespace {

namespace jt = jaegertracing::thrift;
using namespace std::string_literals;

// Tags of the wrong type are logged on the default channel.
const bool kLogging = (InitProcessObjects(), true);

// Sets only key and type. The helpers below add the value through the generated __set_ methods,
// which also mark the optional field as present.
jt::Tag Tag(const std::string& key, jt::TagType::type type) {
  jt::Tag tag;
  tag.key = key;
  tag.vType = type;
  return tag;
}
jt::Tag Str(const std::string& key, const std::string& value) {
  auto tag = Tag(key, jt::TagType::STRING);
  tag.__set_vStr(value);
  return tag;
}
jt::Tag Dbl(const std::string& key, double value) {
  auto tag = Tag(key, jt::TagType::DOUBLE);
  tag.__set_vDouble(value);
  return tag;
}
jt::Tag Bool(const std::string& key, bool value) {
  auto tag = Tag(key, jt::TagType::BOOL);
  tag.__set_vBool(value);
  return tag;
}
jt::Tag Long(const std::string& key, std::int64_t value) {
  auto tag = Tag(key, jt::TagType::LONG);
  tag.__set_vLong(value);
  return tag;
}
jt::Tag Bin(const std::string& key, const std::string& value) {
  auto tag = Tag(key, jt::TagType::BINARY);
  tag.__set_vBinary(value);
  return tag;
}

// Times are in microseconds. Span lines show them divided by 1000, so 1500 and 999 end a line as
// "1 0", while the exemplar line carries both undivided.
jt::Span MakeSpan(const std::string& operation = "GET /cart") {
  jt::Span span;
  span.traceIdLow = 1;
  span.traceIdHigh = 99;  // never written
  span.spanId = 2;
  span.parentSpanId = 0;
  span.operationName = operation;
  span.startTime = 1500;
  span.duration = 999;
  return span;
}

// The arguments are source, application, cluster and shard, in that order.
const FarwindLineContext kPlain = MakeLineContext("h1", "app", "none", "none");
// An id is written as its eight bytes, lowest first, and then the same eight again: 1 gives 01 and
// seven zero bytes, twice. The high half of the trace id, 99, would show up here if it were used.
const std::string kTrace1 = "01000000-0000-0000-0100-000000000000";
const std::string kSpan2 = "02000000-0000-0000-0200-000000000000";

// The hostile bytes a span may carry.
const std::string kHostile = "q\"b\\s\nl\rc\tt\xff\xfe"s;
// Quotes and backslashes gain a backslash and a newline becomes a space. Carriage return, tab and
// bytes that aren't UTF-8 pass unchanged.
const std::string kHostileEscaped = "q\\\"b\\\\s l\rc\tt\xff\xfe"s;

TEST(FarwindLines, DerivedCounterLines) {
  struct Case {
    FarwindLineContext context;
    std::string service, operation, suffix;
    std::int64_t value;
    std::string expected;
  };
  // Values are written with their sign, and zero is written too. In the last case the empty
  // operation leaves two dots in a row in the metric name, and the service, escaped beforehand,
  // comes out as it went in; escaping it again would double its backslash.
  const std::vector<Case> cases = {
      {kPlain, "svc", "op", "invocation.count", 42,
       "\"tracing.derived.app.svc.op.invocation.count\" 42 1700000000 source=\"h1\" "
       "\"application\"=\"app\" \"service\"=\"svc\" \"operationName\"=\"op\" \"cluster\"=\"none\" "
       "\"shard\"=\"none\"\n"},
      {kPlain, "svc", "op", "error.count", -7,
       "\"tracing.derived.app.svc.op.error.count\" -7 1700000000 source=\"h1\" "
       "\"application\"=\"app\" \"service\"=\"svc\" \"operationName\"=\"op\" \"cluster\"=\"none\" "
       "\"shard\"=\"none\"\n"},
      // The context is escaped once when it is made; names by the caller.
      {MakeLineContext("s\"1", "a\\b", "c\nd", "e"), "s\\\"v", "", "total_time.millis.count", 0,
       "\"tracing.derived.a\\\\b.s\\\"v..total_time.millis.count\" 0 1700000000 source=\"s\\\"1\" "
       "\"application\"=\"a\\\\b\" \"service\"=\"s\\\"v\" \"operationName\"=\"\" "
       "\"cluster\"=\"c d\" \"shard\"=\"e\"\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    WriteDerivedMetricLine(out, c.context, c.service, c.operation, c.value, c.suffix, "1700000000");
    EXPECT_EQ(out, c.expected);
  }
}

TEST(FarwindLines, DurationExemplarLine) {
  auto span = MakeSpan("op\"1\n");
  // None of these but vm.id yields a value: error.type isn't a string and vm.host.id is empty, so
  // their labels read "none", as do those of the tags that are absent. Unlike the counter writer,
  // this one takes the raw span and escapes the operation itself.
  span.tags = {Long("error.type", 3), Str("vm.id", kHostile), Str("vm.host.id", "")};
  std::string out;
  WriteDurationExemplarLine(out, kPlain, "svc", span);
  EXPECT_EQ(out,
            "\"tracing.derived.app.svc.op\\\"1 .duration.ex\" 999 1500 source=\"h1\" "
            "\"application\"=\"app\" \"service\"=\"svc\" \"operationName\"=\"op\\\"1 \" "
            "\"cluster\"=\"none\" \"shard\"=\"none\" \"error\"=\"none\" "
            "\"vm.cluster.id\"=\"none\" \"vm.datacenter.id\"=\"none\" \"vm.host.id\"=\"none\" "
            "\"vm.id\"=\"" +
                kHostileEscaped + "\"\n");
}

TEST(FarwindLines, HistogramLines) {
  std::string out;
  // Each pair is bucket and count, but the line puts the count first: {1000, 3} becomes "#3 1000".
  WriteHistogramLine(out, kPlain, 1700000060, "svc", "op", {{1000, 3}, {25000, 1}});
  EXPECT_EQ(out,
            "!M 1700000060 #3 1000 #1 25000 \"tracing.derived.app.svc.op.duration.micros\" "
            "source=\"h1\" \"application\"=\"app\" \"service\"=\"svc\" \"operationName\"=\"op\" "
            "\"cluster\"=\"none\" \"shard\"=\"none\"\n");
}

TEST(FarwindLines, HistogramBuckets) {
  // A duration is rounded down to a multiple of 1000, with 1000 as the lowest bucket: 2999 gives
  // 2000, while 999, zero and negative values give 1000. The two extremes guard the arithmetic, as
  // INT64_MIN can't be negated without overflow.
  const std::vector<std::pair<std::int64_t, std::uint64_t>> cases = {
      {0, 1000},
      {1, 1000},
      {999, 1000},
      {1000, 1000},
      {1999, 1000},
      {2000, 2000},
      {2999, 2000},
      {-500, 1000},
      {-5000, 1000},
      {INT64_MIN, 1000},
      {INT64_MAX, 9223372036854775000ULL}};
  for (const auto& [duration, bucket] : cases) {
    EXPECT_EQ(HistogramBucket(duration), bucket) << duration;
  }
}

TEST(FarwindLines, HeartbeatLines) {
  std::string out;
  // One call writes two lines that differ only in the component. The service is passed in escaped
  // form and must not be escaped a second time.
  WriteHeartbeatLines(out, kPlain, 1700000300, "s\\\"v");
  EXPECT_EQ(out,
            "\"~component.heartbeat\" 1.0 1700000300 source=\"h1\" \"application\"=\"app\" "
            "\"component\"=\"opentracing\" \"service\"=\"s\\\"v\" \"cluster\"=\"none\" "
            "\"shard\"=\"none\"\n"
            "\"~component.heartbeat\" 1.0 1700000300 source=\"h1\" \"application\"=\"app\" "
            "\"component\"=\"farwind-generated\" \"service\"=\"s\\\"v\" \"cluster\"=\"none\" "
            "\"shard\"=\"none\"\n");
}

TEST(FarwindLines, SpanLines) {
  // Everything between the name and the tags for a span without a parent. The parent case spells
  // out its own line because "parent=" goes in the middle of this text, before the application.
  const std::string head =
      " source=\"h1\" traceId=" + kTrace1 + " spanId=" + kSpan2 +
      " \"application\"=\"app\" \"service\"=\"svc\" \"cluster\"=\"none\" \"shard\"=\"none\"";
  struct Case {
    std::string name;
    jt::Span span;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", MakeSpan(), "\"GET /cart\"" + head + " 1 0\n"});
  {
    auto span = MakeSpan();
    span.parentSpanId = 2;
    // Division truncates towards zero, so -1500 becomes -1 rather than -2, and a duration of
    // 123456 becomes 123.
    span.startTime = -1500;
    span.duration = 123456;
    cases.push_back({"parent", span,
                     "\"GET /cart\" source=\"h1\" traceId=" + kTrace1 + " spanId=" + kSpan2 +
                         " parent=" + kSpan2 +
                         " \"application\"=\"app\" \"service\"=\"svc\" \"cluster\"=\"none\" "
                         "\"shard\"=\"none\" -1 123\n"});
  }
  {
    // Empty string and binary values drop the whole tag, so "empty" and "nobytes" are absent from
    // the expected line. Doubles have six decimals and no exponent, which makes 1e20 come out with
    // all 21 digits before the point.
    auto span = MakeSpan();
    span.tags = {Str("s", "v"),    Str("empty", ""),      Dbl("d", 0.25),
                 Dbl("big", 1e20), Bool("t", true),       Bool("f", false),
                 Long("l", -42),   Bin("b", "\x01\x02"s), Bin("nobytes", "")};
    cases.push_back({"every type", span,
                     "\"GET /cart\"" + head +
                         " \"s\"=\"v\" \"d\"=\"0.250000\" \"big\"=\"100000000000000000000.000000\" "
                         "\"t\"=\"true\" \"f\"=\"false\" \"l\"=\"-42\" \"b\"=\"\x01\x02\" 1 0\n"});
  }
  {
    // Nothing a span carries can end the line, close a quote or add a tag.
    auto span = MakeSpan(kHostile);
    // The s suffix keeps the literal's full length; without it the binary value would end at its
    // leading zero byte. Keys are escaped by the same rule as values, for each tag type used here.
    span.tags = {Str(kHostile, kHostile), Bin("bin", "\0\"\n\\\xff"s), Bool(kHostile, true),
                 Long("k\n", 1), Dbl("k\"", 1.5)};
    cases.push_back({"hostile", span,
                     "\"" + kHostileEscaped + "\"" + head + " \"" + kHostileEscaped + "\"=\"" +
                         kHostileEscaped + "\" \"bin\"=\"\0\\\" \\\\\xff\" \""s + kHostileEscaped +
                         "\"=\"true\" \"k \"=\"1\" \"k\\\"\"=\"1.500000\" 1 0\n"s});
  }
  for (const auto& c : cases) {
    std::string out;
    WriteSpanLine(out, kPlain, "svc", c.span);
    EXPECT_EQ(out, c.expected) << c.name;
    // The first newline must also be the last byte, as a newline inside the text would split the
    // record in two.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.name;
  }
}

TEST(FarwindLines, TagOfUnknownTypeIsLeftOut) {
  auto span = MakeSpan();
  span.tags.push_back(Str("odd", "x"));
  // A type outside the enumeration, as a datagram may carry it (set in
  // place: the generated code may not even copy such a tag).
  const std::int32_t unknownType = 9;
  // Writes the raw bytes because 9 is beyond the range the enumeration can represent, where a cast
  // would be undefined. The tag is already in the vector, so no copy is made of it afterwards.
  std::memcpy(&span.tags.back().vType, &unknownType, sizeof unknownType);
  std::string out;
  WriteSpanLine(out, kPlain, "svc", span);
  EXPECT_EQ(out.find("odd"), std::string::npos) << out;
}

// Runs Python's json over every line of the file; each must be an object.
bool PythonAcceptsJsonLines(const std::string& path, const std::string& expectedPath) {
  // Splitting at newlines leaves an empty last piece, which is cut off; a final line without its
  // newline would be cut off too and fail the comparison. Invalid UTF-8 or JSON raises an
  // exception, which also ends Python with a non-zero status.
  const std::string script =
      "import json,sys\n"
      "lines=open(sys.argv[1],'rb').read().split(b'\\n')[:-1]\n"
      "want=json.load(open(sys.argv[2]))\n"
      "got=[json.loads(l.decode('utf-8')) for l in lines]\n"
      "sys.exit(0 if got==want else 1)\n";
  const std::string scriptPath = path + ".py";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before Python starts.
  std::ofstream(scriptPath) << script;
  const std::string command = "/usr/bin/python3 " + scriptPath + " " + path + " " + expectedPath;
  return std::system(command.c_str()) == 0;
}

TEST(FarwindLines, SpanLogLinesAreJson) {
  auto span = MakeSpan();
  jt::Log empty;
  empty.timestamp = 5;
  jt::Log full;
  full.timestamp = -6;
  full.fields = {Str("event", "retry"),
                 Str(kHostile, kHostile),
                 Str("ctl", "\x01\x1f\x7f"s),
                 Str("utf8", "gr\xc3\xbc\xc3\x9f"),
                 Bin("bin", "\0\xff"s),
                 Long("n", 7),
                 Bool("b", false),
                 Dbl("d", 2.5)};
  // Assigned directly, which leaves the presence flag of the optional field unset: the writer has
  // to go by the list itself.
  span.logs = {empty, full};
  std::string out;
  WriteSpanLine(out, kPlain, "svc", span);
  // A span with logs gets the extra "_spanLogs" tag after its other tags, and its logs follow as
  // one JSON object on the next line.
  const std::string spanLine = "\"GET /cart\" source=\"h1\" traceId=" + kTrace1 +
                               " spanId=" + kSpan2 +
                               " \"application\"=\"app\" \"service\"=\"svc\" \"cluster\"=\"none\" "
                               "\"shard\"=\"none\" \"_spanLogs\"=\"true\" 1 0\n";
  // Stops the test on a mismatch, as substr below throws when the output is shorter than the span
  // line.
  ASSERT_EQ(out.substr(0, spanLine.size()), spanLine);
  const std::string logLine = out.substr(spanLine.size());
  EXPECT_EQ(
      logLine,
      "{\"spanId\":\"" + kSpan2 + "\",\"traceId\":\"" + kTrace1 +
          "\",\"logs\":[{\"timestamp\":5,\"fields\":{}},{\"timestamp\":-6,\"fields\":{"
          "\"event\":\"retry\","
          "\"q\\\"b\\\\s\\nl\\rc\\tt\xef\xbf\xbd\xef\xbf\xbd\":"
          "\"q\\\"b\\\\s\\nl\\rc\\tt\xef\xbf\xbd\xef\xbf\xbd\","
          "\"ctl\":\"\\u0001\\u001f\x7f\",\"utf8\":\"gr\xc3\xbc\xc3\x9f\","
          "\"bin\":\"\\u0000\xef\xbf\xbd\",\"n\":\"7\",\"b\":\"false\",\"d\":\"2.500000\"}}]}\n");

  // Python reads the same: the hostile field survives with replacements.
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/span_logs.jsonl";
  const std::string expectedPath = dir + "/span_logs_expected.json";
  std::ofstream(path, std::ios::binary) << logLine;
  std::ofstream(expectedPath)
      << "[{\"spanId\":\"" << kSpan2 << "\",\"traceId\":\"" << kTrace1
      << "\",\"logs\":[{\"timestamp\":5,\"fields\":{}},{\"timestamp\":-6,\"fields\":{"
         "\"event\":\"retry\",\"q\\\"b\\\\s\\nl\\rc\\tt\\ufffd\\ufffd\":"
         "\"q\\\"b\\\\s\\nl\\rc\\tt\\ufffd\\ufffd\",\"ctl\":\"\\u0001\\u001f\\u007f\","
         "\"utf8\":\"gr\\u00fc\\u00df\",\"bin\":\"\\u0000\\ufffd\",\"n\":\"7\",\"b\":\"false\","
         "\"d\":\"2.500000\"}}]}]";
  EXPECT_TRUE(PythonAcceptsJsonLines(path, expectedPath));
}

TEST(FarwindLines, StringTagOrNone) {
  auto span = MakeSpan();
  span.tags = {Bool("a", true), Str("a", "x"), Str("e", "")};
  // The boolean "a" comes first but is passed over, and the search goes on to the string with the
  // same key.
  EXPECT_EQ(GetStringTagOrNone(span, "a"), "x");
  EXPECT_EQ(GetStringTagOrNone(span, "e"), "none");
  EXPECT_EQ(GetStringTagOrNone(span, "missing"), "none");
}

}  // namespace
