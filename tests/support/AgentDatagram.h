#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "collector/thrift/Agent.h"

// Datagrams as an agent sends them: one one-way call in the compact
// protocol, made by the generated client.
namespace AgentDatagram {

namespace detail {
struct Writer {
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> buffer =
      std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  std::shared_ptr<apache::thrift::protocol::TCompactProtocol> protocol =
      std::make_shared<apache::thrift::protocol::TCompactProtocol>(buffer);
};
}  // namespace detail

inline std::string EmitBatch(const jaegertracing::thrift::Batch& batch) {
  detail::Writer w;
  jaegertracing::agent::thrift::AgentClient(w.protocol).emitBatch(batch);
  return w.buffer->getBufferAsString();
}

inline std::string EmitZipkinBatch(const std::vector<twitter::zipkin::thrift::Span>& spans) {
  detail::Writer w;
  jaegertracing::agent::thrift::AgentClient(w.protocol).emitZipkinBatch(spans);
  return w.buffer->getBufferAsString();
}

// The same calls in the binary protocol, as the Jaeger agent's second port
// takes them: with a version word (strict), or an old-style header.
namespace detail {
inline std::shared_ptr<apache::thrift::transport::TMemoryBuffer> BinaryBuffer() {
  return std::make_shared<apache::thrift::transport::TMemoryBuffer>();
}
inline std::shared_ptr<apache::thrift::protocol::TBinaryProtocol> BinaryProtocol(
    const std::shared_ptr<apache::thrift::transport::TMemoryBuffer>& buffer, bool strict) {
  return std::make_shared<apache::thrift::protocol::TBinaryProtocol>(buffer, 0, 0, false, strict);
}
}  // namespace detail

inline std::string EmitBatchBinary(const jaegertracing::thrift::Batch& batch, bool strict = true) {
  auto buffer = detail::BinaryBuffer();
  jaegertracing::agent::thrift::AgentClient(detail::BinaryProtocol(buffer, strict))
      .emitBatch(batch);
  return buffer->getBufferAsString();
}

// A Jaeger collector's HTTP body: the batch alone in the binary protocol,
// as clients post it to /api/traces.
inline std::string BatchBody(const jaegertracing::thrift::Batch& batch) {
  auto buffer = detail::BinaryBuffer();
  batch.write(detail::BinaryProtocol(buffer, true).get());
  return buffer->getBufferAsString();
}

inline std::string EmitZipkinBatchBinary(const std::vector<twitter::zipkin::thrift::Span>& spans) {
  auto buffer = detail::BinaryBuffer();
  jaegertracing::agent::thrift::AgentClient(detail::BinaryProtocol(buffer, true))
      .emitZipkinBatch(spans);
  return buffer->getBufferAsString();
}

inline jaegertracing::thrift::Tag StringTag(const std::string& key, const std::string& value) {
  jaegertracing::thrift::Tag tag;
  tag.key = key;
  tag.vType = jaegertracing::thrift::TagType::STRING;
  tag.__set_vStr(value);
  return tag;
}

// A batch of `service` with one span per operation (trace 42, span ids from
// 1, started now, 1.5 ms each).
inline jaegertracing::thrift::Batch BatchOf(const std::string& service,
                                            const std::vector<std::string>& operations) {
  jaegertracing::thrift::Batch batch;
  batch.process.serviceName = service;
  int id = 1;
  for (const auto& operation : operations) {
    jaegertracing::thrift::Span span;
    span.traceIdLow = 42;
    span.spanId = id++;
    span.operationName = operation;
    span.startTime = static_cast<int64_t>(std::time(nullptr)) * 1'000'000;
    span.duration = 1500;
    batch.spans.push_back(span);
  }
  return batch;
}

// A batch that sets every field of every structure, for round-trip checks.
inline jaegertracing::thrift::Batch FullBatch(int spans = 1) {
  namespace jt = jaegertracing::thrift;
  jt::Batch batch;
  batch.process.serviceName = "checkout";
  batch.process.__set_tags({StringTag("hostname", "host-1")});
  for (int i = 0; i < spans; ++i) {
    jt::Span span;
    span.traceIdLow = -2;
    span.traceIdHigh = 0x0123456789abcdefLL;
    span.spanId = 1000 + i;
    span.parentSpanId = 7;
    span.operationName = "GET /cart";
    jt::SpanRef ref;
    ref.refType = jt::SpanRefType::FOLLOWS_FROM;
    ref.traceIdLow = 11;
    ref.traceIdHigh = 12;
    ref.spanId = 13;
    span.__set_references({ref});
    span.flags = 1;
    span.startTime = 1700000000123456LL;
    span.duration = 4321;
    jt::Tag d, b, l, bin;
    d.key = "ratio";
    d.vType = jt::TagType::DOUBLE;
    d.__set_vDouble(0.25);
    b.key = "error";
    b.vType = jt::TagType::BOOL;
    b.__set_vBool(true);
    l.key = "retries";
    l.vType = jt::TagType::LONG;
    l.__set_vLong(-3);
    bin.key = "blob";
    bin.vType = jt::TagType::BINARY;
    bin.__set_vBinary(std::string("\0\x01\xff", 3));
    span.__set_tags({StringTag("workflow", "deploy"), d, b, l, bin});
    jt::Log log;
    log.timestamp = 1700000000200000LL;
    log.fields = {StringTag("event", "retry")};
    span.__set_logs({log});
    batch.spans.push_back(span);
  }
  return batch;
}

}  // namespace AgentDatagram
