#pragma once

#include <cstdint>
#include <memory>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "collector/intake/BufferPool.h"

// The generated Thrift reader's view of one datagram: the memory transport
// and the compact and binary protocols with the bounds the span processor
// decodes with.
// The fast batch reader (BatchReader.h) must accept exactly what this pair
// accepts, so both live here for the decoder and the tests that compare them.

// A memory transport that observes one datagram and tells the protocol how
// many bytes the message can have at most, so that declared sizes are checked
// against the datagram rather than against Thrift's 100 MB default.
class DatagramTransport : public apache::thrift::transport::TMemoryBuffer {
 public:
  DatagramTransport()
      : TMemoryBuffer(0u, std::make_shared<apache::thrift::TConfiguration>(
                              static_cast<int>(BufferPool::kBufferSize))) {}

  void Observe(const char* data, std::uint16_t length) {
    // OBSERVE never writes to the bytes and never frees them.
    resetBuffer(reinterpret_cast<std::uint8_t*>(const_cast<char*>(data)), length, OBSERVE);
    resetConsumedMessageSize();
    resetConsumedMessageSize(length);
  }
};

// The compact protocol with its string and list limits settable per
// datagram (the library only takes them at construction).
class DatagramProtocol
    : public apache::thrift::protocol::TCompactProtocolT<apache::thrift::transport::TMemoryBuffer> {
 public:
  using TCompactProtocolT<apache::thrift::transport::TMemoryBuffer>::TCompactProtocolT;

  // No string or list can be longer than the datagram: every list element
  // takes at least one byte. (0 would mean "no limit".)
  static std::int32_t SizeLimit(std::uint16_t length) {
    return length > 0 ? static_cast<std::int32_t>(length) : 1;
  }

  void SetSizeLimits(std::uint16_t length) {
    string_limit_ = SizeLimit(length);
    container_limit_ = SizeLimit(length);
  }
};

// The binary protocol with the same per-datagram limits. Message headers are
// read as Thrift's binary reader reads them when not strict: with a version
// word, or old-style (name length, name, type byte), as older senders write.
class BinaryDatagramProtocol
    : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TMemoryBuffer> {
 public:
  explicit BinaryDatagramProtocol(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> input)
      : TBinaryProtocolT(std::move(input), 0, 0, /*strict_read=*/false, /*strict_write=*/true) {}

  void SetSizeLimits(std::uint16_t length) {
    string_limit_ = DatagramProtocol::SizeLimit(length);
    container_limit_ = DatagramProtocol::SizeLimit(length);
  }
};
