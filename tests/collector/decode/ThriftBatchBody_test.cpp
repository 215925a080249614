#include "collector/decode/ThriftBatchBody.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
