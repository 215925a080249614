/*
 * Computes an MD5 digest over bytes fed in pieces of any size. Update counts the bits, runs
 * Transform on each full 64-byte block and keeps the remainder in buffer_. Final pads a copy of
 * the context and reads the digest from that copy's state, which ToHexString then turns into text.
 * MD5Sink passes stream output on to Update.
 */
#include "sorn/core/common/MD5.h"

#include <cstring>

namespace Sorn {
namespace {

// Entry i is the integer part of 2^32 * |sin(i + 1)|, with the angle in radians.
constexpr std::uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Rotation per step. All lie between 4 and 23, so neither shift in RotateLeft reaches 32, which
// would be undefined.
constexpr int kShifts[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void StoreLittleEndian(std::uint32_t word, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(word >> (8 * i));
}

}  // namespace

void MD5Context::Init() {
  bits_[0] = bits_[1] = 0;
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  std::memset(buffer_, 0, sizeof(buffer_));
}

void MD5Context::Transform(const unsigned char* block) {
  std::uint32_t words[16];
  for (int i = 0; i < 16; ++i) {
    // Built low byte first by shifts, so neither host byte order nor the alignment of block
    // matters: 01 02 00 00 gives 0x0201.
    words[i] = std::uint32_t{block[4 * i]} | (std::uint32_t{block[4 * i + 1]} << 8) |
               (std::uint32_t{block[4 * i + 2]} << 16) | (std::uint32_t{block[4 * i + 3]} << 24);
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // The multipliers 5, 3 and 7 are odd, so each group of 16 steps uses every word once; step
      // 16 takes word 81 % 16 = 1.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const std::uint32_t rotated = RotateLeft(a + f + kSines[i] + words[g], kShifts[i]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

void MD5Context::Update(const unsigned char* bytes, std::size_t count) {
  if (count == 0) return;
  // Bytes waiting in buffer_, read before the count advances: after 70 bytes, (560 >> 3) & 63 = 6.
  std::size_t used = (bits_[0] >> 3) & 0x3F;
  const std::uint64_t total =
      ((std::uint64_t{bits_[1]} << 32) | bits_[0]) + (std::uint64_t{count} << 3);
  bits_[0] = static_cast<std::uint32_t>(total);
  bits_[1] = static_cast<std::uint32_t>(total >> 32);

  if (used != 0) {
    const std::size_t room = 64 - used;
    if (count < room) {
      std::memcpy(buffer_ + used, bytes, count);
      return;
    }
    std::memcpy(buffer_ + used, bytes, room);
    Transform(buffer_);
    bytes += room;
    count -= room;
  }
  for (; count >= 64; bytes += 64, count -= 64) Transform(bytes);
  // Fewer than 64 bytes remain; they go to the start of buffer_, where the next call appends.
  std::memcpy(buffer_, bytes, count);
}

void MD5Context::Update(std::string_view bytes) {
  Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::array<unsigned char, 16> MD5Context::Final() const {
  MD5Context copy = *this;
  unsigned char length[8];
  // Taken from this object, because feeding the padding advances the copy's own count.
  StoreLittleEndian(bits_[0], length);
  StoreLittleEndian(bits_[1], length + 4);
  const std::size_t used = (bits_[0] >> 3) & 0x3F;
  // Fills up to 56 modulo 64 with at least one byte, leaving eight for the length: used 55 gives
  // 1, 56 gives 64, 60 gives 60.
  const std::size_t padding = used < 56 ? 56 - used : 120 - used;
  unsigned char pad[64] = {0x80};
  copy.Update(pad, padding);
  copy.Update(length, sizeof(length));

  std::array<unsigned char, 16> digest;
  for (int i = 0; i < 4; ++i) StoreLittleEndian(copy.state_[i], digest.data() + 4 * i);
  return digest;
}

std::string MD5Context::ToHexString() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const unsigned char byte : Final()) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

std::streamsize MD5Sink::write(const char* s, std::streamsize n) {
  if (n > 0)
    context_->Update(reinterpret_cast<const unsigned char*>(s), static_cast<std::size_t>(n));
  return n;
}

}  // namespace Sorn
