#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Layout of span-capture (".scap") files. All integers are little-endian.
//   file:   16-byte signature, 32-bit version, then records up to the end
//   record: 16-bit payload length, 8-bit format, 8-bit flags, payload
// A payload longer than a record holds (an OTLP request body) is written as
// consecutive records of its format, each but the last flagged kContinued;
// readers join them. Datagram records never have a flag set.
namespace Scap {

// What a record's payload holds.
enum class Format : std::uint8_t {
  kJaegerAgent = 0,        // one Jaeger agent datagram (compact protocol), exactly as received
  kJaegerAgentBinary = 1,  // one Jaeger agent datagram in the binary protocol, exactly as received
  kOtlpProtobuf = 2,       // one OTLP/HTTP trace export body in protobuf, as received (after gzip)
  kOtlpJson = 3,           // one OTLP/HTTP trace export body in JSON, as received (after gzip)
};

// The record header's flags byte (4th byte; 0 in every record but these).
inline constexpr std::uint8_t kContinued = 1;  // the next record continues this payload

// The most payload bytes one record holds.
inline constexpr std::size_t kMaxRecordPayload = 65535;

inline constexpr std::array<unsigned char, 16> kSignature = {
    0x6E, 0x3C, 0xB9, 0x83, 0x5B, 0xDD, 0x4F, 0x3B, 0x91, 0x80, 0x55, 0x89, 0xE3, 0xD4, 0xF5, 0xDA};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 20;
inline constexpr std::size_t kRecordHeaderSize = 4;

// A record's header as read: its payload's length, its format and whether
// the next record continues the payload. The one reading of that layout.
struct RecordHeader {
  std::size_t length = 0;
  Format format = Format::kJaegerAgent;
  bool continued = false;
};
inline RecordHeader ReadRecordHeader(const unsigned char* header) {
  return {.length = static_cast<std::size_t>(header[0] | header[1] << 8),
          .format = static_cast<Format>(header[2]),
          .continued = (header[3] & kContinued) != 0};
}

}  // namespace Scap
