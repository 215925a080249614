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
  p.writeListBegin(apache::thrift::protocol::T_STRUCT, static_cast<std::uint32_t>(spans.size()));
  for (const auto& span : spans) {
    span.write(&p);
  }
  p.writeListEnd();
  p.writeFieldEnd();
}

bool Read(const std::string& datagram, jt::Batch& batch, BatchSpares* spares = nullptr) {
  const auto length = static_cast<std::uint16_t>(datagram.size());
  return spares ? ReadEmitBatch(datagram.data(), length, batch, *spares)
                : ReadEmitBatch(datagram.data(), length, batch);
}

// The fast reader must deliver what the generated reader delivers, or refuse
// where it refuses; from a fresh object, from one full of another batch, and
// from objects filled with the spares another batch's elements went to.
void ExpectSameAsGenerated(const std::string& datagram, bool delivered) {
  jt::Batch expected;
  ASSERT_EQ(BatchCompare::GeneratedRead(datagram, expected), delivered) << "generated reader";
  BatchSpares spares;
  jt::Batch shrunk;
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
         p.writeI16(300);
         p.writeFieldBegin("e", apache::thrift::protocol::T_MAP, 5);
         p.writeMapBegin(apache::thrift::protocol::T_BYTE, apache::thrift::protocol::T_LIST, 0);
         p.writeFieldStop();
         p.writeStructEnd();
       }),
       true},
      {"repeated process keeps the first one's tags", Call([&](TCompactProtocol& p) {
         Process(p, full.process);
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
         p.writeListBegin(apache::thrift::protocol::T_BOOL, 3);
         p.writeBool(true);
         p.writeBool(false);
         p.writeBool(true);
       }),
       true},
      {"call without its batch delivers an empty one", Raw([](TCompactProtocol& p) {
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
  EXPECT_GE(HeldBytes(batch), 1000 + 10 * sizeof(jt::Span));
}

}  // namespace
