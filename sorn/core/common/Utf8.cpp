#include "sorn/core/common/Utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace Sorn::Utf8 {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The length of the sequence that starts at p (its lead byte at or above
// 0x80), or 0 when it is not well formed or runs past end.
std::size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned lead = p[0];
  // The range of the second byte and the sequence's length, by lead byte.
  unsigned low = 0x80;
  unsigned high = 0xbf;
  std::size_t length = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;   // no overlong form
    if (lead == 0xed) high = 0x9f;  // no surrogate
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;   // no overlong form
    if (lead == 0xf4) high = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Length of the valid sequence starting at text[i], or 0 when the bytes from
// i on do not start one; `consumed` is then the length of the maximal
// invalid subpart (at least 1), which becomes one U+FFFD.
std::size_t SequenceAt(std::string_view text, std::size_t i, std::size_t& consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char next = byte(i + k);
    if (next < low || next > high) return 0;
    low = 0x80;
    high = 0xBF;
    consumed = k + 1;
  }
  return length;
}

}  // namespace

bool IsValid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    if constexpr (std::endian::native == std::endian::little) {
      // ASCII a word at a time; at a word holding a byte of 0x80 or more,
      // straight to the first such byte.
      while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t high = word & kHighBits;
        if (high != 0) {
          p += std::countr_zero(high) / 8;
          break;
        }
        p += 8;
      }
      if (p == end) break;
      // Fewer than eight bytes left: the last eight of the text, read again
      // in part, settle an ASCII tail at once.
      if (*p < 0x80 && end - reinterpret_cast<const unsigned char*>(text.data()) >= 8) {
        std::uint64_t last;
        std::memcpy(&last, end - 8, sizeof last);
        if ((last & kHighBits) == 0) break;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

std::string ToValid(std::string_view text) {
  if (IsValid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    std::size_t consumed = 0;
    const std::size_t length = SequenceAt(text, i, consumed);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string_view Cut(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t end = maxBytes;
  // Back over continuation bytes to the start of the character cut through.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace Sorn::Utf8
