/*
 * Feeds bytes to zlib piece by piece while state_ holds the complement of the checksum so far,
 * which both Update and ToHexString invert.
 */
#include "sorn/core/common/Crc32.h"

#include <array>
#include <cstdio>

#include <zlib.h>

namespace Sorn {

Crc32 Crc32::FromStream(std::istream& in) {
  Crc32 crc;
  std::array<char, 4096> block;
  // Reading from the buffer directly leaves the stream's own state flags unchanged.
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr) return crc;
  for (;;) {
    const std::streamsize got = buffer->sgetn(block.data(), block.size());
    if (got <= 0) break;
    crc.Update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  return crc;
}

void Crc32::Update(std::string_view bytes) {
  // zlib takes and returns the finished checksum, not the running state.
  state_ = ~static_cast<std::uint32_t>(
      crc32_z(~state_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::string Crc32::ToHexString() const {
  char text[9];
  // With no bytes fed this prints 00000000.
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(~state_));
  return text;
}

}  // namespace Sorn
