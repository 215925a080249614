/*
 * Writes the text exposition format by appending to the caller's string, never clearing it. A
 * family's head must come before its samples, and AppendSingle does both for a family of one
 * unlabelled value. Label values are mended and escaped here; names, types and help texts are
 * copied as given.
 */
#include "admin/detail/Exposition.h"

#include <charconv>
#include <cmath>

#include "collector/stats/StatsConv.h"

namespace Admin {

void AppendFamilyHead(std::string& out, std::string_view name, std::string_view type,
                      std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendLabelValue(std::string& out, std::string_view value) {
  std::string mended;
  if (!StatsConv::IsValidUtf8(value)) {
    mended = StatsConv::ToValidUtf8(value);
    value = mended;
  }
  // Cut after mending and before escaping, so the bound counts unescaped bytes and cannot split an
  // escape; the text written may be longer.
  value = StatsConv::CutUtf8(value, kMaxLabelValueBytes);
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Plain runs are copied whole between escapes: for a"b the run a goes out, then \", and b
    // follows after the loop.
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(value.data() + start, i - start);
    out += '\\';
    out += c == '\n' ? 'n' : c;
    start = i + 1;
  }
  out.append(value.data() + start, value.size() - start);
}

void AppendUnsigned(std::string& out, std::uint64_t value) {
  // The largest value has 20 digits, so the conversion always fits and its error code needs no
  // check.
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendSigned(std::string& out, std::int64_t value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendDouble(std::string& out, double value) {
  // Handled apart because to_chars spells these "nan" and "inf", not as the format does.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

void AppendSample(std::string& out, std::string_view name, std::string_view label,
                  std::string_view labelValue, std::uint64_t value) {
  out += name;
  // An empty label leaves out the braces altogether, giving "x 5" rather than x{a="b"} 5.
  if (!label.empty()) {
    out += '{';
    out += label;
    out += "=\"";
    AppendLabelValue(out, labelValue);
    out += "\"}";
  }
  out += ' ';
  AppendUnsigned(out, value);
  out += '\n';
}

void AppendSingle(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help, std::uint64_t value) {
  AppendFamilyHead(out, name, type, help);
  AppendSample(out, name, {}, {}, value);
}

}  // namespace Admin
