#pragma once

// Byte-level text helpers of the HTTP transport: ASCII case functions for
// header texts, the number readers of Content-Length values, and the escaping
// of client text in log lines. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace Sorn::Tools {

// The C library's unsigned-long conversion (strtoul) as the parser is given it.
using UnsignedConversion = unsigned long (*)(const char*, char**, int);

// Converts text with conv and base, allowing white space around the number
// (as conv allows it before). Errors (number 0): ToolsCategory 1 for an empty
// text or characters after the number, 2 for a range error.
std::pair<uint64_t, std::error_code> ParseUnsigned(std::string_view text, UnsignedConversion conv,
                                                   int base);

}  // namespace Sorn::Tools

namespace Sorn::Transport {

// 'A'..'Z' become lower case in place; every other byte stays.
void ToLowerAscii(char* data, std::size_t size);
inline void ToLowerAscii(std::string& text) { ToLowerAscii(text.data(), text.size()); }
std::string ToLowerAsciiCopy(std::string_view text);
// Same length and equal bytes once bit 0x20 is set in both.
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
// Same length and same bytes.
bool EqualsBytes(std::string_view a, std::string_view b);

// Reads a Content-Length value that means the same to every reader of the
// message: plain decimal digits with optional blanks (SP, HT) around them, no
// sign, no base prefix, no leading zero before another digit, at most
// 2^64 - 1. Nothing otherwise.
bool ParseStrictContentLength(std::string_view value, uint64_t& length);

// Client text made safe for one log line: bytes below 0x20, 0x7F and the
// backslash are written as \xHH, so a header value cannot start a line or
// forge one. At most maxBytes of the text are kept; a cut is marked "...".
std::string EscapeForLog(std::string_view text, std::size_t maxBytes = 256);

}  // namespace Sorn::Transport
