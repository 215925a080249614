/*
 * Converts bytes to padded Base64 text and back. Both encoders share one routine, and the
 * decoder's table is derived from the same alphabet, so the two directions cannot drift apart. A
 * decoding failure returns an empty vector and sets error; empty input also returns an empty
 * vector, and success leaves error as it was, so callers should clear error first and test it
 * afterwards.
 */
#include "sorn/core/common/Base64.h"

#include <array>
#include <cctype>
#include <cstdint>

namespace Sorn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPadding = '=';
constexpr int kInvalid = -1;

// Inverts kAlphabet at compile time: 'A' maps to 0 and '/' to 63, while characters outside it,
// including '=' and blanks, stay kInvalid.
constexpr std::array<int, 256> MakeDecodeTable() {
  std::array<int, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

std::string Encode(const unsigned char* data, std::size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(group >> 18) & 0x3F];
    out += kAlphabet[(group >> 12) & 0x3F];
    out += kAlphabet[(group >> 6) & 0x3F];
    out += kAlphabet[group & 0x3F];
  }
  const std::size_t left = size - i;
  if (left == 0) return out;
  // One or two leftover bytes sit at the top of the 24-bit group with zero bits below. The single
  // byte 0x4D gives the indexes 19 and 16, hence "TQ==".
  std::uint32_t group = std::uint32_t{data[i]} << 16;
  if (left == 2) group |= std::uint32_t{data[i + 1]} << 8;
  out += kAlphabet[(group >> 18) & 0x3F];
  out += kAlphabet[(group >> 12) & 0x3F];
  out += left == 2 ? kAlphabet[(group >> 6) & 0x3F] : kPadding;
  out += kPadding;
  return out;
}

bool IsTrailingBlank(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }

}  // namespace

std::string Base64Encode(const std::vector<unsigned char>& bytes) {
  return Encode(bytes.data(), bytes.size());
}

std::string Base64Encode(std::string_view bytes) {
  return Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::vector<unsigned char> Base64Decode(std::string_view text, std::string& error) {
  // Trailing blanks go first because the padding checks below compare positions with end.
  std::size_t end = text.size();
  while (end > 0 && IsTrailingBlank(text[end - 1])) --end;

  std::vector<unsigned char> out;
  out.reserve(end / 4 * 3);
  const auto fail = [&](const char* message) {
    error = message;
    return std::vector<unsigned char>{};
  };
  std::size_t i = 0;
  while (i < end) {
    // Blanks are skipped only between groups of four; inside a group the table rejects them, so
    // "TWFu TWFu" decodes but "TW Fu" fails.
    if (std::isspace(static_cast<unsigned char>(text[i])) != 0) {
      ++i;
      continue;
    }
    std::uint32_t group = 0;
    for (int k = 0; k < 4; ++k, ++i) {
      if (i >= end) return fail("Truncated Base64!");
      const char c = text[i];
      if (c == kPadding) {
        // Padding is only the end of the text: "xxx=" or "xx==".
        if (k == 3 && i + 1 == end) {
          // Three characters carry 18 bits, of which the lowest two are fill: "TWE=" gives 79236,
          // and the shifts by 10 and 2 yield the bytes 77 and 97.
          out.push_back(static_cast<unsigned char>(group >> 10));
          out.push_back(static_cast<unsigned char>(group >> 2));
          return out;
        }
        if (k == 2 && i + 2 == end && text[i + 1] == kPadding) {
          // Two characters carry 12 bits with four of fill: "TQ==" gives 1232, and 1232 >> 4 is
          // 77.
          out.push_back(static_cast<unsigned char>(group >> 4));
          return out;
        }
        return fail("Invalid Padding in Base 64!");
      }
      const int value = kDecodeTable[static_cast<unsigned char>(c)];
      if (value == kInvalid) return fail("Non-Valid Character in Base 64!");
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Each cast keeps only the low eight bits, so no masks are needed.
    out.push_back(static_cast<unsigned char>(group >> 16));
    out.push_back(static_cast<unsigned char>(group >> 8));
    out.push_back(static_cast<unsigned char>(group));
  }
  return out;
}

}  // namespace Sorn
