#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
// A whole body (a Jaeger collector's HTTP batch) is observed the same way,
// with the body's bound as the message's.
class DatagramTransport : public apache::thrift::transport::TMemoryBuffer {
 public:
  explicit DatagramTransport(std::size_t maxMessage = BufferPool::kBufferSize)
      : TMemoryBuffer(
            0u, std::make_shared<apache::thrift::TConfiguration>(static_cast<int>(maxMessage))) {}

  // length: at most the bound given at construction.
  void Observe(const char* data, std::size_t length) {
    // OBSERVE never writes to the bytes and never frees them.
    resetBuffer(reinterpret_cast<std::uint8_t*>(const_cast<char*>(data)),
                static_cast<std::uint32_t>(length), OBSERVE);
    resetConsumedMessageSize();
    resetConsumedMessageSize(static_cast<long>(length));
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
  static std::int32_t SizeLimit(std::size_t length) {
    return length > 0 ? static_cast<std::int32_t>(std::min<std::size_t>(length, INT32_MAX)) : 1;
  }

  void SetSizeLimits(std::size_t length) {
    string_limit_ = SizeLimit(length);
    container_limit_ = SizeLimit(length);
  }
};

// The binary protocol with the same per-datagram limits. Message headers are
// read as Thrift's binary reader reads them when not strict: with a version
// word, or old-style (name length, name, type byte), as older senders write.
//
// Thrift's binary reader takes a field's or an element's type byte as a type
// whatever its value, and a byte past the type enumeration's range is then
// undefined behaviour wherever it is compared or skipped (the compact reader
// maps its type codes and refuses unknown ones). This one looks at the type
// bytes first and refuses every byte that names no type, before the library
// sees it; skipping goes through the same checks, as the library's skip
// would otherwise read nested fields with its own unchecked reader.
class BinaryDatagramProtocol
    : public apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TMemoryBuffer> {
  using Base = TBinaryProtocolT<apache::thrift::transport::TMemoryBuffer>;
  using TType = apache::thrift::protocol::TType;

 public:
  explicit BinaryDatagramProtocol(std::shared_ptr<apache::thrift::transport::TMemoryBuffer> input)
      : TBinaryProtocolT(std::move(input), 0, 0, /*strict_read=*/false, /*strict_write=*/true) {}

  void SetSizeLimits(std::size_t length) {
    string_limit_ = DatagramProtocol::SizeLimit(length);
    container_limit_ = DatagramProtocol::SizeLimit(length);
  }

  // Whether a type byte names one of the protocol's types.
  static bool KnownType(std::uint8_t type) { return type <= 17 && type != 5 && type != 7; }

  // The library's header reader, but for the message type, which is taken
  // only when it names one (a strict header's low byte or an old-style
  // header's type byte may be anything).
  std::uint32_t readMessageBegin(std::string& name,
                                 apache::thrift::protocol::TMessageType& messageType,
                                 std::int32_t& seqid) {
    std::uint32_t result = 0;
    std::int32_t size = 0;
    result += readI32(size);
    std::uint8_t type = 0;
    if (size < 0) {
      if ((size & VERSION_MASK) != VERSION_1) {
        throw apache::thrift::protocol::TProtocolException(
            apache::thrift::protocol::TProtocolException::BAD_VERSION, "Bad version identifier");
      }
      type = static_cast<std::uint8_t>(size & 0xff);
      result += readString(name);
    } else {
      std::int8_t byte = 0;
      result += readStringBody(name, size);
      result += readByte(byte);
      type = static_cast<std::uint8_t>(byte);
    }
    result += readI32(seqid);
    if (type < apache::thrift::protocol::T_CALL || type > apache::thrift::protocol::T_ONEWAY) {
      throw apache::thrift::protocol::TProtocolException(
          apache::thrift::protocol::TProtocolException::INVALID_DATA,
          "unknown message type byte " + std::to_string(type));
    }
    messageType = static_cast<apache::thrift::protocol::TMessageType>(type);
    return result;
  }

  // The readers the generated code calls (through the virtual protocol) and
  // those the skip below calls (directly): each checks its type bytes.
  std::uint32_t readFieldBegin(std::string& name, TType& fieldType, std::int16_t& fieldId) {
    CheckTypes(1);
    return Base::readFieldBegin(name, fieldType, fieldId);
  }
  std::uint32_t readMapBegin(TType& keyType, TType& valType, std::uint32_t& size) {
    CheckTypes(2);
    return Base::readMapBegin(keyType, valType, size);
  }
  std::uint32_t readListBegin(TType& elemType, std::uint32_t& size) {
    CheckTypes(1);
    return Base::readListBegin(elemType, size);
  }
  std::uint32_t readSetBegin(TType& elemType, std::uint32_t& size) {
    CheckTypes(1);
    return Base::readSetBegin(elemType, size);
  }
  std::uint32_t skip(TType type) { return apache::thrift::protocol::skip(*this, type); }

  std::uint32_t readMessageBegin_virt(std::string& name,
                                      apache::thrift::protocol::TMessageType& messageType,
                                      std::int32_t& seqid) override {
    return readMessageBegin(name, messageType, seqid);
  }
  std::uint32_t readFieldBegin_virt(std::string& name, TType& fieldType,
                                    std::int16_t& fieldId) override {
    return readFieldBegin(name, fieldType, fieldId);
  }
  std::uint32_t readMapBegin_virt(TType& keyType, TType& valType, std::uint32_t& size) override {
    return readMapBegin(keyType, valType, size);
  }
  std::uint32_t readListBegin_virt(TType& elemType, std::uint32_t& size) override {
    return readListBegin(elemType, size);
  }
  std::uint32_t readSetBegin_virt(TType& elemType, std::uint32_t& size) override {
    return readSetBegin(elemType, size);
  }
  std::uint32_t skip_virt(TType type) override { return skip(type); }

 private:
  // The next count bytes, still unread, must each name a type. Fewer bytes
  // left: the library's reader reports the datagram cut short.
  void CheckTypes(std::uint32_t count) {
    std::uint32_t available = count;
    const std::uint8_t* next = trans_->borrow(nullptr, &available);
    if (next == nullptr) return;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!KnownType(next[i])) {
        throw apache::thrift::protocol::TProtocolException(
            apache::thrift::protocol::TProtocolException::INVALID_DATA,
            "unknown type byte " + std::to_string(next[i]));
      }
    }
  }
};
