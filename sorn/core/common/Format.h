#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

// The framework's message template engines. Templates carry positional
// placeholders ("{1}", "{2}"), the next-argument placeholder "{}", optional
// printf-style specs after a colon ("{1:05}") and doubled braces for literal
// braces. A second engine substitutes named placeholders from a map.
// Failures are Sorn::FormatCategory codes; nothing here throws for a bad
// template. All functions are pure and may be called from any thread.
namespace Sorn::Format {

// Writes the text of *value to out, applying the format spec (possibly empty).
using ArgWriter = void (*)(std::ostream& out, const char* spec, std::size_t specLength,
                           const void* value);

// One argument: the engine never copies or owns the value.
struct ArgDescriptor {
  const void* value = nullptr;
  ArgWriter writer = nullptr;
};

// value: const std::string*
void WriteStringArg(std::ostream& out, const char* spec, std::size_t specLength, const void* value);
// value: the zero-terminated text itself
void WriteCStringArg(std::ostream& out, const char* spec, std::size_t specLength,
                     const void* value);
// value: a signed 64-bit integer
void WriteInt64Arg(std::ostream& out, const char* spec, std::size_t specLength, const void* value);
// value: a signed 32-bit integer
void WriteIntArg(std::ostream& out, const char* spec, std::size_t specLength, const void* value);
// value: an unsigned 64-bit integer
void WriteUInt64Arg(std::ostream& out, const char* spec, std::size_t specLength, const void* value);
// value: a double
void WriteDoubleArg(std::ostream& out, const char* spec, std::size_t specLength, const void* value);
// value: one byte (a flag or small code), printed as an unsigned number
void WriteByteArg(std::ostream& out, const char* spec, std::size_t specLength, const void* value);
// value: const std::optional<std::string>*; the format spec is not used
void WriteOptionalStringArg(std::ostream& out, const char* spec, std::size_t specLength,
                            const void* value);
// value: const std::error_code*; writes "<category name>:<value>", the format spec is not used
void WriteErrorCodeArg(std::ostream& out, const char* spec, std::size_t specLength,
                       const void* value);

// Base-10 index of a placeholder from at most its first 20 characters; 0 for
// empty or non-numeric text, the largest value on overflow. consumed, when
// given, receives the number of characters the conversion used.
std::uint64_t ParseArgIndex(const char* text, std::size_t length, std::size_t* consumed = nullptr);

// Descriptor of one argument, with the writer chosen by its kind.
inline ArgDescriptor MakeArg(const std::string& value) { return {&value, &WriteStringArg}; }
inline ArgDescriptor MakeArg(const char* value) { return {value, &WriteCStringArg}; }
inline ArgDescriptor MakeArg(const double& value) { return {&value, &WriteDoubleArg}; }
inline ArgDescriptor MakeArg(const std::optional<std::string>& value) {
  return {&value, &WriteOptionalStringArg};
}
inline ArgDescriptor MakeArg(const std::error_code& value) { return {&value, &WriteErrorCodeArg}; }

template <typename T>
requires std::is_integral_v<T> ArgDescriptor MakeArg(const T& value) {
  if constexpr (sizeof(T) == 1) {
    return {&value, &WriteByteArg};
  } else if constexpr (std::is_signed_v<T> && sizeof(T) == 4) {
    return {&value, &WriteIntArg};
  } else if constexpr (std::is_signed_v<T> && sizeof(T) == 8) {
    return {&value, &WriteInt64Arg};
  } else if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
    return {&value, &WriteUInt64Arg};
  } else {
    static_assert(sizeof(T) == 0, "no argument writer for this integer kind");
  }
}

}  // namespace Sorn::Format

namespace Sorn {

// Positional engine: writes the formatted template to out. On failure stores a
// Sorn::FormatCategory code in ec and stops (what was written stays written);
// on success ec is left untouched, so callers clear it first.
void FormatImpl(std::ostream& out, std::string_view tmpl, const Format::ArgDescriptor* args,
                std::size_t count, std::error_code& ec);

// FormatImpl into a string; returns the text written, also after a failure.
std::string FormatToString(std::string_view tmpl, const Format::ArgDescriptor* args,
                           std::size_t count, std::error_code& ec);

// FormatToString with the descriptors made from the arguments.
template <typename... Args>
std::string FormatToString(std::string_view tmpl, std::error_code& ec, const Args&... args) {
  const Format::ArgDescriptor descriptors[] = {Format::MakeArg(args)..., Format::ArgDescriptor{}};
  return FormatToString(tmpl, descriptors, sizeof...(Args), ec);
}

// The template formatted with one string argument; errors are discarded.
std::string FormatWithString(std::string_view tmpl, const std::string& arg);

// The template formatted with each element of args as a string argument.
std::string FormatImplContainer(std::string_view tmpl, const std::vector<std::string>& args,
                                std::error_code& ec);

// Named engine: "{name}" is replaced by args[name]. An empty or unknown name
// stores code 2 or 1 in ec and returns the template unchanged.
std::string FormatNamed(std::string_view tmpl, const std::map<std::string, std::string>& args,
                        std::error_code& ec);

}  // namespace Sorn
