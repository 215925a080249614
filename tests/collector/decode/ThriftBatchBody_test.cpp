#include "collector/decode/ThriftBatchBody.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "collector/capture/ScapFormat.h"
#include "collector/decode/FormatDecoding.h"
#include "tests/support/AgentDatagram.h"

namespace {

namespace jt = jaegertracing::thrift;

// A body holding the batch's process and no spans list: what a client that
// leaves out a required field sends.
std::string ProcessOnly(const jt::Process& process) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  protocol.writeStructBegin("Batch");
  protocol.writeFieldBegin("process", apache::thrift::protocol::T_STRUCT, 1);
  process.write(&protocol);
  protocol.writeFieldEnd();
  protocol.writeFieldStop();
  protocol.writeStructEnd();
  return buffer->getBufferAsString();
}

// Bodies read one after another by one decoder, as the span processor
// reads them: each batch exactly as sent (nothing left of the one before),
// and each refusal with its reason, the next body read whole again.
TEST(ThriftBatchBody, ReadsBatchesAndRefusesEverythingElseByName) {
  const jt::Batch full = AgentDatagram::FullBatch(3);
  jt::Batch bare = AgentDatagram::BatchOf("bare", {"one"});
  jt::Batch empty = bare;
  empty.spans.clear();
  const std::string good = AgentDatagram::BatchBody(full);
  // A string declared 2 GB long in a body of a few bytes.
  const std::string hugeString("\x0c\x00\x01\x0b\x00\x01\x7f\xff\xff\xff", 10);
  const struct {
    const char* name;
    std::string body;
    const jt::Batch* batch;  // null: refused
    const char* error;       // a part of the reason
  } cases[] = {
      {"a batch", good, &full, ""},
      {"a smaller batch after it", AgentDatagram::BatchBody(bare), &bare, ""},
      {"a batch of no spans", AgentDatagram::BatchBody(empty), &empty, ""},
      {"an agent datagram", AgentDatagram::EmitBatchBinary(full), nullptr, "Thrift binary"},
      {"cut short", good.substr(0, good.size() - 5), nullptr, "Thrift binary"},
      {"a byte after the batch", good + "x", nullptr, "1 bytes follow the batch"},
      {"no spans list", ProcessOnly(full.process), nullptr, "Thrift binary"},
      {"a string past the body", hugeString, nullptr, "Thrift binary"},
      {"an empty body", "", nullptr, "Thrift binary"},
      {"the batch again", good, &full, ""},
  };
  const auto decoder = kFormatDecodings.Find(Scap::Format::kJaegerBatchBinary)->body();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Otlp::DecodeResult& result = decoder->Decode(c.body);
    EXPECT_EQ(result.ok, c.batch != nullptr) << result.error;
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_EQ(result.rejected, 0u);
    if (c.batch == nullptr || c.batch->spans.empty()) {
      EXPECT_TRUE(result.batches.empty());
      EXPECT_EQ(result.spans, 0u);
      continue;
    }
    ASSERT_EQ(result.batches.size(), 1u);
    EXPECT_EQ(result.batches.front(), *c.batch);
    EXPECT_EQ(result.spans, c.batch->spans.size());
  }
}

// Each bound of one batch (small ones here) refuses the batch whole by
// name; a batch at every bound is taken. A spans list declared longer than
// the elements' bound is refused as declared, before its spans are made.
TEST(ThriftBatchBody, RefusesBatchesOverTheBoundsByName) {
  Otlp::Limits limits;
  limits.maxSpans = 3;
  limits.maxAttributes = 2;
  limits.maxEvents = 2;
  limits.maxLinks = 2;
  limits.maxElements = 16;
  limits.maxString = 8;
  using Shape = std::function<void(jt::Batch&)>;
  const auto tags = [](int count) {
    std::vector<jt::Tag> list;
    for (int i = 0; i < count; ++i) list.push_back(AgentDatagram::StringTag("k", "v"));
    return list;
  };
  // Three spans of two tags, two logs of two fields, two references, and
  // the process with two tags: 3 + 3 * (2 + 2 + 4 + 2) + 2 = 35 elements.
  // Rows that test one bound give the batch room for the others.
  const struct {
    const char* name;
    std::size_t maxElements;
    Shape shape;
    const char* error;  // empty: taken
  } cases[] = {
      {"at every bound", 35, [](jt::Batch&) {}, ""},
      {"one element too many", 34, [](jt::Batch&) {}, "more than 34 elements in the batch"},
      {"a span too many", 64, [](jt::Batch& b) { b.spans.push_back(b.spans.front()); },
       "more than 3 spans in the batch"},
      {"a process tag too many", 64, [&](jt::Batch& b) { b.process.tags = tags(3); },
       "more than 2 tags in the process"},
      {"a span tag too many", 64, [&](jt::Batch& b) { b.spans.back().tags = tags(3); },
       "more than 2 tags in one span"},
      {"a log too many", 64,
       [](jt::Batch& b) { b.spans.back().logs.push_back(b.spans.back().logs.front()); },
       "more than 2 logs in one span"},
      {"a log field too many", 64,
       [&](jt::Batch& b) { b.spans.back().logs.back().fields = tags(3); },
       "more than 2 fields in one log"},
      {"a reference too many", 64,
       [](jt::Batch& b) { b.spans.back().references.push_back(b.spans.back().references.front()); },
       "more than 2 references in one span"},
      {"a long operation name", 64,
       [](jt::Batch& b) { b.spans.back().operationName = "123456789"; },
       "an operation name of 9 bytes (at most 8)"},
      {"a long service name", 64, [](jt::Batch& b) { b.process.serviceName = "123456789"; },
       "service name of 9 bytes"},
      {"a long tag value", 64,
       [](jt::Batch& b) { b.spans.back().logs.back().fields.back().__set_vStr("123456789"); },
       "a tag value of 9 bytes"},
      {"a long binary tag", 64,
       [](jt::Batch& b) { b.process.tags.back().__set_vBinary("123456789"); },
       "a tag value of 9 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jt::Batch batch = AgentDatagram::BatchOf("shop", {"a", "b", "c"});
    batch.process.__set_tags(tags(2));
    for (auto& span : batch.spans) {
      span.__set_tags(tags(2));
      jt::Log log;
      log.fields = tags(2);
      span.__set_logs({log, log});
      jt::SpanRef reference;
      reference.spanId = 7;
      span.__set_references({reference, reference});
    }
    c.shape(batch);
    limits.maxElements = c.maxElements;
    ThriftBatchBody reader(limits);
    jt::Batch read;
    std::string error;
    EXPECT_EQ(reader.Read(AgentDatagram::BatchBody(batch), read, error), *c.error == '\0');
    EXPECT_TRUE(*c.error == '\0' ? error.empty() : error.find(c.error) != std::string::npos)
        << error;
  }

  // A spans list declared 300,000 long, each span the one byte of an empty
  // struct, in a body of about 300 KB: over the elements' bound at its
  // declaration, before 300,000 spans are made.
  std::string declared("\x0f\x00\x02\x0c", 4);
  const std::uint32_t count = 300000;
  for (const int shift : {24, 16, 8, 0}) declared.push_back(static_cast<char>(count >> shift));
  declared.append(count, '\0');
  ThriftBatchBody reader;
  jt::Batch read;
  std::string error;
  EXPECT_FALSE(reader.Read(declared, read, error));
  EXPECT_EQ(error, "more than 262144 elements in the batch");
}

}  // namespace
