/*
 * Checks the translation of captured trace records into the bytes of one OTLP protobuf request.
 * Most tests build a record with the support helpers or by hand, pass it to Forward::AppendRecord,
 * then parse the appended bytes back and compare spans, ids, drop counts and refusals with what
 * was put in. Forward::CountSpans is held against the sum of sent and refused spans, and
 * Otlp::Decode serves as the second opinion on bounds and element counts. AppendRecord adds to the
 * end of its output string, so a test that reuses one string clears it wherever a record must be
 * seen alone. The Zipkin cases at the end compare spans rendered as text.
 */
#include "forward/Translate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "collector/decode/FormatDecoding.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/otlp/trace.pb.h"
#include "collector/thrift/jaeger_types.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/JaegerOtlpTable.h"
#include "tests/support/OtlpOffenders.h"

namespace {

namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;
using AgentDatagram::StringTag;
using Scap::Format;

// A failed parse is reported but does not stop the test, and the caller then gets whatever was
// read so far. Empty bytes parse as a request with no resources, so callers check sizes with
// ASSERT before they index into the result.
v1::ExportTraceServiceRequest Parse(const std::string& bytes) {
  v1::ExportTraceServiceRequest request;
  EXPECT_TRUE(request.ParseFromString(bytes));
  return request;
}

// What the daemon's own OTLP doors make of a request: taken whole, within
// their bounds (Otlp::Limits).
void ExpectTheDoorsTakeIt(const std::string& bytes) {
  // The default limits apply here, even when the caller translated under lower ones: output cut to
  // a lower bound must still fit the larger. Both checks are needed, because a decode can succeed
  // as a whole while it rejects single spans.
  const auto decoded = Otlp::Decode(Otlp::Encoding::kProtobuf, bytes);
  EXPECT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.rejected, 0u) << decoded.rejectMessage;
}

std::string Repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Three bytes long, which the length sums below rest on: a single invalid byte grows to three when
// repaired, so 21,845 of them fill 65,535 bytes, one short of the 65,536 bound.
const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

// A datagram's bytes with `from` (found exactly once) replaced: what no
// generated writer writes, such as an enumeration past its values.
std::string Patched(std::string bytes, std::string_view from, std::string_view to) {
  // The second search starts just past the first hit, so a pattern that occurs twice fails the
  // test instead of leaving one place unpatched. The replacement may differ in length from the
  // original: Thrift structs end in a stop byte and carry no byte length that would have to be
  // corrected.
  const auto at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(bytes.find(from, at + 1), std::string::npos);
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// A batch as each Jaeger format carries it: an agent's datagram in either
// protocol, or a collector's HTTP body.
std::string JaegerRecord(Format format, const jt::Batch& batch) {
  // Formats other than the two agent ones get the bare batch body, with no message envelope around
  // it; the parameterized tests reach this branch with kJaegerBatchBinary.
  switch (format) {
    case Format::kJaegerAgent:
      return AgentDatagram::EmitBatch(batch);
    case Format::kJaegerAgentBinary:
      return AgentDatagram::EmitBatchBinary(batch);
    default:
      return AgentDatagram::BatchBody(batch);
  }
}

// Holds no state of its own. The parameter is the format under test, which picks both the writer
// in JaegerRecord and the reader in AppendRecord, so the two cannot fall out of step.
class JaegerTranslation : public ::testing::TestWithParam<Format> {};

// The same spans by every Jaeger way in make the same request, byte for byte.
TEST_P(JaegerTranslation, EveryFieldAsTheTranslatorsMapIt) {
  // The table supplies both the input spans and the expected output. The field checks run against
  // the format under test, while the compact datagram is translated separately as the common
  // yardstick: if all three instances equal it, they equal one another. In the compact instance
  // that last comparison merely shows that two runs give the same bytes.
  const auto cases = JaegerOtlpTable::Cases();
  const auto batch = JaegerOtlpTable::BatchOf(cases);
  const std::string datagram = JaegerRecord(GetParam(), batch);
  std::string compact;
  Forward::AppendRecord(Format::kJaegerAgent, AgentDatagram::EmitBatch(batch), compact);
  std::string bytes;
  const auto added = Forward::AppendRecord(GetParam(), datagram, bytes);
  EXPECT_EQ(added.spans, cases.size());
  EXPECT_EQ(added.refused, 0u);
  EXPECT_EQ(Forward::CountSpans(GetParam(), datagram), cases.size());
  const auto request = Parse(bytes);
  ASSERT_EQ(request.resource_spans_size(), 1);
  ASSERT_EQ(request.resource_spans(0).scope_spans_size(), 1);
  JaegerOtlpTable::Expect(request.resource_spans(0), cases);
  EXPECT_EQ(bytes, compact);
}

INSTANTIATE_TEST_SUITE_P(Protocols, JaegerTranslation,
                         ::testing::Values(Format::kJaegerAgent, Format::kJaegerAgentBinary,
                                           Format::kJaegerBatchBinary),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be distinct, so a format added to the list
                           // above needs its own branch here, or it would share the name HttpBody.
                           return info.param == Format::kJaegerAgent         ? "Compact"
                                  : info.param == Format::kJaegerAgentBinary ? "Binary"
                                                                             : "HttpBody";
                         });

// One span past each of the doors' bounds, beside one within them: the
// first elements kept (as the SDKs' span limits keep them), the rest counted
// in the dropped_*_count beside them, strings cut on a character's edge
// after their repair, and the request taken whole by the daemon's own OTLP
// decoder, whose bounds these are. (A datagram holds at most 64 KiB, so a
// string reaches the bound only by its repair, which triples each invalid
// byte, or under a lower bound.)
TEST(Translate, ASpanPastTheLimitsIsCutAndCounted) {
  // Numbers the tags k0, k1 and so on, so the surviving keys show which elements were kept and in
  // what order, not just how many.
  const auto tags = [](int count) {
    std::vector<jt::Tag> list;
    for (int i = 0; i < count; ++i)
      list.push_back(JaegerOtlpTable::Long("k" + std::to_string(i), i));
    return list;
  };
  const auto keys = [](const auto& attributes) {
    std::vector<std::string> out;
    for (const auto& pair : attributes) out.push_back(pair.key());
    return out;
  };
  // Names the run of keys that should survive: firstKeys(0, 1024) gives k0 to k1023.
  const auto firstKeys = [](int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back("k" + std::to_string(i));
    return out;
  };
  // Long enough to pass the string bound after repair (30,000 x 3 = 90,000 bytes), yet short
  // enough that two copies, one in a tag and one in the operation name, take 60,000 bytes and
  // still fit one datagram.
  const std::string invalid(30000, '\xff');
  // One row of the table: make alters the batch or its second span before it is written, and check
  // looks at what came out. The numbers after them are the expected drop counts in the order of
  // the fields, so a row ending in 0, 976 expects none dropped from the resource and 976 from the
  // span's attributes. Counts left out are expected to be zero, and limits left out are the
  // defaults.
  struct Case {
    const char* name;
    std::function<void(jt::Batch&, jt::Span&)> make;
    std::function<void(const v1::ResourceSpans&, const v1::Span&)> check;
    std::uint32_t resource = 0, attributes = 0, events = 0, links = 0, eventAttributes = 0;
    Otlp::Limits limits = {};
  };
  const Case cases[] = {
      {"2,000 tags", [&](jt::Batch&, jt::Span& span) { span.__set_tags(tags(2000)); },
       [&](const v1::ResourceSpans&, const v1::Span& span) {
         // 1,024 of the 2,000 are kept, which leaves the 976 expected as dropped.
         EXPECT_EQ(keys(span.attributes()), firstKeys(0, 1024));
       },
       0, 976},
      {"2,000 references",
       [](jt::Batch&, jt::Span& span) {
         for (int i = 1; i <= 2000; ++i) {
           span.references.push_back(JaegerOtlpTable::Ref(jt::SpanRefType::FOLLOWS_FROM, 0, 9, i));
         }
         // The list was filled directly rather than through its setter, so the flag must be set by
         // hand: Thrift's generated writer skips an optional field whose flag is off, and the
         // datagram would then carry no references.
         span.__isset.references = true;
       },
       [](const v1::ResourceSpans&, const v1::Span& span) {
         ASSERT_EQ(span.links_size(), 1024);
         // Span ids count up from 1, so the link at index 1023 has id 1024, which is 0x400. A
         // wrong choice of which links to keep would show here even if the number kept were right.
         EXPECT_EQ(JaegerOtlpTable::Hex(span.links(1023).span_id()), "0000000000000400");
       },
       0, 0, 0, 976},
      {"2,000 logs",
       [](jt::Batch&, jt::Span& span) {
         for (int i = 0; i < 2000; ++i) {
           jt::Log log;
           // Timestamps are in microseconds and start at 1, so the last event kept, the 1,024th,
           // is at 1,024 microseconds, or 1,024,000 nanoseconds.
           log.timestamp = i + 1;
           span.logs.push_back(log);
         }
         span.__isset.logs = true;
       },
       [](const v1::ResourceSpans&, const v1::Span& span) {
         ASSERT_EQ(span.events_size(), 1024);
         EXPECT_EQ(span.events(1023).time_unix_nano(), 1024000u);
       },
       0, 0, 976},
      {"a log with 2,000 fields",
       [&](jt::Batch&, jt::Span& span) {
         jt::Log log;
         log.fields = tags(2000);
         // The field that names the event sits at index 1500, past the 1,024 that are kept, and
         // must still be found. It becomes the name and is neither an attribute nor a dropped one:
         // of 2,001 fields, 2,000 are attributes, 1,024 stay and 976 are counted.
         log.fields.insert(log.fields.begin() + 1500, StringTag("event", "named"));
         span.__set_logs({log});
       },
       [&](const v1::ResourceSpans&, const v1::Span& span) {
         ASSERT_EQ(span.events_size(), 1);
         EXPECT_EQ(span.events(0).name(), "named");
         EXPECT_EQ(keys(span.events(0).attributes()), firstKeys(0, 1024));
       },
       0, 0, 0, 0, 976},
      {"2,000 process tags (the service name first)",
       [&](jt::Batch& batch, jt::Span&) {
         // The setter comes first because it replaces the list and marks it as present; the
         // hostname is then added behind the 2,000. With the service name in front there are 2,002
         // attributes, so 1,024 stay (the service name and k0 to k1022) and 978 are dropped, the
         // hostname among them.
         batch.process.__set_tags(tags(2000));
         batch.process.tags.push_back(StringTag("hostname", "h"));
       },
       [&](const v1::ResourceSpans& resource, const v1::Span&) {
         auto expected = firstKeys(0, 1023);
         expected.insert(expected.begin(), "service.name");
         EXPECT_EQ(keys(resource.resource().attributes()), expected);
       },
       978},
      {"a 30,000-byte tag and name of invalid UTF-8: 90,000 bytes repaired",
       [&](jt::Batch&, jt::Span& span) {
         span.__set_tags({StringTag("bad", invalid)});
         span.operationName = invalid;
       },
       [](const v1::ResourceSpans&, const v1::Span& span) {
         // 21,845 replacement characters take 65,535 bytes. One more would end at 65,538, past the
         // bound, so the last byte of room stays unused.
         EXPECT_EQ(span.attributes(0).value().string_value(), Repeated(kReplacement, 21845));
         EXPECT_EQ(span.name(), Repeated(kReplacement, 21845));
       }},
      {"a character that ends on the bound stays",
       [](jt::Batch&, jt::Span& span) {
         // One byte of text and 21,845 repaired characters come to 1 + 65,535 = 65,536 bytes, just
         // on the bound, so nothing may be cut.
         span.__set_tags({StringTag("edge", "a" + std::string(21845, '\xff'))});
       },
       [](const v1::ResourceSpans&, const v1::Span& span) {
         EXPECT_EQ(span.attributes(0).value().string_value(),
                   "a" + Repeated(kReplacement, 21845));  // 65,536 bytes
       }},
      {"a character across the bound goes whole",
       [](jt::Batch&, jt::Span& span) {
         // One byte more than the row above: the last character would end at 65,537. Cutting at
         // the bound itself would leave two of its three bytes, which is not valid UTF-8 and would
         // be refused in a protobuf string field, so the whole character goes.
         span.__set_tags({StringTag("edge", "ab" + std::string(21845, '\xff'))});
       },
       [](const v1::ResourceSpans&, const v1::Span& span) {
         EXPECT_EQ(span.attributes(0).value().string_value(),
                   "ab" + Repeated(kReplacement, 21844));  // 65,534 bytes
       }},
      {"valid strings and bytes past a bound of 1,000 bytes",
       [](jt::Batch&, jt::Span& span) {
         // The text is 1,201 bytes: after the x, 499 two-byte characters end at byte 999 and the
         // next would end at 1,001, so 999 bytes remain. The binary value has no characters to
         // respect and is cut at 1,000 sharp.
         span.__set_tags({StringTag("text", "x" + Repeated("\xc3\xa9", 600)),
                          JaegerOtlpTable::Binary("blob", std::string(1500, '\x01'))});
       },
       [](const v1::ResourceSpans&, const v1::Span& span) {
         EXPECT_EQ(span.attributes(0).value().string_value(), "x" + Repeated("\xc3\xa9", 499));
         EXPECT_EQ(span.attributes(1).value().bytes_value(), std::string(1000, '\x01'));
       },
       0, 0, 0, 0, 0, Otlp::Limits{.maxString = 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first span stays within the bounds in every row, so the checks on it show that cutting
    // its neighbour neither touches its tags nor counts anything against it.
    jt::Batch batch = AgentDatagram::BatchOf("svc", {"good", "past"});
    batch.spans[0].__set_tags({StringTag("a", "1"), StringTag("b", "2")});
    c.make(batch, batch.spans[1]);
    const std::string datagram = AgentDatagram::EmitBatch(batch);
    // 65,507 is the largest UDP payload over IPv4: 65,535 less 20 bytes of IP header and 8 of UDP
    // header. A row that outgrew it would test a record that could not arrive this way.
    ASSERT_LE(datagram.size(), 65507u);  // one UDP datagram
    std::string bytes;
    const auto added = Forward::AppendRecord(Format::kJaegerAgent, datagram, bytes, c.limits);
    EXPECT_EQ(added.spans, 2u);
    ExpectTheDoorsTakeIt(bytes);
    const auto request = Parse(bytes);
    ASSERT_EQ(request.resource_spans_size(), 1);
    const auto& resource = request.resource_spans(0);
    ASSERT_EQ(resource.scope_spans(0).spans_size(), 2);
    const v1::Span& good = resource.scope_spans(0).spans(0);
    EXPECT_EQ(good.attributes_size(), 2);
    EXPECT_EQ(
        good.dropped_attributes_count() + good.dropped_events_count() + good.dropped_links_count(),
        0u);
    const v1::Span& past = resource.scope_spans(0).spans(1);
    EXPECT_EQ(resource.resource().dropped_attributes_count(), c.resource);
    EXPECT_EQ(past.dropped_attributes_count(), c.attributes);
    EXPECT_EQ(past.dropped_events_count(), c.events);
    EXPECT_EQ(past.dropped_links_count(), c.links);
    // Summed over the events so that one check serves all rows: those without events, or whose
    // events have no fields, add up to zero.
    std::uint32_t eventAttributes = 0;
    for (const auto& event : past.events()) eventAttributes += event.dropped_attributes_count();
    EXPECT_EQ(eventAttributes, c.eventAttributes);
    for (const auto& link : past.links()) EXPECT_EQ(link.dropped_attributes_count(), 0u);
    if (c.check) c.check(resource, past);
  }
}

// http.status_code as the Collector's translator and the HTTP conventions
// read it: only a server's 4xx, and 1xx to 3xx, leave the status unset.
TEST(Translate, HttpStatusCodesAsTheReferenceReadsThem) {
  using JaegerOtlpTable::Double;
  using JaegerOtlpTable::Long;
  // Each row becomes one span. The string rows mark out which text counts as a number: one leading
  // plus or minus is read, while a leading space, two signs, or a value one past the 64-bit
  // maximum are not, and so set no status. The 64-bit maximum itself is a number, far outside 1xx
  // to 3xx, and is an error like 0, 600 and -1. A double is not read as a code at all.
  const struct {
    const char* kind;  // the span.kind tag, if any
    jt::Tag code;
    bool error;  // else no status at all
  } cases[] = {
      {nullptr, Long("http.status_code", 404), true},
      {"internal", Long("http.status_code", 404), true},
      {"producer", Long("http.status_code", 499), true},
      {"consumer", Long("http.status_code", 400), true},
      {"client", StringTag("http.status_code", "404"), true},
      {"server", Long("http.status_code", 404), false},
      {"server", StringTag("http.status_code", "+503"), true},
      {nullptr, Long("http.status_code", 200), false},
      {"client", Long("http.status_code", 399), false},
      {nullptr, Long("http.status_code", 100), false},
      {"server", Long("http.status_code", 0), true},
      {"server", Long("http.status_code", 600), true},
      {"server", StringTag("http.status_code", "-1"), true},
      {"client", StringTag("http.status_code", " 404"), false},
      {"client", StringTag("http.status_code", "+-404"), false},
      {"client", StringTag("http.status_code", "9223372036854775808"), false},
      {"client", StringTag("http.status_code", "9223372036854775807"), true},
      {"client", Double("http.status_code", 404), false},
  };
  // One span per row, in the order of the table, so that the span at index i answers for row i;
  // the size check below guards that pairing before anything is indexed.
  jt::Batch batch = AgentDatagram::BatchOf("svc", std::vector<std::string>(std::size(cases), "op"));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<jt::Tag> tags = {cases[i].code};
    // Added behind the code, so the status must be worked out with the kind in view although the
    // kind comes later in the list. It also leaves the code as the first attribute for the check
    // at the end.
    if (cases[i].kind != nullptr) tags.push_back(StringTag("span.kind", cases[i].kind));
    batch.spans[i].__set_tags(tags);
  }
  std::string bytes;
  Forward::AppendRecord(Format::kJaegerAgent, AgentDatagram::EmitBatch(batch), bytes);
  const auto request = Parse(bytes);
  const auto& spans = request.resource_spans(0).scope_spans(0).spans();
  ASSERT_EQ(spans.size(), static_cast<int>(std::size(cases)));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const auto& span = spans[static_cast<int>(i)];
    // Checked apart from the code, since an absent status reads as a default message whose code is
    // UNSET too; the code alone could not tell a missing status from an empty one.
    EXPECT_EQ(span.has_status(), cases[i].error);
    EXPECT_EQ(span.status().code(),
              cases[i].error ? v1::Status::STATUS_CODE_ERROR : v1::Status::STATUS_CODE_UNSET);
    EXPECT_EQ(span.attributes(0).key(), "http.status_code");  // kept
  }
}

// Any tag type and reference type a sender writes (the readers take any
// 32-bit number) has a defined translation: a type outside Jaeger's five is
// a string naming it; a reference type outside the two reads as
// FOLLOWS_FROM, never as a parent. Run under the sanitizers, no enumeration
// is loaded outside its values.
TEST(Translate, TagAndReferenceTypesOutsideTheIdlAreDefined) {
  jt::Batch batch = AgentDatagram::BatchOf("svc", {"op"});
  jt::Span& span = batch.spans[0];
  span.traceIdHigh = 0;
  // The reference below names this same trace, 42, so a foreign trace cannot be the reason why it
  // does not become the parent.
  span.traceIdLow = 42;
  // Each written as the highest value the enumeration holds (7 and 1),
  // then its bytes made another number.
  std::vector<jt::Tag> tags;
  // Four keys for four kinds of number outside Jaeger's 0 to 4: the first one past them, one that
  // needs more bits than the enumeration has, a negative one, and the largest 32-bit value. The
  // distinct keys also give Patched a unique place to find in each tag.
  for (const char* key : {"type-five", "type-eight", "type-minus-one", "type-max"}) {
    tags.push_back(JaegerOtlpTable::Typed(key, static_cast<jt::TagType::type>(7)));
  }
  span.__set_tags(tags);
  span.__set_references({JaegerOtlpTable::Ref(jt::SpanRefType::FOLLOWS_FROM, 0, 42, 77)});
  const std::string compact = AgentDatagram::EmitBatch(batch);
  const std::string binary = AgentDatagram::EmitBatchBinary(batch);
  // Compact: field 2 (i32) of a tag after its key, as a zigzag varint; a
  // reference's type before its trace id's low half (field 2, i64: 42 as 0x54).
  auto compactType = [](std::string key, std::string_view varint) {
    // Gives the bytes to find and those to put in their place. The pattern is the key's length,
    // the key, then 0x15 (the next field, an i32) and the value; 0x0e is 14, the zigzag form of 7.
    // The length fits one byte because the keys are short.
    return std::pair{static_cast<char>(key.size()) + key + "\x15\x0e",
                     static_cast<char>(key.size()) + key + "\x15" + std::string(varint)};
  };
  std::string patchedCompact = compact;
  // Zigzag maps n to 2n, and a negative n to -2n - 1: 5 becomes 0x0a, 8 becomes 0x10 and -1
  // becomes 0x01. The maximum becomes 4,294,967,294, which takes five varint bytes, so that
  // datagram also grows.
  for (const auto& [from, to] :
       {compactType("type-five", "\x0a"), compactType("type-eight", "\x10"),
        compactType("type-minus-one", "\x01"), compactType("type-max", "\xfe\xff\xff\xff\x0f")}) {
    patchedCompact = Patched(patchedCompact, from, to);
  }
  // In zigzag form 0x02 is 1 and 0x04 is 2, the first number past the two reference types. The
  // trace id behind it is part of the pattern because the type's two bytes alone could well occur
  // elsewhere.
  patchedCompact = Patched(patchedCompact, "\x15\x02\x16\x54", "\x15\x04\x16\x54");  // type 2
  // Binary: the i32 field header and the number, big-endian.
  auto binaryType = [](std::string key, std::int32_t value) {
    // Writes the key, the header of field 2 (type 8 is i32, then a two-byte field number) and the
    // value with its highest byte first. The header needs its explicit length of 3, since a plain
    // literal would end at the zero byte. The cast to unsigned makes -1 come out as four 0xff
    // bytes.
    auto field = [&](std::int32_t v) {
      std::string bytes = key + std::string("\x08\x00\x02", 3);
      for (int i = 3; i >= 0; --i)
        bytes += static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i));
      return bytes;
    };
    return std::pair{field(7), field(value)};
  };
  std::string patchedBinary = binary;
  for (const auto& [from, to] :
       {binaryType("type-five", 5), binaryType("type-eight", 8), binaryType("type-minus-one", -1),
        binaryType("type-max", std::numeric_limits<std::int32_t>::max())}) {
    patchedBinary = Patched(patchedBinary, from, to);
  }
  // 0xfffffffb is -5 in two's complement, so this protocol tries a negative reference type where
  // the compact one tried 2. The closing 0x0a is the type of the i64 field that follows, kept in
  // the pattern to narrow the match. The lengths are explicit because of the zero bytes.
  patchedBinary = Patched(patchedBinary, std::string("\x08\x00\x01\x00\x00\x00\x01\x0a", 8),
                          std::string("\x08\x00\x01\xff\xff\xff\xfb\x0a", 8));  // type -5

  // The two datagrams carry different reference types, 2 and -5, and must still give the same
  // link, which shows that the outcome does not hang on one particular number.
  for (const auto& [format, datagram] : {std::pair{Format::kJaegerAgent, patchedCompact},
                                         std::pair{Format::kJaegerAgentBinary, patchedBinary}}) {
    SCOPED_TRACE(format == Format::kJaegerAgent ? "compact" : "binary");
    std::string bytes;
    ASSERT_EQ(Forward::AppendRecord(format, datagram, bytes).spans, 1u);
    const auto request = Parse(bytes);
    const auto& got = request.resource_spans(0).scope_spans(0).spans(0);
    EXPECT_EQ(JaegerOtlpTable::Rendered(got.attributes()),
              (JaegerOtlpTable::Pairs{{"type-five", "s:<Unknown Jaeger TagType 5>"},
                                      {"type-eight", "s:<Unknown Jaeger TagType 8>"},
                                      {"type-minus-one", "s:<Unknown Jaeger TagType -1>"},
                                      {"type-max", "s:<Unknown Jaeger TagType 2147483647>"}}));
    EXPECT_TRUE(got.parent_span_id().empty());
    ASSERT_EQ(got.links_size(), 1);
    EXPECT_EQ(JaegerOtlpTable::Render(got.links(0).attributes(0).value()), "s:follows_from");
  }
}

// Records of one request appended one after another read as one request.
TEST(Translate, RecordsOfEveryFormatMakeOneRequest) {
  // Rests on a rule of protobuf's wire format: two serialized messages put end to end parse as
  // one, their repeated fields joined in order. That lets records be appended without reading what
  // is already there, and it fixes the order of the resources checked below: compact, OTLP,
  // binary.
  const auto batch = AgentDatagram::FullBatch(3);
  v1::ExportTraceServiceRequest otlp;
  auto* span = otlp.add_resource_spans()->add_scope_spans()->add_spans();
  // An id of the right length, 16 bytes here and 8 for the span, with a last byte that is not
  // zero: an id that is all zeros or of another length is refused.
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

// Two resources with one scope and two spans apiece, four spans in all, with valid ids and names
// of the form span-resource-index that tell which one survived. Several tests alter it by
// position, so its shape and the service name as first attribute matter to them; adding a span or
// attribute here shifts their counts.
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

// With nothing to refuse or cut, the output must equal the input itself, not merely parse to an
// equal message.
TEST(Translate, OtlpProtobufPassesThroughByteForByte) {
  const std::string body = TwoResources().SerializeAsString();
  std::string bytes = "";
  const auto added = Forward::AppendRecord(Format::kOtlpProtobuf, body, bytes);
  EXPECT_EQ(added.spans, 4u);
  EXPECT_EQ(added.refused, 0u);
  EXPECT_EQ(bytes, body);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpProtobuf, body), 4u);
}

// An OTLP body goes as it came while it is within the bounds, byte for byte;
// past them (the doors' decoder refuses such a body at the doors' own
// bounds, so here under lower ones) it is rebuilt cut, each count added to
// what the body counted already.
TEST(Translate, AnOtlpBodyIsRebuiltOnlyPastTheLimits) {
  // Tight, but the plain body still fits: it has one attribute per resource, no events or links,
  // and its longest string, service.name, is 12 bytes, the very bound. Lowering maxString or
  // lengthening a name in TwoResources would make the first half of the test cut something.
  const Otlp::Limits limits{
      .maxAttributes = 2, .maxEvents = 1, .maxLinks = 1, .maxString = 12, .maxValueNesting = 1};
  auto body = TwoResources();
  const std::string within = body.SerializeAsString();
  // Text already in the output shows that the record is added behind it and that it is left alone.
  std::string bytes = "before";
  EXPECT_EQ(Forward::AppendRecord(Format::kOtlpProtobuf, within, bytes, limits).spans, 4u);
  EXPECT_EQ(bytes, "before" + within);

  auto* resource = body.mutable_resource_spans(0)->mutable_resource();
  // With service.name that makes three resource attributes against a bound of two, so one is
  // dropped and counted.
  resource->add_attributes()->set_key("two");
  resource->add_attributes()->set_key("three");
  auto* span = body.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(1);
  // The sender had already dropped five. Three attributes follow and two are kept, so the count
  // must come out as 5 + 1 = 6; a rebuilt span that simply set its own count would say 1.
  span->set_dropped_attributes_count(5);
  for (const char* key : {"a", "b", "c"}) {
    auto* pair = span->add_attributes();
    pair->set_key(key);
    pair->mutable_value()->set_string_value(Repeated("\xc3\xa9", 8));  // 16 bytes: cut to 12
  }
  // Choosing the array replaces the string set in the loop, as a value holds one kind at a time.
  // The attribute is the second, so it survives the bound of two. The outer array uses up the one
  // level allowed; the array inside it loses its content but keeps its place, as an element with
  // no value set.
  auto* nested = span->mutable_attributes(1)->mutable_value()->mutable_array_value();
  nested->add_values()->mutable_array_value();  // past the nesting: emptied
  // Three events against a bound of one leave two to count, and the two links below leave one. The
  // first link, the one kept, ends up with attributes l, m and n, so it must also lose one and
  // count it for itself.
  for (int i = 0; i < 3; ++i) span->add_events()->set_name("event");
  for (int i = 0; i < 2; ++i) span->add_links()->add_attributes()->set_key("l");
  span->mutable_links(0)->add_attributes()->set_key("m");
  span->mutable_links(0)->add_attributes()->set_key("n");
  // Sixteen plain letters and spaces, cut after the twelfth: the string bound covers the status
  // message as well as attribute values.
  span->mutable_status()->set_message("a longer message");

  bytes.clear();
  const auto added =
      Forward::AppendRecord(Format::kOtlpProtobuf, body.SerializeAsString(), bytes, limits);
  EXPECT_EQ(added.spans, 4u);
  EXPECT_EQ(added.refused, 0u);
  const auto sent = Parse(bytes);
  const auto& cutResource = sent.resource_spans(0).resource();
  EXPECT_EQ(cutResource.attributes_size(), 2);
  EXPECT_EQ(cutResource.dropped_attributes_count(), 1u);
  const auto& cut = sent.resource_spans(0).scope_spans(0).spans(1);
  ASSERT_EQ(cut.attributes_size(), 2);
  EXPECT_EQ(cut.dropped_attributes_count(), 6u);
  EXPECT_EQ(cut.attributes(0).value().string_value(), Repeated("\xc3\xa9", 6));
  EXPECT_EQ(cut.attributes(1).value().array_value().values(0).value_case(),
            v1::AnyValue::VALUE_NOT_SET);
  EXPECT_EQ(cut.events_size(), 1);
  EXPECT_EQ(cut.dropped_events_count(), 2u);
  EXPECT_EQ(cut.links_size(), 1);
  EXPECT_EQ(cut.dropped_links_count(), 1u);
  EXPECT_EQ(cut.links(0).attributes_size(), 2);
  EXPECT_EQ(cut.links(0).dropped_attributes_count(), 1u);
  EXPECT_EQ(cut.status().message(), "a longer mes");
  // The spans within them, as they were.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(
      sent.resource_spans(0).scope_spans(0).spans(0),
      body.resource_spans(0).scope_spans(0).spans(0)));
  // The second resource needed no cut, so it must survive the rebuild whole. The messages are
  // compared rather than their bytes, as the body around them was written anew.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(sent.resource_spans(1),
                                                                 body.resource_spans(1)));
}

// What the decoder refuses one by one is left out, what is not at the
// request's top is kept, and the rest goes as it was.
TEST(Translate, OtlpSpansTheDecoderRefusesAreLeftOut) {
  auto request = TwoResources();
  // Three faults in three spans: an id of 3 bytes instead of 8, a trace id that is all zeros, and
  // one of a single byte. They leave one good span in the first resource and none in the second,
  // so the test covers both a thinned resource and one that vanishes.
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
  // The second span's id, ee, is valid hex but one byte rather than eight. It is refused by
  // itself, and the span before it is still sent.
  EXPECT_EQ(fromJson.refused, 1u);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpJson, json), 2u);
  const auto sentFromJson = Parse(bytes);
  ASSERT_EQ(sentFromJson.resource_spans_size(), 1);
  ASSERT_EQ(sentFromJson.resource_spans(0).scope_spans(0).spans_size(), 1);
  EXPECT_EQ(sentFromJson.resource_spans(0).scope_spans(0).spans(0).name(), "kept");

  // A field beside resource_spans at the top (unknown to the schema) is not
  // passed on: the record's spans are, whole.
  std::string withUnknown = TwoResources().SerializeAsString();
  // The field's key is 100 x 8 + 0 = 800, which as a varint is 0xa0 0x06, and the last byte is its
  // value. It stands outside the resources, so taking it off must give back the same bytes as the
  // request had without it.
  withUnknown += std::string("\xa0\x06\x01", 3);  // field 100, varint 1
  bytes.clear();
  EXPECT_EQ(Forward::AppendRecord(Format::kOtlpProtobuf, withUnknown, bytes).spans, 4u);
  EXPECT_EQ(bytes, TwoResources().SerializeAsString());
}

// Reads each id as a big-endian number, so it can be compared with the numbers the spans were made
// from. A set hides repeats and order, which is why the caller checks the number of spans as well.
std::set<std::uint64_t> SentIds(const std::string& bytes) {
  std::set<std::uint64_t> ids;
  const auto request = Parse(bytes);
  for (const auto& resource : request.resource_spans()) {
    for (const auto& scope : resource.scope_spans()) {
      for (const auto& span : scope.spans()) {
        std::uint64_t id = 0;
        for (const char c : span.span_id()) id = id << 8 | static_cast<unsigned char>(c);
        ids.insert(id);
      }
    }
  }
  return ids;
}

// Spans past a bound of their own go exactly as the doors' decoder judged
// them, in each encoding: its refused left out by their places, the rest
// sent, the same counts. A resource past a bound is refused whole there,
// and here.
TEST(Translate, OtlpSpansPastABoundGoAsTheDecoderJudgedThem) {
  const auto offenders = OtlpOffenders::Offenders();
  std::vector<std::pair<std::size_t, OtlpOffenders::Offender>> places;
  // Spreads the offenders through the request at places 7, 127, 247 and so on, with good spans
  // between them, so that leaving out the wrong place would lose a good id or let a bad one
  // through.
  for (std::size_t i = 0; i < offenders.size(); ++i) places.emplace_back(i * 120 + 7, offenders[i]);
  const auto request = OtlpOffenders::Request(1, 1000, places);
  std::set<std::uint64_t> good;
  for (std::uint64_t id = 1; id <= 1000; ++id) good.insert(id);
  for (const auto& [format, body] : {std::pair{Format::kOtlpProtobuf, request.SerializeAsString()},
                                     std::pair{Format::kOtlpJson, OtlpOffenders::Json(request)}}) {
    const std::string name(Scap::FormatName(format));
    std::string bytes;
    const auto added = Forward::AppendRecord(format, body, bytes);
    EXPECT_EQ(added.spans, 1000u) << name;
    EXPECT_EQ(added.refused, offenders.size()) << name;
    EXPECT_EQ(Forward::CountSpans(format, body), 1000u + offenders.size()) << name;
    // Together with the count of 1,000 above, this shows that each good span went once: a repeated
    // span would hide a missing one in the count, but not in the set.
    EXPECT_EQ(SentIds(bytes), good) << name;
    ExpectTheDoorsTakeIt(bytes);
  }

  auto wide = OtlpOffenders::Request(1, 10, {});
  auto* attributes = wide.mutable_resource_spans(0)->mutable_resource()->mutable_attributes();
  // Adds as many attributes as the bound allows to those Request gave the resource. The fault lies
  // in the resource, so there is no single span to leave out and all ten spans beneath it are
  // lost.
  for (std::size_t i = 0; i < Otlp::Limits{}.maxAttributes; ++i) {
    OtlpOffenders::AddAttribute(*attributes, "r" + std::to_string(i), "v");
  }
  std::string bytes;
  const std::string protobuf = wide.SerializeAsString();
  const auto fromProtobuf = Forward::AppendRecord(Format::kOtlpProtobuf, protobuf, bytes);
  EXPECT_EQ(fromProtobuf.spans, 0u);
  EXPECT_EQ(fromProtobuf.refused, 10u);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpProtobuf, protobuf), 10u);
  const std::string json = OtlpOffenders::Json(wide);
  const auto fromJson = Forward::AppendRecord(Format::kOtlpJson, json, bytes);
  EXPECT_EQ(fromJson.spans, 0u);
  // The two encodings count this loss differently: the protobuf body counts its ten spans, while
  // the JSON body counts as one. CountSpans has to follow the same rule in each, or its total
  // would disagree with what AppendRecord reports.
  EXPECT_EQ(fromJson.refused, 1u);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpJson, json), 1u);
  // Both calls were given the same string, so this one check covers both refusals.
  EXPECT_TRUE(bytes.empty());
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
      "status":{"message":"boom","code":2}}]}]}]})";
  std::string bytes;
  const auto added = Forward::AppendRecord(Format::kOtlpJson, json, bytes);
  EXPECT_EQ(added.spans, 1u);
  EXPECT_EQ(added.refused, 0u);
  EXPECT_EQ(Forward::CountSpans(Format::kOtlpJson, json), 1u);

  // The protobuf library's JSON reads ids as base64: the same ids so written.
  std::string library = json;
  // Replaces each occurrence, since the ids appear both in the span and in its link. The search
  // begins anew from the front after a replacement, so it ends only because the new text does not
  // contain the old; the base64 forms meet that.
  auto replace = [&library](const std::string& from, const std::string& to) {
    for (auto at = library.find(from); at != std::string::npos; at = library.find(from))
      library.replace(at, from.size(), to);
  };
  replace(traceHex, "W47/95gDgQPSabYzgT/GDA==");
  replace(spanHex, "7uGbfsPBsXQ=");
  v1::ExportTraceServiceRequest expected;
  // Gives an expected message made without the code under test, so a misread field shows up as a
  // difference rather than as a mistake made twice.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(library, &expected).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(Parse(bytes), expected));
  // The members in the fields' order: the very bytes, lengths as short as the library's.
  EXPECT_EQ(bytes, expected.SerializeAsString());
}

// The forwarder's workers translate records at once, the JSON reader on
// each keeping its scratch for its next body: bodies of other sizes, one
// with a span refused, one not ASCII (read the second way), read on four
// threads in turn, give each what it gives alone.
TEST(Translate, JsonRecordsOnSeveralThreadsAtOnce) {
  std::vector<std::string> bodies;
  // Body n holds n spans with names of 40 x n letters, so the sizes grow quickly, from one
  // 40-letter name to six of 240. A reader that kept something from a longer body would show it
  // when a shorter one follows.
  for (int n = 1; n <= 6; ++n) {
    std::string spans;
    for (int i = 0; i < n; ++i) {
      char ids[80];
      // The text takes 72 characters and its terminator, within the 80 of the buffer. Adding 1
      // keeps the ids away from zero, and the factor of 16 keeps those of different bodies apart,
      // as i stays below 6.
      std::snprintf(ids, sizeof ids, R"("traceId":"%032x","spanId":"%016x")", n, n * 16 + i + 1);
      spans += std::string(i ? "," : "") + "{" + ids + R"(,"name":")" +
               std::string(static_cast<std::size_t>(40 * n), 'a' + static_cast<char>(i)) +
               R"(","attributes":[{"key":"k","value":{"intValue":")" + std::to_string(n * i) +
               R"("}}]})";
    }
    bodies.push_back(R"({"resourceSpans":[{"scopeSpans":[{"spans":[)" + spans + "]}]}]}");
  }
  // This body has index 6, which the checks below name. Its first span spells its accents as
  // escapes, so the bytes are plain ASCII; its second has no span id and is refused. The next body
  // holds the accented letters as raw UTF-8 bytes.
  bodies.push_back(
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":")"
      R"(0102030405060708090a0b0c0d0e0f10","spanId":"0000000000000007",)"
      R"("name":"caf\u00e9 \u00fc"},{"traceId":"0102030405060708090a0b0c0d0e0f10"}]}]}]})");
  bodies.push_back(
      "{\"resourceSpans\":[{\"scopeSpans\":[{\"spans\":[{\"traceId\":"
      "\"0102030405060708090a0b0c0d0e0f10\",\"spanId\":\"0000000000000007\","
      "\"name\":\"\xc3\xa9t\xc3\xa9\"}]}]}]}");
  // What a body gives when read on one thread. The results are complete before the first thread
  // starts and are only read after that, so the threads share them, like the bodies, without a
  // lock.
  struct Alone {
    std::string request;
    Forward::Added added;
  };
  std::vector<Alone> alone;
  for (const auto& body : bodies) {
    Alone one;
    one.added = Forward::AppendRecord(Format::kOtlpJson, body, one.request);
    alone.push_back(one);
  }
  // Makes sure the mix holds a body that is partly refused; otherwise the comparison of refused
  // counts in the threads could pass with zeros throughout.
  ASSERT_EQ(alone[6].added.spans, 1u);
  ASSERT_EQ(alone[6].added.refused, 1u);
  std::atomic<int> differ{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop changes it while threads are
    // starting. The rest is captured by reference and must outlive the threads, which the joins
    // below see to.
    threads.emplace_back([&, t] {
      std::string request;
      for (std::size_t round = 0; round < 50; ++round) {
        // Each thread starts at a different body and walks through all eight, so different bodies
        // are being read at the same time. Fifty rounds bring every body up at least six times on
        // each thread.
        const std::size_t i = (t + round) % bodies.size();
        request.clear();
        const auto added = Forward::AppendRecord(Format::kOtlpJson, bodies[i], request);
        if (request != alone[i].request || added.spans != alone[i].added.spans ||
            added.refused != alone[i].added.refused || added.elements != alone[i].added.elements) {
          ++differ;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(differ.load(), 0);
}

// The elements a record adds are what the doors' decoder counts against its
// bound on a whole request (Otlp::Limits::maxElements): a request of exactly
// that many is taken, one fewer allowed refuses it. Records of every
// format, with every kind of message (attributes of every holder, nested
// values, events, links, statuses, scopes), one after another as a request
// holds them.
TEST(Translate, EachRecordCountsItsElementsAsTheDoorsDo) {
  // Adds to the plain request the shapes whose elements are easy to miscount: a key without a
  // value, a map inside a list, and attributes on an event, a link and a scope. A new kind of
  // message in the translation belongs here too.
  auto otlp = TwoResources();
  auto* span = otlp.mutable_resource_spans(0)->mutable_scope_spans(0)->mutable_spans(0);
  span->add_attributes()->set_key("empty");  // a KeyValue without its value
  auto* list = span->add_attributes();
  list->set_key("list");
  auto* values = list->mutable_value()->mutable_array_value();
  values->add_values()->set_int_value(1);
  auto* map = values->add_values()->mutable_kvlist_value()->add_values();
  map->set_key("inner");
  map->mutable_value()->set_bool_value(true);
  span->add_events()->add_attributes()->set_key("e");
  span->add_links()->add_attributes()->set_key("l");
  span->mutable_status()->set_code(v1::Status::STATUS_CODE_ERROR);
  otlp.mutable_resource_spans(1)
      ->mutable_scope_spans(0)
      ->mutable_scope()
      ->add_attributes()
      ->set_key("scope");
  const auto batch = JaegerOtlpTable::BatchOf(JaegerOtlpTable::Cases());
  const std::string json =
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":)"
      R"({"stringValue":"cart"}}]},"scopeSpans":[{"scope":{"name":"lib"},"spans":[{)"
      R"("traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174","name":"a",)"
      R"("attributes":[{"key":"a","value":{"arrayValue":{"values":[{"stringValue":"x"}]}}}],)"
      R"("events":[{"name":"retry"}],"status":{"code":2}}]}]}]})";
  const struct {
    const char* name;
    Format format;
    std::string record;
  } records[] = {
      {"compact", Format::kJaegerAgent, AgentDatagram::EmitBatch(batch)},
      {"binary", Format::kJaegerAgentBinary, AgentDatagram::EmitBatchBinary(batch)},
      {"OTLP protobuf", Format::kOtlpProtobuf, otlp.SerializeAsString()},
      {"OTLP JSON", Format::kOtlpJson, json},
      {"Jaeger batch body", Format::kJaegerBatchBinary, AgentDatagram::BatchBody(batch)},
  };
  // Decodes under a chosen element bound and the default for the rest. Called with a count and
  // with one less, it pins the count from both sides: success shows it is not too low, refusal
  // that it is not too high.
  const auto taken = [](const std::string& bytes, std::uint64_t elements) {
    Otlp::Limits limits;
    limits.maxElements = elements;
    return Otlp::Decode(Otlp::Encoding::kProtobuf, bytes, limits).ok;
  };
  std::string all;
  std::uint64_t sum = 0;
  for (const auto& record : records) {
    std::string bytes;
    const auto added = Forward::AppendRecord(record.format, record.record, bytes);
    ASSERT_GT(added.spans, 0u) << record.name;
    EXPECT_TRUE(taken(bytes, added.elements)) << record.name << ": " << added.elements;
    EXPECT_FALSE(taken(bytes, added.elements - 1)) << record.name << ": " << added.elements;
    // CountElements sees just the translated bytes, not the source record, and must reach the same
    // number as the translation did.
    EXPECT_EQ(Forward::CountElements(bytes), added.elements) << record.name;
    // Every record is translated again, this time into one shared string. The sum of the separate
    // counts must be the count of the joined request, so a caller can add them up without decoding
    // what it has gathered.
    sum += Forward::AppendRecord(record.format, record.record, all).elements;
  }
  EXPECT_TRUE(taken(all, sum));
  EXPECT_FALSE(taken(all, sum - 1));
}

// Every refusal: nothing appended, and the count the record loses.
TEST(Translate, RefusedRecordsAreCountedAndNotSent) {
  twitter::zipkin::thrift::Span zipkin;
  const auto good = AgentDatagram::EmitBatch(AgentDatagram::FullBatch(2));
  auto twoSpans = TwoResources();
  // Overwrites the key service.name with 70,000 letters, past the 65,536 bytes allowed. The body
  // is still well-formed protobuf, so its four spans can be counted although none is sent.
  twoSpans.mutable_resource_spans(0)->mutable_resource()->mutable_attributes(0)->set_key(
      std::string(70000, 'k'));  // over the decoder's bound on one string
  const struct {
    const char* name;
    Format format;
    std::string record;
    // A record that cannot be read counts as 1, for nothing tells how many spans it held. One that
    // can be read but is not taken counts its spans: 3 and 2 for the Zipkin batches, 4 for the
    // oversized request. CountSpans is held to the same number.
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
      {"a Jaeger body that is a datagram", Format::kJaegerBatchBinary,
       AgentDatagram::EmitBatchBinary(AgentDatagram::FullBatch(2)), 1},
      {"a Jaeger body with bytes after its batch", Format::kJaegerBatchBinary,
       AgentDatagram::BatchBody(AgentDatagram::FullBatch(2)) + "x", 1},
      {"a format no decoder reads", static_cast<Format>(9), good, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text put there beforehand shows that a refusal neither adds to the output nor clears what
    // earlier records left in it.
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
      AgentDatagram::BatchBody(batch), TwoResources().SerializeAsString(),
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"5b8efff798038103d269b633813fc60c",)"
      R"("spanId":"eee19b7ec3c1b174","name":"x"}]}]}]})"};
  // A compact list header declaring 2^31 elements, and a binary string of 2 GB.
  static const char kCompact[] =
      "\x82\x21\x01\x09"
      "emitBatch\x1c\x1c\x18\x01x\x19\xfc\xff\xff\xff\xff\x07";
  // A proper message header and the opening of the batch's first struct, then a string field whose
  // length, 0x7fffffff, is followed by no bytes at all. A reader that reserved or read by the
  // declared length would show here.
  static const char kBinary[] =
      "\x80\x01\x00\x04\x00\x00\x00\x09"
      "emitBatch\x00\x00\x00\x01\x0c\x00\x01\x0c\x00\x01\x0b\x00\x01\x7f\xff\xff\xff";
  // The size comes from the array, less the terminator the literal adds. Built from a bare
  // pointer, the binary record would end at its first zero byte, the third.
  records.emplace_back(kCompact, sizeof kCompact - 1);
  records.emplace_back(kBinary, sizeof kBinary - 1);
  for (const auto& record : records) {
    // Runs from the empty record up to the whole one, so the uncut records pass through every
    // format as well.
    for (std::size_t length = 0; length <= record.size(); ++length) {
      const std::string piece = record.substr(0, length);  // its own allocation: ASan sees past it
      for (const Format format : Scap::kFormats) {
        std::string bytes;
        const auto added = Forward::AppendRecord(format, piece, bytes);
        // Spans are either sent or refused, and counting alone must find the same total, whatever
        // the bytes and whichever format they are read as.
        EXPECT_EQ(added.spans + added.refused, Forward::CountSpans(format, piece));
        // Bytes are added when, and only when, a span was sent, so a record without spans leaves
        // no empty resource behind.
        EXPECT_EQ(added.spans == 0, bytes.empty());
        if (!bytes.empty()) {
          v1::ExportTraceServiceRequest request;
          EXPECT_TRUE(request.ParseFromString(bytes));
        }
        // A body goes exactly as the span processor's decoder of its format takes it.
        if (const auto make = kFormatDecodings.Find(format)->body) {
          const auto decoded = make()->Decode(piece);
          // When the decoder fails as a whole it has no count of rejected spans to offer, so the
          // refused number is compared for accepted bodies alone; the sum checked above still
          // covers the others.
          EXPECT_EQ(added.spans, decoded.ok ? decoded.spans : 0) << Scap::FormatName(format);
          if (decoded.ok) {
            EXPECT_EQ(added.refused, decoded.rejected);
          }
        }
      }
    }
  }
}

}  // namespace

namespace ZipkinCases {
namespace {

// A span as one line: what the table below compares.
std::string Render(const v1::Span& span) {
  // Loops over unsigned char on purpose: with a signed char, a byte from 0x80 up would be negative
  // and the shift would index before the digits.
  auto hex = [](const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    }
    return out;
  };
  std::string out = hex(span.trace_id()) + "/" + hex(span.span_id());
  // Parts that may be absent are written only when set, so a row can prove an absence: in the text
  // db/00000000000000a1 name= there is no room for a parent between the id and the name.
  if (!span.parent_span_id().empty()) out += " parent=" + hex(span.parent_span_id());
  if (!span.trace_state().empty()) out += " state=" + span.trace_state();
  out += " name=" + span.name() + " kind=" + std::to_string(span.kind()) +
         " start=" + std::to_string(span.start_time_unix_nano()) +
         " end=" + std::to_string(span.end_time_unix_nano());
  if (span.has_status()) {
    out += " status=" + std::to_string(span.status().code()) + ":" + span.status().message();
  }
  for (const auto& attribute : span.attributes()) {
    const auto& value = attribute.value();
    out += " " + attribute.key() + "=";
    // Numbers and booleans carry a prefix, so the port 80 as an integer differs from the text 80.
    // Other kinds fall through to the string, which is empty if the value is not one.
    if (value.has_int_value()) {
      out += "int:" + std::to_string(value.int_value());
    } else if (value.has_bool_value()) {
      out += value.bool_value() ? "bool:true" : "bool:false";
    } else {
      out += value.string_value();
    }
  }
  for (const auto& event : span.events()) {
    out += " event@" + std::to_string(event.time_unix_nano()) + ":" + event.name();
  }
  return out;
}

// Each field as the OpenTelemetry Collector's Zipkin v2 translator maps it.
TEST(ZipkinTranslation, EveryFieldAsTheTranslatorMapsIt) {
  const std::string ids = R"("traceId":"00000000000000015e1e00c0db9010db","id":"00000000000000a1")";
  const struct {
    const char* what;
    // A row may give a member that the common ids hold already, as the 64-bit row does with
    // traceId. Its own comes later in the object and is the one read, padded with zeros on the
    // left to 16 bytes.
    std::string span;  // the members besides the ids
    // Part of the rendered line, not the whole of it. Neighbouring parts are included where they
    // matter: end=1000 x=y shows that no library tag was left between the times and x. Times go
    // from microseconds to nanoseconds, so timestamp 1000 with duration 5 gives 1000000 and
    // 1005000, and without a duration the end equals the start.
    std::string expected;
  } cases[] = {
      {"the least: no timestamp", "",
       "00000000000000015e1e00c0db9010db/00000000000000a1 name= kind=0 start=0 end=0 "
       "otel.zipkin.absentField.startTime=bool:true"},
      {"64-bit trace id, times, kinds",
       R"("traceId":"5e1e00c0db9010db","name":"get","kind":"SERVER","timestamp":1000,"duration":5)",
       "00000000000000005e1e00c0db9010db/00000000000000a1 name=get kind=2 start=1000000 "
       "end=1005000"},
      {"client", R"("kind":"CLIENT","timestamp":1)", "kind=3"},
      {"producer", R"("kind":"PRODUCER","timestamp":1)", "kind=4"},
      {"consumer", R"("kind":"CONSUMER","timestamp":1)", "kind=5"},
      {"internal by tag", R"("timestamp":1,"tags":{"span.kind":"internal"})", "kind=1 start"},
      {"a kind tag beside a kind stays",
       R"("kind":"CLIENT","timestamp":1,"tags":{"span.kind":"x"})", "span.kind=x"},
      {"parent", R"("parentId":"00000000000000b2","timestamp":1)", "parent=00000000000000b2 "},
      {"a parent naming the span itself is dropped", R"("parentId":"a1","timestamp":1)",
       "db/00000000000000a1 name="},
      {"error true", R"("timestamp":1,"tags":{"error":"true","a":"b"})", "status=2: a=b"},
      {"an error message stays a tag", R"("timestamp":1,"tags":{"error":"timeout"})",
       "end=1000 error=timeout"},
      {"status code and description",
       R"("timestamp":1,"tags":{"otel.status_code":"STATUS_CODE_ERROR","otel.status_description":"boom"})",
       "end=1000 status=2:boom"},
      {"a description without a code stays a tag",
       R"("timestamp":1,"tags":{"otel.status_description":"boom"})",
       "end=1000 otel.status_description=boom"},
      {"trace state", R"("timestamp":1,"tags":{"w3c.tracestate":"k=v"})", "state=k=v name"},
      {"endpoints",
       R"("timestamp":1,"localEndpoint":{"serviceName":"a","ipv4":"10.0.0.1","ipv6":"::1","port":80},)"
       R"("remoteEndpoint":{"serviceName":"b","ipv4":"10.0.0.2","port":443})",
       "end=1000 net.host.ip=::1 net.host.port=int:80 peer.service=b net.peer.ip=10.0.0.2 "
       "net.peer.port=int:443"},
      {"annotations as events",
       R"("timestamp":1,"annotations":[{"timestamp":2,"value":"ws"},{"timestamp":3,"value":"cs|{\"a\":1}|0"}])",
       "end=1000 event@2000:ws event@3000:cs"},
      {"the library's tags go to the scope",
       R"("timestamp":1,"tags":{"otel.library.name":"lib","otel.library.version":"1","x":"y"})",
       "end=1000 x=y"},
  };
  for (const auto& c : cases) {
    // Wraps the members as a list of one span. The comma depends on the row, since the first has
    // nothing besides the ids and a trailing comma would not be valid JSON.
    const std::string body = "[{" + ids + (c.span.empty() ? "" : "," + c.span) + "}]";
    std::string bytes;
    const auto added = Forward::AppendRecord(Format::kZipkinJson, body, bytes);
    EXPECT_EQ(added.spans, 1u) << c.what;
    const auto request = Parse(bytes);
    ASSERT_EQ(request.resource_spans_size(), 1) << c.what;
    ASSERT_EQ(request.resource_spans(0).scope_spans_size(), 1) << c.what;
    ASSERT_EQ(request.resource_spans(0).scope_spans(0).spans_size(), 1) << c.what;
    const std::string rendered = Render(request.resource_spans(0).scope_spans(0).spans(0));
    EXPECT_NE(rendered.find(c.expected), std::string::npos)
        << c.what << "\n  got: " << rendered << "\n want: " << c.expected;
    ExpectTheDoorsTakeIt(bytes);
  }
}

// A resource per local service (none named without one), a scope per
// library, and the spans with bad ids left out and counted.
TEST(ZipkinTranslation, ServicesAreResourcesAndLibrariesScopes) {
  // The order is mixed on purpose: service b comes before a, and the span of a's named library
  // before the one without. The last span is refused because its trace id is not hex; the short
  // ids of the others are accepted.
  const std::string body =
      R"([{"traceId":"1","id":"1","localEndpoint":{"serviceName":"b"}},)"
      R"({"traceId":"1","id":"2","localEndpoint":{"serviceName":"a"},)"
      R"("tags":{"otel.library.name":"lib","otel.library.version":"2"}},)"
      R"({"traceId":"1","id":"3"},{"traceId":"1","id":"4","localEndpoint":{"serviceName":"a"}},)"
      R"({"traceId":"x","id":"5"}])";
  std::string bytes;
  const auto added = Forward::AppendRecord(Format::kZipkinJson, body, bytes);
  EXPECT_EQ(added.spans, 4u);
  EXPECT_EQ(added.refused, 1u);
  EXPECT_EQ(Forward::CountSpans(Format::kZipkinJson, body), 5u);
  const auto request = Parse(bytes);
  std::string shape;
  for (const auto& resource : request.resource_spans()) {
    shape += "[";
    for (const auto& attribute : resource.resource().attributes()) {
      shape += attribute.key() + "=" + attribute.value().string_value();
    }
    for (const auto& scope : resource.scope_spans()) {
      shape += " (" + scope.scope().name() + " " + scope.scope().version() + ":";
      // Prints the last of the id's eight bytes, which is the whole number for ids this small.
      for (const auto& span : scope.spans()) shape += " " + std::to_string(span.span_id()[7]);
      shape += ")";
    }
    shape += "]";
  }
  // Resources come out by service name and not by arrival, with the nameless one first, and the
  // scopes within a resource likewise: span 4 precedes span 2, as its scope has no name. The
  // nameless resource shows no attribute, so a missing service is not given a made-up name.
  EXPECT_EQ(shape, "[ ( : 3)][service.name=a ( : 4) (lib 2: 2)][service.name=b ( : 1)]");
  // JSON cut off in the middle gives no spans to count, so the record counts as one.
  EXPECT_EQ(Forward::AppendRecord(Format::kZipkinJson, "[{", bytes).refused, 1u);
}

}  // namespace
}  // namespace ZipkinCases
