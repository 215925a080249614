#pragma once

// A Jaeger collector's HTTP body: one jaeger.thrift `Batch` struct in
// Thrift's binary protocol, no message around it, as Jaeger clients post it
// to /api/traces. Read by the binary reader the agent's binary datagrams
// are read with (ThriftDatagram.h: every type byte checked, strings and
// lists bounded by the body), so that the door and the forwarder read the
// same bytes alike. One thread at a time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "collector/decode/OtlpLimits.h"
#include "collector/thrift/jaeger_types.h"

class DatagramTransport;
class BatchBodyProtocol;

class ThriftBatchBody {
 public:
  // The longest body it reads (the doors' body bound).
  static constexpr std::size_t kMaxBody = 4 << 20;

  // limits: what one batch may hold, the OTLP doors' bounds of one request
  // read in Jaeger's terms (spans; tags of a span or the process and fields
  // of a log as attributes; logs as events; references as links; every
  // list element as an element; every string and binary value), so that a
  // batch taken here is forwarded as one request the OTLP doors take.
  explicit ThriftBatchBody(const Otlp::Limits& limits = {});
  ~ThriftBatchBody();
  ThriftBatchBody(const ThriftBatchBody&) = delete;
  ThriftBatchBody& operator=(const ThriftBatchBody&) = delete;

  // Reads the body into batch (its old contents replaced). False: refused
  // whole, with why in error ("Thrift binary protocol: ...", "more than
  // 65536 spans in the batch"): not a Batch, a required field missing,
  // longer than kMaxBody, over a bound, or bytes after it.
  bool Read(std::string_view body, jaegertracing::thrift::Batch& batch, std::string& error);

 private:
  Otlp::Limits limits_;
  std::shared_ptr<DatagramTransport> input_;
  std::shared_ptr<BatchBodyProtocol> protocol_;
};
