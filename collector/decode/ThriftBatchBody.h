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

#include "collector/thrift/jaeger_types.h"

class DatagramTransport;
class BinaryDatagramProtocol;

class ThriftBatchBody {
 public:
  // The longest body it reads (the doors' body bound).
  static constexpr std::size_t kMaxBody = 4 << 20;

  ThriftBatchBody();
  ~ThriftBatchBody();
  ThriftBatchBody(const ThriftBatchBody&) = delete;
  ThriftBatchBody& operator=(const ThriftBatchBody&) = delete;

  // Reads the body into batch (its old contents replaced). False: refused
  // whole, with why in error ("Thrift binary protocol: ..."): not a Batch,
  // a required field missing, longer than kMaxBody, or bytes after it.
  bool Read(std::string_view body, jaegertracing::thrift::Batch& batch, std::string& error);

 private:
  std::shared_ptr<DatagramTransport> input_;
  std::shared_ptr<BinaryDatagramProtocol> protocol_;
};
