/*
 * Holds the batch readers to the reader Thrift generates, datagram by datagram. Cases pair bytes
 * written field by field with whether a batch should come of them; each goes through
 * ExpectSameAsGenerated, which runs the generated reader first and then compares the batch, tally
 * and selecting readers with its outcome. The generated result is therefore the reference for
 * refusals as well as for contents. Objects that already hold another batch, and spares left by
 * one, serve as targets too, since leftovers must not show in a later result. Further tests cut,
 * change and stretch datagrams bytewise.
 */
#include "collector/decode/BatchReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "tests/collector/decode/BatchCompare.h"
#include "tests/support/AgentDatagram.h"

namespace {

namespace jt = jaegertracing::thrift;
using apache::thrift::protocol::TCompactProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// The writer runs against a compact protocol over a memory buffer, and whatever it wrote is
// returned as it stands. Nothing checks that fields are complete, in order or given once, which is
// what lets the cases below build odd messages.
std::string Raw(const std::function<void(TCompactProtocol&)>& write) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TCompactProtocol protocol(buffer);
  write(protocol);
  return buffer->getBufferAsString();
}

// An "emitBatch" call whose batch record the caller writes.
std::string Call(const std::function<void(TCompactProtocol&)>& writeBatchFields,
                 const char* name = "emitBatch") {
  return Raw([&](TCompactProtocol& p) {
    p.writeMessageBegin(name, apache::thrift::protocol::T_ONEWAY, 7);
    p.writeStructBegin("args");
    p.writeFieldBegin("batch", apache::thrift::protocol::T_STRUCT, 1);
    p.writeStructBegin("Batch");
    writeBatchFields(p);
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
  });
}

void Process(TCompactProtocol& p, const jt::Process& process) {
  p.writeFieldBegin("process", apache::thrift::protocol::T_STRUCT, 1);
  process.write(&p);
  p.writeFieldEnd();
}

void Spans(TCompactProtocol& p, const std::vector<jt::Span>& spans) {
  p.writeFieldBegin("spans", apache::thrift::protocol::T_LIST, 2);
  // The list header carries the count and the element type, so exactly that many spans must
  // follow. An empty vector gives a present but empty list, which is not the same as leaving field
  // 2 out.
  p.writeListBegin(apache::thrift::protocol::T_STRUCT, static_cast<std::uint32_t>(spans.size()));
  for (const auto& span : spans) {
    span.write(&p);
  }
  p.writeListEnd();
  p.writeFieldEnd();
}

// The readers take a 16-bit length, so a case must stay under 65536 bytes: 65537 would be passed
// on as 1. A null `spares` picks the overload without them.
bool Read(const std::string& datagram, jt::Batch& batch, BatchSpares* spares = nullptr) {
  const auto length = static_cast<std::uint16_t>(datagram.size());
  return spares ? ReadEmitBatch(datagram.data(), length, batch, *spares)
                : ReadEmitBatch(datagram.data(), length, batch);
}

std::string TallyBytes(const SpanTally::Run& run) {
  return {run.Bytes().data(), run.Bytes().size()};
}

// The tally reader accepts exactly where the generated reader delivers, and
// appends the tally of what it delivers; a refusal leaves the run as it was.
void ExpectTallyOf(const std::string& datagram, bool delivered, const jt::Batch& expected) {
  SpanTally::Run run;
  run.Append(AgentDatagram::FullBatch(1));  // a run that holds a batch already
  // Copied before the read, so after a refusal `want` is still the one seeded batch and any bytes
  // the reader had begun to add would show as a difference.
  SpanTally::Run want = run;
  if (delivered) {
    want.Append(expected);
  }
  std::uint32_t spans = 12345;
  ASSERT_EQ(ReadEmitTally(datagram.data(), static_cast<std::uint16_t>(datagram.size()), run, spans),
            delivered)
      << "tally reader";
  EXPECT_EQ(TallyBytes(run), TallyBytes(want));
  ASSERT_EQ(run.Batches().size(), want.Batches().size());
  EXPECT_EQ(run.Batches().back().end, want.Batches().back().end);
  EXPECT_EQ(run.Batches().back().spans, want.Batches().back().spans);
  if (delivered) {
    EXPECT_EQ(spans, expected.spans.size());
  }
}

// The selecting reader accepts and tallies as the tally reader does, and
// copies exactly the spans each selection selects of what the generated
// reader delivers, in their order: into a fresh object and into one that
// held another batch, with and without spares. Selections that pick by
// service, by operation, both, of no span, and of another service while
// every service is wanted.
void ExpectSelectedOf(const std::string& datagram, bool delivered, const jt::Batch& expected) {
  const std::string service = expected.process.serviceName;
  const std::string operation =
      expected.spans.empty() ? std::string("op") : expected.spans.back().operationName;
  const struct {
    const char* name;
    std::vector<SpanSelection::Filter> filters;
    bool everyService;
  } selections[] = {
      {"its service", {{service, ""}}, false},
      {"an operation", {{"", operation}}, false},
      {"service and operation", {{"nobody", ""}, {service, operation}}, false},
      {"every span", {{"", ""}}, false},
      {"another service", {{"nobody", ""}}, false},
      {"another service, every service wanted", {{"nobody", operation}}, true},
      {"no filter, every service wanted", {}, true},
  };
  BatchSpares spares;
  for (const auto& selection : selections) {
    SCOPED_TRACE(selection.name);
    const SpanSelection selecting(selection.filters, {});
    const auto keep = [&](const jt::Span& span) {
      return selecting.Selects(service, span.operationName);
    };
    // Whether a batch is expected at all: if neither every service is wanted nor a filter takes
    // this service, the reader should report that it made none. For a batch of service "svc" this
    // is false under the "another service" selection.
    const bool made = selection.everyService || selecting.SelectsService(service);
    for (const bool reused : {false, true}) {
      SpanTally::Run run;
      SpanTally::Run tallied;
      std::uint32_t spans = 12345, tallySpans = 0;
      // Starts as the opposite of the wanted answer, so a reader that leaves it untouched cannot
      // pass. With `made` true it starts false.
      bool gotMade = !made;
      jt::Batch selected = reused ? AgentDatagram::FullBatch(3) : jt::Batch();
      BatchSpares none(0);
      ASSERT_EQ(ReadEmitSelected(datagram.data(), static_cast<std::uint16_t>(datagram.size()),
                                 selecting, selection.everyService, run, spans, selected, gotMade,
                                 reused ? spares : none),
                delivered);
      // The same datagram through the tally reader into an empty run gives the bytes to match; its
      // return value is checked in ExpectTallyOf. After a refusal both runs must still agree, but
      // the selected batch is not examined.
      ReadEmitTally(datagram.data(), static_cast<std::uint16_t>(datagram.size()), tallied,
                    tallySpans);
      EXPECT_EQ(TallyBytes(run), TallyBytes(tallied));
      if (!delivered) continue;
      EXPECT_EQ(spans, expected.spans.size());
      ASSERT_EQ(gotMade, made);
      if (made) {
        EXPECT_EQ(BatchCompare::SelectedDifferences(selected, expected, keep), "")
            << (reused ? "reused" : "fresh");
      }
    }
  }
}

// The fast reader must deliver what the generated reader delivers, or refuse
// where it refuses; from a fresh object, from one full of another batch, and
// from objects filled with the spares another batch's elements went to.
void ExpectSameAsGenerated(const std::string& datagram, bool delivered) {
  jt::Batch expected;
  ASSERT_EQ(BatchCompare::GeneratedRead(datagram, expected), delivered) << "generated reader";
  ExpectTallyOf(datagram, delivered, expected);
  ExpectSelectedOf(datagram, delivered, expected);
  BatchSpares spares;
  jt::Batch shrunk;
  // Six full spans, then a batch with none, both read into one object: the second read has no use
  // for the six and passes them to `spares`. The assertion after it makes sure the starts with
  // spares really have some to draw on.
  ASSERT_TRUE(Read(AgentDatagram::EmitBatch(AgentDatagram::FullBatch(6)), shrunk, &spares));
  ASSERT_TRUE(Read(AgentDatagram::EmitBatch(AgentDatagram::BatchOf("svc", {})), shrunk, &spares));
  ASSERT_FALSE(spares.Spans().items.empty());
  const struct {
    const char* name;
    jt::Batch batch;
    bool spares;
  } starts[] = {{"fresh", {}, false},
                {"reused", AgentDatagram::FullBatch(4), false},
                {"fresh with spares", {}, true},
                {"reused with spares", AgentDatagram::FullBatch(2), true}};
  // Taken by value, since the read overwrites the batch. The two starts with spares share one
  // object, so the second draws on what the first left.
  for (auto start : starts) {
    const bool read = Read(datagram, start.batch, start.spares ? &spares : nullptr);
    ASSERT_EQ(read, delivered) << start.name;
    if (read) {
      EXPECT_EQ(BatchCompare::Differences(start.batch, expected), "") << start.name;
    }
  }
}

struct Case {
  const char* name;
  std::string datagram;
  bool delivered;
};

jt::Tag BoolTag(const std::string& key, bool value) {
  jt::Tag tag;
  tag.key = key;
  tag.vType = jt::TagType::BOOL;
  // The setter also marks the optional field as set; assigning vBool alone would leave it out when
  // the tag is written.
  tag.__set_vBool(value);
  return tag;
}

// A span of `operation` whose tags field comes once per list given.
void SpanWithTagLists(TCompactProtocol& p, const std::string& operation,
                      const std::vector<std::vector<jt::Tag>>& lists) {
  p.writeStructBegin("Span");
  // Ids 1 to 4 are the span's four 64-bit ids, each given its own number as value. One field name
  // serves for all of them because the compact protocol sends ids and types, not names.
  // writeFieldEnd is left out throughout: in this protocol it writes nothing.
  for (std::int16_t id = 1; id <= 4; ++id) {
    p.writeFieldBegin("id", apache::thrift::protocol::T_I64, id);
    p.writeI64(id);
  }
  p.writeFieldBegin("operationName", apache::thrift::protocol::T_STRING, 5);
  p.writeString(operation);
  p.writeFieldBegin("flags", apache::thrift::protocol::T_I32, 7);
  p.writeI32(1);
  p.writeFieldBegin("startTime", apache::thrift::protocol::T_I64, 8);
  p.writeI64(1);
  p.writeFieldBegin("duration", apache::thrift::protocol::T_I64, 9);
  p.writeI64(2500);
  for (const auto& tags : lists) {
    // Each round repeats field 10 with a list of its own, so two lists give one span with its tags
    // field twice; no list at all gives a span whose tags are not set.
    p.writeFieldBegin("tags", apache::thrift::protocol::T_LIST, 10);
    p.writeListBegin(apache::thrift::protocol::T_STRUCT, static_cast<std::uint32_t>(tags.size()));
    for (const auto& tag : tags) {
      tag.write(&p);
    }
  }
  p.writeFieldStop();
  p.writeStructEnd();
}

// What counting reads of a span: the first "error" tag of its last tags
// list, a boolean true only; names too long to count.
std::vector<Case> CountingCases() {
  jt::Process bare;
  bare.serviceName = "bare";
  const auto spansOf = [&](const std::vector<std::function<void(TCompactProtocol&)>>& spans) {
    return Call([&](TCompactProtocol& p) {
      Process(p, bare);
      p.writeFieldBegin("spans", apache::thrift::protocol::T_LIST, 2);
      p.writeListBegin(apache::thrift::protocol::T_STRUCT,
                       static_cast<std::uint32_t>(spans.size()));
      for (const auto& span : spans) {
        span(p);
      }
    });
  };
  const auto span = [](std::vector<std::vector<jt::Tag>> lists) {
    return [lists](TCompactProtocol& p) { SpanWithTagLists(p, "op", lists); };
  };
  // The "error tags" row must stay first with its five spans, because
  // TalliesCountWhatTheBatchTells reads it by index 0 and expects its flags in that order.
  return {
      {"error tags",
       spansOf({span({{BoolTag("x", true), BoolTag("error", true)}}),
                span({{AgentDatagram::StringTag("error", "true"), BoolTag("error", true)}}),
                span({{BoolTag("error", false), BoolTag("error", true)}}),
                span({{BoolTag("errors", true), BoolTag("Error", true)}}), span({{}})}),
       true},
      {"repeated tags: the last list decides",
       spansOf({span({{BoolTag("error", true)}, {}}), span({{}, {BoolTag("error", true)}})}), true},
      {"a tag's key given twice: the last", Call([&](TCompactProtocol& p) {
         Process(p, bare);
         p.writeFieldBegin("spans", apache::thrift::protocol::T_LIST, 2);
         p.writeListBegin(apache::thrift::protocol::T_STRUCT, 1);
         p.writeStructBegin("Span");
         for (std::int16_t id : {1, 2, 3, 4, 8, 9}) {
           p.writeFieldBegin("id", apache::thrift::protocol::T_I64, id);
           p.writeI64(id);
         }
         p.writeFieldBegin("operationName", apache::thrift::protocol::T_STRING, 5);
         p.writeString("op");
         p.writeFieldBegin("flags", apache::thrift::protocol::T_I32, 7);
         p.writeI32(0);
         p.writeFieldBegin("tags", apache::thrift::protocol::T_LIST, 10);
         p.writeListBegin(apache::thrift::protocol::T_STRUCT, 1);
         p.writeStructBegin("Tag");
         p.writeFieldBegin("key", apache::thrift::protocol::T_STRING, 1);
         p.writeString("x");
         p.writeFieldBegin("vType", apache::thrift::protocol::T_I32, 2);
         p.writeI32(jt::TagType::BOOL);
         p.writeFieldBegin("vBool", apache::thrift::protocol::T_BOOL, 5);
         p.writeBool(true);
         // The key comes again after the value: read as "x" with true at first, the tag ends up as
         // "error" with true. A reader that judged the tag when it met the first key, or the
         // value, would count no error; it can only decide at the tag's stop.
         p.writeFieldBegin("key", apache::thrift::protocol::T_STRING, 1);
         p.writeString("error");
         p.writeFieldStop();
         p.writeStructEnd();
         p.writeFieldStop();
         p.writeStructEnd();
       }),
       true},
      {"names too long to count",
       AgentDatagram::EmitBatch(
           AgentDatagram::BatchOf(std::string(SpanTally::kMaxNameBytes + 1, 's'),
                                  {std::string(SpanTally::kMaxNameBytes, 'o'), "short"})),
       true},
      {"an operation too long to count", Call([&](TCompactProtocol& p) {
         Process(p, bare);
         p.writeFieldBegin("spans", apache::thrift::protocol::T_LIST, 2);
         p.writeListBegin(apache::thrift::protocol::T_STRUCT, 2);
         SpanWithTagLists(p, std::string(SpanTally::kMaxNameBytes + 1, 'o'),
                          {{BoolTag("error", true)}});
         SpanWithTagLists(p, "op", {{BoolTag("error", true)}});
       }),
       true},
  };
}

std::vector<Case> Cases() {
  const jt::Batch full = AgentDatagram::FullBatch(3);
  jt::Process bare;
  bare.serviceName = "bare";
  std::vector<Case> cases = {
      {"full batch", AgentDatagram::EmitBatch(full), true},
      {"no spans", AgentDatagram::EmitBatch(AgentDatagram::BatchOf("svc", {})), true},
      {"empty names", AgentDatagram::EmitBatch(AgentDatagram::BatchOf("", {"", ""})), true},
      {"later batch fields skipped", Call([&](TCompactProtocol& p) {
         Process(p, full.process);
         Spans(p, full.spans);
         // Fields 3 and 4 have to be passed over by wire type alone. The struct holds values of
         // many shapes, because a skip that miscounts one of them by a byte would read the rest of
         // the message out of step.
         p.writeFieldBegin("seqNo", apache::thrift::protocol::T_I64, 3);
         p.writeI64(-5);
         p.writeFieldBegin("stats", apache::thrift::protocol::T_STRUCT, 4);
         p.writeStructBegin("stats");
         p.writeFieldBegin("n", apache::thrift::protocol::T_DOUBLE, 1);
         p.writeDouble(2.5);
         p.writeFieldBegin("b", apache::thrift::protocol::T_BOOL, 2);
         p.writeBool(true);
         p.writeFieldBegin("m", apache::thrift::protocol::T_MAP, 3);
         p.writeMapBegin(apache::thrift::protocol::T_STRING, apache::thrift::protocol::T_BOOL, 2);
         p.writeString("a");
         p.writeBool(true);
         p.writeString("b");
         p.writeBool(false);
         p.writeFieldBegin("s", apache::thrift::protocol::T_SET, 4);
         p.writeSetBegin(apache::thrift::protocol::T_I16, 3);
         p.writeI16(1);
         p.writeI16(-2);
         // Zigzag makes 300 into 600, a varint of two bytes, where 1 and -2 take one: set elements
         // cannot be skipped by count times a fixed size.
         p.writeI16(300);
         p.writeFieldBegin("e", apache::thrift::protocol::T_MAP, 5);
         // An empty map is a single zero byte, without the byte that names key and value types, so
         // a skip must not look for one.
         p.writeMapBegin(apache::thrift::protocol::T_BYTE, apache::thrift::protocol::T_LIST, 0);
         p.writeFieldStop();
         p.writeStructEnd();
       }),
       true},
      {"repeated process keeps the first one's tags", Call([&](TCompactProtocol& p) {
         Process(p, full.process);
         // `bare` writes no tags, and the generated reader reads the second process into the same
         // object: the name becomes "bare" while the tags of the first stay.
         Process(p, bare);
         Spans(p, full.spans);
       }),
       true},
      {"repeated spans: the last list", Call([&](TCompactProtocol& p) {
         Process(p, bare);
         Spans(p, full.spans);
         Spans(p, AgentDatagram::BatchOf("x", {"one"}).spans);
       }),
       true},
      {"known field of another type is skipped", Call([&](TCompactProtocol& p) {
         p.writeFieldBegin("process", apache::thrift::protocol::T_STRING, 1);
         p.writeString("not a process");
         Process(p, bare);
         p.writeFieldBegin("spans", apache::thrift::protocol::T_BOOL, 2);
         p.writeBool(false);
         Spans(p, full.spans);
       }),
       true},
      {"list of tags declared with another element type", Call([&](TCompactProtocol& p) {
         p.writeFieldBegin("process", apache::thrift::protocol::T_STRUCT, 1);
         p.writeStructBegin("Process");
         p.writeFieldBegin("serviceName", apache::thrift::protocol::T_STRING, 1);
         p.writeString("svc");
         p.writeFieldBegin("tags", apache::thrift::protocol::T_LIST, 2);
         // The header says 64-bit integers but a tag struct follows. The generated code ignores
         // the declared element type and reads tags, so refusing or skipping by that type would
         // differ from it.
         p.writeListBegin(apache::thrift::protocol::T_I64, 1);
         AgentDatagram::StringTag("k", "v").write(&p);
         p.writeFieldStop();
         p.writeStructEnd();
         Spans(p, {});
       }),
       true},
      {"missing required span field", Call([&](TCompactProtocol& p) {
         Process(p, bare);
         p.writeFieldBegin("spans", apache::thrift::protocol::T_LIST, 2);
         p.writeListBegin(apache::thrift::protocol::T_STRUCT, 1);
         p.writeStructBegin("Span");
         p.writeFieldBegin("traceIdLow", apache::thrift::protocol::T_I64, 1);
         p.writeI64(1);
         p.writeFieldStop();
         p.writeStructEnd();
       }),
       false},
      {"missing spans", Call([&](TCompactProtocol& p) { Process(p, bare); }), false},
      {"set of bools skipped byte by byte", Call([&](TCompactProtocol& p) {
         Process(p, bare);
         Spans(p, {});
         p.writeFieldBegin("x", apache::thrift::protocol::T_LIST, 9);
         // In a list each bool is one byte, unlike a bool field, whose value sits in its header; a
         // skip that gave them no bytes would take the first for a field header.
         p.writeListBegin(apache::thrift::protocol::T_BOOL, 3);
         p.writeBool(true);
         p.writeBool(false);
         p.writeBool(true);
       }),
       true},
      {"call without its batch delivers an empty one", Raw([](TCompactProtocol& p) {
         // T_CALL here, where Call writes T_ONEWAY: both are accepted as calls. An argument record
         // without its batch leaves the batch in its default state.
         p.writeMessageBegin("emitBatch", apache::thrift::protocol::T_CALL, 1);
         p.writeStructBegin("args");
         p.writeFieldStop();
         p.writeStructEnd();
       }),
       true},
      {"zipkin batch", AgentDatagram::EmitZipkinBatch({}), false},
      {"unknown method", Call([&](TCompactProtocol& p) { Spans(p, {}); }, "emitBatcH"), false},
      {"reply instead of a call",
       std::string("\x82\x41\x00\x09"
                   "emitBatch",
                   13),
       false},
      {"empty", "", false},
  };
  // Nesting beyond the protocol's limit in a skipped field.
  cases.push_back({"nesting limit", Call([&](TCompactProtocol& p) {
                     Process(p, bare);
                     Spans(p, {});
                     // Seventy levels are past the 64 Thrift allows by default. All of them are
                     // closed again by the second loop, so depth is the only ground for refusal.
                     for (int i = 0; i < 70; ++i) {
                       p.writeFieldBegin("x", apache::thrift::protocol::T_STRUCT, 9);
                       p.writeStructBegin("x");
                     }
                     for (int i = 0; i < 70; ++i) {
                       p.writeFieldStop();
                       p.writeStructEnd();
                     }
                   }),
                   false});
  return cases;
}

TEST(BatchReader, MatchesTheGeneratedReader) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    ExpectSameAsGenerated(c.datagram, c.delivered);
  }
}

TEST(BatchReader, TalliesCountWhatTheBatchTells) {
  for (const auto& c : CountingCases()) {
    SCOPED_TRACE(c.name);
    ExpectSameAsGenerated(c.datagram, c.delivered);
  }
  // The error flags themselves, read back: the table above holds the two
  // readers to each other, this to what counting means.
  const std::string errors = CountingCases()[0].datagram;
  SpanTally::Run run;
  std::uint32_t spans = 0;
  ASSERT_TRUE(ReadEmitTally(errors.data(), static_cast<std::uint16_t>(errors.size()), run, spans));
  ASSERT_EQ(spans, 5u);
  // Each Take moves `at` forward. The order read is the batch's span count, the service name with
  // a 16-bit length ahead of it, then for each span its duration, error flag and operation name,
  // again behind its length.
  const char* at = run.Bytes().data();
  EXPECT_EQ(SpanTally::Take<std::uint32_t>(at), 5u);
  // The inner Take is evaluated before TakeName's body runs, so the length is already consumed
  // when the name is read.
  EXPECT_EQ(SpanTally::TakeName(at, SpanTally::Take<std::uint16_t>(at)), "bare");
  std::vector<int> flags;
  for (std::uint32_t i = 0; i < spans; ++i) {
    EXPECT_EQ(SpanTally::Take<std::int64_t>(at), 2500);
    flags.push_back(SpanTally::Take<std::uint8_t>(at));
    EXPECT_EQ(SpanTally::TakeName(at, SpanTally::Take<std::uint16_t>(at)), "op");
  }
  // Only the first span counts as an error: the second's first "error" tag is a string, the
  // third's is false, the fourth's keys only resemble it, and the fifth has no tags.
  EXPECT_EQ(flags, (std::vector<int>{1, 0, 0, 0, 0}));
}

// Every prefix and every one-byte change of a full datagram: the two readers
// agree on all of them, including the edges of the message-size budget, which
// counts varints only while ten bytes are left, and of the 10-byte varint.
TEST(BatchReader, AgreesOnEveryTruncationAndByteChange) {
  const std::string good = AgentDatagram::EmitBatch(AgentDatagram::FullBatch(2));
  int delivered = 0;
  auto check = [&](const std::string& datagram) {
    jt::Batch expected;
    const bool generated = BatchCompare::GeneratedRead(datagram, expected);
    jt::Batch batch = AgentDatagram::FullBatch(3);
    const bool read =
        ReadEmitBatch(datagram.data(), static_cast<std::uint16_t>(datagram.size()), batch);
    ASSERT_EQ(read, generated);
    ExpectTallyOf(datagram, generated, expected);
    ExpectSelectedOf(datagram, generated, expected);
    if (read) {
      ++delivered;
      ASSERT_EQ(BatchCompare::Differences(batch, expected), "");
    }
  };
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE("prefix " + std::to_string(n));
    check(good.substr(0, n));
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    // A zero where a field header is due ends the struct early; 0x80 and 0xff have the
    // continuation bit set, so a varint runs on into the next byte, while 0x7f is the largest that
    // ends in one.
    for (int value : {0x00, 0x01, 0x0f, 0x19, 0x7f, 0x80, 0xff}) {
      std::string changed = good;
      changed[i] = static_cast<char>(value);
      SCOPED_TRACE("byte " + std::to_string(i) + " = " + std::to_string(value));
      check(changed);
    }
  }
  EXPECT_GT(delivered, 100);  // the changes reach past the refusals
}

TEST(BatchReader, VarintsUpToTenBytes) {
  // An i64 field written as a varint of up to 10 bytes is read; 11 bytes
  // are refused.
  auto withSeqNo = [](int bytes, char filler, char last) {
    std::string varint(static_cast<std::size_t>(bytes - 1), filler);
    varint.push_back(last);
    const std::string head = Call([&](TCompactProtocol& p) {
      Process(p, jt::Process());
      Spans(p, {});
    });
    // Before the batch's stop and the argument record's: field 3, i64.
    std::string datagram = head.substr(0, head.size() - 2);
    // 0x16 is a step of 1 from field 2 in the high half and type 6, the compact i64, in the low
    // half.
    datagram += '\x16';
    datagram += varint;
    datagram += std::string("\x00\x00", 2);
    return datagram;
  };
  // Up to 7 bytes the varint ends within ten bytes of the datagram's end,
  // where each byte is checked against it; from 8 on it is read without,
  // the first eight bytes as one word. Every group bit clear but the last
  // byte's lowest, all set, and set in every other group: a group put in
  // the wrong place shows in the value.
  const struct {
    char filler;
    char last;
  } patterns[] = {{'\x80', '\x01'}, {'\xff', '\x7f'}, {'\xd5', '\x2a'}};
  for (const auto& pattern : patterns) {
    // Two stop bytes follow the varint: at 7 bytes, 9 are left from its first byte on; at 8 there
    // are ten, which is where the reading without checks can begin.
    for (int bytes = 1; bytes <= 11; ++bytes) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes, filler " +
                   std::to_string(static_cast<unsigned char>(pattern.filler)));
      ExpectSameAsGenerated(withSeqNo(bytes, pattern.filler, pattern.last), bytes <= 10);
    }
  }
}

TEST(BatchReader, HeldBytesCountsStringsAndListsOutsideTheObjects) {
  jt::Batch batch;
  EXPECT_EQ(HeldBytes(batch), 0u);
  batch.process.serviceName = std::string(1000, 's');
  batch.spans.resize(10);
  // Only a lower bound, since a string or vector may reserve more than it uses.
  EXPECT_GE(HeldBytes(batch), 1000 + 10 * sizeof(jt::Span));
}

}  // namespace
