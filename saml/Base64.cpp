/*
 * Converts between bytes and Base64 text, three bytes to four characters, padding the last group
 * with '=' when the input runs short. Decoding reports a failure by appending a message to the
 * caller's error string and returning no bytes. Blank input also decodes to no bytes but leaves
 * the error string alone, so only that string tells the two apart.
 */
#include "saml/detail/Base64.h"

#include <cctype>

namespace Saml {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' as well, so the decoder has to test for padding before it calls this.
int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsBlank(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }

Bytes Fail(std::string& error, const char* message) {
  error += message;
  return {};
}

}  // namespace

std::string Base64Encode(const Bytes& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left: its 8 bits fill two characters, the second completed with four zero bits. Byte
  // 77 gives values 19 and 16, hence "TQ==".
  if (i + 1 == bytes.size()) {
    const unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Bytes Base64Decode(std::string_view text, std::string& error) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  Bytes out;
  out.reserve(end / 4 * 3);
  size_t pos = 0;
  while (pos < end) {
    // Whitespace is skipped only between groups of four; inside a group it fails as an invalid
    // character.
    if (std::isspace(static_cast<unsigned char>(text[pos]))) {
      ++pos;
      continue;
    }
    unsigned accumulator = 0;
    for (int i = 0; i < 4; ++i, ++pos) {
      if (pos >= end) return Fail(error, "Truncated Base64!");
      const char c = text[pos];
      if (c == '=') {
        // Padding ends the text: "xyz=" gives two bytes, "xy==" (or "xy=" and
        // any last character) one.
        if (pos + 1 == end && i == 3) {
          // Three characters hold 18 bits, the top 16 being the two bytes. "TWE=" accumulates
          // 79236: shifted by 10 that is 77, and shifted by 2 its low byte is 97.
          out.push_back(static_cast<unsigned char>(accumulator >> 10));
          out.push_back(static_cast<unsigned char>(accumulator >> 2));
          return out;
        }
        if (pos + 2 == end && i == 2) {
          out.push_back(static_cast<unsigned char>(accumulator >> 4));
          return out;
        }
        return Fail(error, "Invalid Padding in Base 64!");
      }
      const int v = Value(c);
      if (v < 0) return Fail(error, "Non-Valid Character in Base 64!");
      accumulator = (accumulator << 6) | static_cast<unsigned>(v);
    }
    out.push_back(static_cast<unsigned char>(accumulator >> 16));
    out.push_back(static_cast<unsigned char>(accumulator >> 8));
    out.push_back(static_cast<unsigned char>(accumulator));
  }
  return out;
}

}  // namespace Saml
