#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

// CRC-32 of ISO-HDLC (the checksum of zlib, gzip and PNG), for metadata
// fingerprints. A plain value: one thread at a time per object.
namespace Sorn {

class Crc32 {
 public:
  Crc32() = default;

  // A checksum over everything the stream still delivers; a stream error
  // reads as the end of the data.
  static Crc32 FromStream(std::istream& in);

  void Update(std::string_view bytes);

  // The checksum as 8 lower-case hex digits; feeding may continue afterwards.
  std::string ToHexString() const;

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

}  // namespace Sorn
