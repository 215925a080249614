#include "sorn/core/common/Format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "sorn/core/common/ErrorCategories.h"

namespace Sorn::Format {
namespace {

// The pattern "%" + spec + suffix is built in a fixed buffer, so a long spec
// loses the end of the pattern.
constexpr std::size_t kPatternBufferSize = 16;
// Widths and precisions above this print nothing.
constexpr std::size_t kMaxFieldWidth = 1024;

struct Conversion {
  std::string_view letters;  // conversions that may print this kind
  const char* length;        // length modifier that matches the value's type
};

constexpr Conversion kStringConversion{"s", ""};
constexpr Conversion kIntConversion{"diouxX", ""};
constexpr Conversion kInt64Conversion{"diouxX", "ll"};
constexpr Conversion kUInt64Conversion{"diouxX", "l"};
constexpr Conversion kDoubleConversion{"fFeEgGaA", ""};

bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Builds the printf pattern for one argument into safe. Specs are written by
// templates, and templates may carry caller text (a localised default
// message is used as a template), so only flags, width and precision are
// taken from the format spec, within bounds, and the conversion must suit the
// value: a "%n", "%s" or "*" against a number would read or write through
// the wrong type.
// Returns false when the pattern cannot print this kind.
bool BuildPattern(const char* spec, std::size_t specLength, std::string_view suffix,
                  const Conversion& conversion, std::array<char, 32>& safe) {
  std::array<char, kPatternBufferSize> raw{};
  std::size_t used = 0;
  const auto append = [&](const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length && used + 1 < raw.size(); ++i) raw[used++] = text[i];
  };
  append("%", 1);
  append(spec, specLength);
  append(suffix.data(), suffix.size());

  // Reads a width or precision; a huge one would make one argument
  // megabytes of padding.
  const auto number = [&](std::size_t& pos) {
    std::size_t value = 0;
    for (; pos < used && IsDigit(raw[pos]); ++pos) {
      value = value * 10 + static_cast<std::size_t>(raw[pos] - '0');
      if (value > kMaxFieldWidth) return false;
    }
    return true;
  };
  std::size_t pos = 1;
  while (pos < used && std::strchr("-+ #0'", raw[pos]) != nullptr) ++pos;
  if (!number(pos)) return false;
  if (pos < used && raw[pos] == '.') {
    ++pos;
    if (!number(pos)) return false;
  }
  const std::size_t head = pos;  // "%", flags, width and precision
  while (pos < used && std::strchr("hlLqjzZt", raw[pos]) != nullptr) ++pos;
  if (pos + 1 != used || conversion.letters.find(raw[pos]) == std::string_view::npos) {
    return false;
  }
  const std::size_t lengthSize = std::strlen(conversion.length);
  std::memcpy(safe.data(), raw.data(), head);
  std::memcpy(safe.data() + head, conversion.length, lengthSize);
  safe[head + lengthSize] = raw[pos];
  safe[head + lengthSize + 1] = '\0';
  return true;
}

template <typename T>
void WritePrintf(std::ostream& out, const char* spec, std::size_t specLength,
                 std::string_view suffix, const Conversion& conversion, T value) {
  std::array<char, 32> pattern{};
  if (!BuildPattern(spec, specLength, suffix, conversion, pattern)) return;
  const int size = std::snprintf(nullptr, 0, pattern.data(), value);
  if (size < 0) return;
  std::string rendered(static_cast<std::size_t>(size) + 1, '\0');
  const int written = std::snprintf(rendered.data(), rendered.size(), pattern.data(), value);
  if (written < 0) return;
  out.write(rendered.data(), std::min(written, size));
}

// The numeric writers add their own conversion unless the format spec ends in one.
std::string_view NumericSuffix(const char* spec, std::size_t specLength, std::string_view suffix) {
  return specLength > 0 && IsLetter(spec[specLength - 1]) ? std::string_view{} : suffix;
}

bool IsPlainStringSpec(const char* spec, std::size_t specLength) {
  return specLength == 0 || (specLength == 1 && spec[0] == 's');
}

template <typename T>
T Read(const void* value) {
  T result;
  std::memcpy(&result, value, sizeof(T));
  return result;
}

}  // namespace

void WriteStringArg(std::ostream& out, const char* spec, std::size_t specLength,
                    const void* value) {
  const auto& text = *static_cast<const std::string*>(value);
  if (IsPlainStringSpec(spec, specLength)) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return;
  }
  WriteCStringArg(out, spec, specLength, text.c_str());
}

void WriteCStringArg(std::ostream& out, const char* spec, std::size_t specLength,
                     const void* value) {
  const auto* text = static_cast<const char*>(value);
  if (text == nullptr) return;
  if (IsPlainStringSpec(spec, specLength)) {
    out << text;
    return;
  }
  WritePrintf(out, spec, specLength, "s", kStringConversion, text);
}

void WriteInt64Arg(std::ostream& out, const char* spec, std::size_t specLength, const void* value) {
  WritePrintf(out, spec, specLength, NumericSuffix(spec, specLength, "lld"), kInt64Conversion,
              static_cast<long long>(Read<std::int64_t>(value)));
}

void WriteIntArg(std::ostream& out, const char* spec, std::size_t specLength, const void* value) {
  WritePrintf(out, spec, specLength, NumericSuffix(spec, specLength, "d"), kIntConversion,
              Read<std::int32_t>(value));
}

void WriteUInt64Arg(std::ostream& out, const char* spec, std::size_t specLength,
                    const void* value) {
  WritePrintf(out, spec, specLength, NumericSuffix(spec, specLength, "lu"), kUInt64Conversion,
              static_cast<unsigned long>(Read<std::uint64_t>(value)));
}

void WriteDoubleArg(std::ostream& out, const char* spec, std::size_t specLength,
                    const void* value) {
  WritePrintf(out, spec, specLength, NumericSuffix(spec, specLength, "lf"), kDoubleConversion,
              Read<double>(value));
}

void WriteByteArg(std::ostream& out, const char* spec, std::size_t specLength, const void* value) {
  const auto widened = static_cast<std::int32_t>(Read<unsigned char>(value));
  WriteIntArg(out, spec, specLength, &widened);
}

void WriteOptionalStringArg(std::ostream& out, const char*, std::size_t, const void* value) {
  const auto& text = *static_cast<const std::optional<std::string>*>(value);
  if (text) {
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
  } else {
    out << "optinal<T> is unset";
  }
}

void WriteErrorCodeArg(std::ostream& out, const char*, std::size_t, const void* value) {
  const auto& code = *static_cast<const std::error_code*>(value);
  out << code.category().name() << ':' << code.value();
}

std::uint64_t ParseArgIndex(const char* text, std::size_t length, std::size_t* consumed) {
  constexpr std::size_t kMaxDigits = 20;
  char buffer[kMaxDigits + 1] = {};
  if (length > 0) std::memcpy(buffer, text, std::min(length, kMaxDigits));
  char* end = buffer;
  const unsigned long long index = std::strtoull(buffer, &end, 10);
  if (consumed != nullptr) *consumed = static_cast<std::size_t>(end - buffer);
  return index;
}

}  // namespace Sorn::Format

namespace Sorn {
namespace {

constexpr std::string_view kBraces = "{}";

// A placeholder starts at rest[0] (a single brace). Splits off its text and
// returns how many characters it spans, its closing brace included.
std::size_t TakePlaceholder(std::string_view rest, std::string_view& text) {
  const std::size_t close = rest.find('}');
  if (close == std::string_view::npos) {
    text = rest.substr(1);
    return rest.size();
  }
  if (close == 0) {
    // A lone "}" closes itself; what follows is read as its index text.
    text = rest.substr(1);
    return 1;
  }
  text = rest.substr(1, close - 1);
  return close + 1;
}

// Writes the literal text before the next placeholder and handles doubled
// braces. Returns false when rest now starts with a placeholder.
template <typename Sink>
bool TakeLiteral(std::string_view& rest, Sink&& sink) {
  const char first = rest.front();
  if (first != '{' && first != '}') {
    const std::size_t brace = std::min(rest.find_first_of(kBraces), rest.size());
    sink(rest.substr(0, brace));
    rest.remove_prefix(brace);
    return true;
  }
  if (rest.size() >= 2 && rest[1] == first) {
    sink(rest.substr(0, 1));
    rest.remove_prefix(2);
    return true;
  }
  return false;
}

}  // namespace

void FormatImpl(std::ostream& out, std::string_view tmpl, const Format::ArgDescriptor* args,
                std::size_t count, std::error_code& ec) {
  const auto write = [&out](std::string_view text) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  };
  std::string_view rest = tmpl;
  std::uint64_t substitutions = 0;
  while (!rest.empty()) {
    if (TakeLiteral(rest, write)) continue;
    std::string_view text;
    const std::size_t span = TakePlaceholder(rest, text);
    std::string_view indexText = text;
    std::string_view spec;
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
      indexText = text.substr(0, colon);
      spec = text.substr(colon + 1);
    }
    const std::uint64_t index = Format::ParseArgIndex(indexText.data(), indexText.size());
    const std::uint64_t argument = index == 0 ? substitutions : index - 1;
    if (argument >= count) {
      ec = std::error_code(FormatCategory::kMoreSpecifiersThanExpected, FormatCategory::Get());
      return;
    }
    args[argument].writer(out, spec.data(), spec.size(), args[argument].value);
    ++substitutions;
    rest.remove_prefix(span);
  }
}

std::string FormatToString(std::string_view tmpl, const Format::ArgDescriptor* args,
                           std::size_t count, std::error_code& ec) {
  std::ostringstream out;
  FormatImpl(out, tmpl, args, count, ec);
  return std::move(out).str();
}

std::string FormatWithString(std::string_view tmpl, const std::string& arg) {
  std::error_code ignored;
  return FormatToString(tmpl, ignored, arg);
}

std::string FormatImplContainer(std::string_view tmpl, const std::vector<std::string>& args,
                                std::error_code& ec) {
  constexpr std::size_t kInlineArgs = 32;
  std::array<Format::ArgDescriptor, kInlineArgs> inlineDescriptors;
  std::vector<Format::ArgDescriptor> heapDescriptors;
  Format::ArgDescriptor* descriptors = inlineDescriptors.data();
  if (args.size() > kInlineArgs) {
    heapDescriptors.resize(args.size());
    descriptors = heapDescriptors.data();
  }
  for (std::size_t i = 0; i < args.size(); ++i) descriptors[i] = Format::MakeArg(args[i]);
  return FormatToString(tmpl, descriptors, args.size(), ec);
}

std::string FormatNamed(std::string_view tmpl, const std::map<std::string, std::string>& args,
                        std::error_code& ec) {
  std::string result;
  const auto append = [&result](std::string_view text) { result.append(text); };
  std::string_view rest = tmpl;
  while (!rest.empty()) {
    if (TakeLiteral(rest, append)) continue;
    std::string_view name;
    const std::size_t span = TakePlaceholder(rest, name);
    if (name.empty()) {
      ec = std::error_code(FormatCategory::kEmptyNamedSpecifier, FormatCategory::Get());
      return std::string(tmpl);
    }
    const auto found = args.find(std::string(name));
    if (found == args.end()) {
      ec = std::error_code(FormatCategory::kNamedArgumentNotFound, FormatCategory::Get());
      return std::string(tmpl);
    }
    result += found->second;
    rest.remove_prefix(span);
  }
  return result;
}

}  // namespace Sorn
