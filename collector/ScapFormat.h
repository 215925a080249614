#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Layout of span-capture (".scap") files. All integers are little-endian.
//   file:   16-byte signature, 32-bit version, then records up to the end
//   record: 16-bit payload length, 8-bit format, 8-bit reserved (0), payload
namespace Scap {

// What a record's payload holds.
enum class Format : std::uint8_t {
  kJaegerAgent = 0,        // one Jaeger agent datagram (compact protocol), exactly as received
  kJaegerAgentBinary = 1,  // one Jaeger agent datagram in the binary protocol, exactly as received
};

inline constexpr std::array<unsigned char, 16> kSignature = {
    0x6E, 0x3C, 0xB9, 0x83, 0x5B, 0xDD, 0x4F, 0x3B, 0x91, 0x80, 0x55, 0x89, 0xE3, 0xD4, 0xF5, 0xDA};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kFileHeaderSize = 20;
inline constexpr std::size_t kRecordHeaderSize = 4;

}  // namespace Scap
