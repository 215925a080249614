/*
 * Reads numbers out of text, folds and compares ASCII text, and escapes text for log lines; no
 * state is kept between calls. The two number readers divide the work differently: ParseUnsigned
 * leaves the grammar to the conversion it is given and judges what that left unread, while
 * ParseStrictContentLength checks each character itself. Bad input comes back as an error code or
 * as false.
 */
#include "sorn/http/detail/Text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "sorn/core/common/ErrorCategories.h"

namespace Sorn::Tools {

namespace {

std::error_code ToolsError(int code) { return {code, ToolsCategory::Get()}; }

}  // namespace

std::pair<uint64_t, std::error_code> ParseUnsigned(std::string_view text, UnsignedConversion conv,
                                                   int base) {
  if (text.empty()) return {0, ToolsError(ToolsCategory::kNotANumber)};
  // The view need not end in a zero byte; the conversion needs one.
  const std::string terminated(text);
  // strtoul reports overflow through errno and does not clear it on success, so an ERANGE left by
  // an earlier call would pass for an overflow of this one. The caller's errno is put back
  // afterwards.
  const int savedErrno = errno;
  errno = 0;
  char* end = nullptr;
  const unsigned long value = conv(terminated.c_str(), &end, base);
  const bool rangeError = errno == ERANGE;
  errno = savedErrno;
  const char* stop = terminated.c_str() + terminated.size();
  // No digits at all: the conversion stops at the start.
  if (end == terminated.c_str()) {
    // White space alone converts to 0 (what strtoul reports for it).
    for (const char* p = end; p != stop; ++p) {
      // The cast is needed because isspace is undefined for a negative char other than EOF.
      if (!std::isspace(static_cast<unsigned char>(*p))) {
        return {0, ToolsError(ToolsCategory::kNotANumber)};
      }
    }
    return {0, {}};
  }
  // "12 " gives 12 and "12x" is not a number. A zero byte inside the text stops the conversion and
  // is refused here like any other stray character. Stray characters after an overflowing number
  // still report the range error.
  for (const char* p = end; p != stop; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p))) {
      return {0, ToolsError(rangeError ? ToolsCategory::kOutOfRange : ToolsCategory::kNotANumber)};
    }
  }
  if (rangeError) return {0, ToolsError(ToolsCategory::kOutOfRange)};
  return {static_cast<uint64_t>(value), {}};
}

}  // namespace Sorn::Tools

namespace Sorn::Transport {

void ToLowerAscii(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] >= 'A' && data[i] <= 'Z') data[i] = static_cast<char>(data[i] + 32);
  }
}

std::string ToLowerAsciiCopy(std::string_view text) {
  std::string copy(text);
  ToLowerAscii(copy);
  return copy;
}

bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

bool EqualsBytes(std::string_view a, std::string_view b) { return a == b; }

bool ParseStrictContentLength(std::string_view value, uint64_t& length) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  if (value.empty()) return false;
  if (value.size() > 1 && value.front() == '0') return false;
  uint64_t result = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, since unsigned arithmetic would wrap silently. With result
    // 1844674407370955161, a digit 5 passes and gives 2^64 - 1, while a digit 6 lowers the bound
    // to 1844674407370955160 and is refused.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  // Written only on success; after false the caller's variable is unchanged.
  length = result;
  return true;
}

std::string EscapeForLog(std::string_view text, std::size_t maxBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const std::size_t kept = text.size() > maxBytes ? maxBytes : text.size();
  // An escape turns one byte into four, so this is only a first guess and the string grows when
  // needed. The limit counts bytes of text, not of output: 256 kept bytes can become 1024, plus
  // the dots.
  out.reserve(kept + 8);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, so that a client's literal \x0a (written \x5cx0a) differs from
    // a real line feed (written \x0a). Bytes from 0x80 up pass unchanged.
    if (c < 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (kept < text.size()) out += "...";
  return out;
}

}  // namespace Sorn::Transport
