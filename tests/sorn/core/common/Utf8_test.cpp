#include "sorn/core/common/Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace Utf8Cases {
namespace {

// Byte by byte, by code point: what well-formed UTF-8 means, written apart
// from the word-at-a-time pass it checks.
bool ReferenceIsValid(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1fu;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0fu;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = (code << 6) | (next & 0x3fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += length;
  }
  return true;
}

std::string Ascii(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// A bad byte, or a cut or broken sequence, at every offset of the first two
// words and in the tail after them; good sequences there too.
TEST(Utf8Test, EveryOffsetOfTheWordsIsChecked) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"byte 80", "\x80", false},
      {"byte ff", "\xff", false},
      {"byte c0 (overlong lead)", "\xc0\xaf", false},
      {"lead cut by the end", "\xe2\x82", false},
      {"encoded surrogate", "\xed\xa0\x80", false},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"latin-1 e-acute", "\xe9t", false},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"last before the surrogates", "\xed\x9f\xbf", true},
      {"four bytes", "\xf0\x9d\x84\x9e", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {16u, 17u, 23u, 24u, 31u}) {
      for (std::size_t at = 0; at + c.bytes.size() <= size; ++at) {
        std::string text = Ascii(size);
        text.replace(at, c.bytes.size(), c.bytes);
        EXPECT_EQ(Sorn::Utf8::IsValid(text), c.valid) << c.name << " at " << at << " of " << size;
      }
    }
    // At the very end, cut: never valid when it was a sequence.
    if (c.bytes.size() > 1) {
      const std::string cut = Ascii(15) + c.bytes.substr(0, c.bytes.size() - 1);
      EXPECT_FALSE(Sorn::Utf8::IsValid(cut)) << c.name << " cut at the end";
    }
  }
  EXPECT_TRUE(Sorn::Utf8::IsValid(""));
  EXPECT_TRUE(Sorn::Utf8::IsValid(std::string(1, '\0') + Ascii(20)));
}

// Every lead byte with every second byte, the pair placed across each
// position of a word (the sequence straddling two words at offset 7), with
// good or bad third and fourth bytes, against the reference.
TEST(Utf8Test, SequencesAcrossWordBoundariesMatchTheReference) {
  int checked = 0;
  for (int lead = 0x80; lead <= 0xff; ++lead) {
    for (int second = 0; second <= 0xff; second += (second < 0x70 ? 0x1f : 1)) {
      for (const char* tail : {"\x80\x80", "\xbf\xbf", "a\x80",
                               "\x80"
                               "a"}) {
        for (std::size_t at : {0u, 3u, 5u, 6u, 7u, 8u, 13u, 14u, 15u, 16u}) {
          std::string text = Ascii(24);
          const std::string seq =
              std::string{static_cast<char>(lead), static_cast<char>(second)} + tail;
          text.replace(at, seq.size(), seq);
          ASSERT_EQ(Sorn::Utf8::IsValid(text), ReferenceIsValid(text))
              << std::hex << "lead " << lead << " second " << second << " at " << std::dec << at;
          ++checked;
        }
      }
    }
  }
  EXPECT_GT(checked, 100000);
}

}  // namespace
}  // namespace Utf8Cases
