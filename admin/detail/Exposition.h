#pragma once

// Writing the Prometheus text exposition format (version 0.0.4): family
// heads, samples, label values. Appends to a string; no allocation beyond
// the string's own growth.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Admin {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// "# HELP name help\n# TYPE name type\n". help must not hold a backslash or
// a line break (the texts are the program's own).
void AppendFamilyHead(std::string& out, std::string_view name, std::string_view type,
                      std::string_view help);

// Label values come from outside (service and operation names: any local
// process sends datagrams, any client OTLP bodies), and one value that is not
// UTF-8 makes Prometheus refuse the whole scrape. Bytes of a value kept
// before escaping: longer values are cut on a character boundary.
inline constexpr std::size_t kMaxLabelValueBytes = 256;

// A label value as the format wants it inside its double quotes: valid UTF-8
// (each invalid sequence becomes U+FFFD, as in the API's answers), at most
// kMaxLabelValueBytes bytes of it, then backslash, double quote and line feed
// escaped; every other byte (control bytes included) as it is.
void AppendLabelValue(std::string& out, std::string_view value);

void AppendUnsigned(std::string& out, std::uint64_t value);
void AppendSigned(std::string& out, std::int64_t value);
// Shortest text that reads back as the same double; "+Inf", "-Inf", "NaN".
void AppendDouble(std::string& out, double value);

// name{label="value"} n\n, or name n\n when label is empty.
void AppendSample(std::string& out, std::string_view name, std::string_view label,
                  std::string_view labelValue, std::uint64_t value);

// A family of one unlabelled sample.
void AppendSingle(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, std::uint64_t value);

}  // namespace Admin
