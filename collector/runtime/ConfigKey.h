#pragma once

// A configuration key declared once: its JSON pointer, value type, default,
// range and the line that documents it. The start, `pylo --check-config`
// and the documentation's configuration table all come from such declarations
// (the table of this service's keys is app/detail/ConfigKeys.h), so that a
// key read, checked and documented is the same key. Main thread only, as
// JsonConfig.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

class JsonConfig;

enum class KeyType { kString, kBoolean, kInt32, kUint16, kUint64 };

struct ConfigKey {
  std::string_view key{};  // a JSON pointer: "/admin/port"
  KeyType type = KeyType::kString;
  // The default as JSON text ("14271", "\"127.0.0.1\"", "true"); empty: the
  // key is required.
  std::string_view defaultJson{};
  // The default as the reference shows it, when the JSON text does not say
  // enough ("\"\" (= info)", "required when the directory is set").
  std::string_view defaultShown{};
  // A value outside [min, max] is a fault (integer types only).
  int64_t min = std::numeric_limits<int64_t>::min();
  uint64_t max = std::numeric_limits<uint64_t>::max();
  // Written after the bounds in the range fault: " seconds".
  std::string_view unit{};
  // The reference's one line on the key.
  std::string_view meaning{};
};

// The C++ type a key's value is read as.
template <KeyType>
struct KeyValue;
template <>
struct KeyValue<KeyType::kString> {
  using Type = std::string;
};
template <>
struct KeyValue<KeyType::kBoolean> {
  using Type = bool;
};
template <>
struct KeyValue<KeyType::kInt32> {
  using Type = int32_t;
};
template <>
struct KeyValue<KeyType::kUint16> {
  using Type = uint16_t;
};
template <>
struct KeyValue<KeyType::kUint64> {
  using Type = uint64_t;
};

// The reference's name of a type: "16-bit unsigned".
std::string_view KeyTypeName(KeyType type);

// The key's value: its default when absent (a required key absent is a
// fault), a type fault as JsonConfig::Get reports it, then "Key `<key>` must
// be between <min> and <max><unit>, not <value>." for a value outside the
// range. After a fault (when the configuration collects them) the default,
// or an empty value for a required key.
template <typename T>
T ReadKey(const JsonConfig& config, const ConfigKey& key);

// Warns of every key of the file that no declaration names, with the
// nearest declared key: a misspelt key is otherwise silently ignored and
// its default used. An empty object or array (null once flattened) on the
// way to a declared key is no fault. The first 16 such keys are named (the
// first 200 bytes of each), the rest counted in one more warning.
void WarnOfUnknownKeys(const JsonConfig& config, std::span<const ConfigKey> keys);

// The declared key nearest to name by edit distance (the first of equals).
std::string_view NearestKey(std::string_view name, std::span<const ConfigKey> keys);

extern template std::string ReadKey<std::string>(const JsonConfig&, const ConfigKey&);
extern template bool ReadKey<bool>(const JsonConfig&, const ConfigKey&);
extern template int32_t ReadKey<int32_t>(const JsonConfig&, const ConfigKey&);
extern template uint16_t ReadKey<uint16_t>(const JsonConfig&, const ConfigKey&);
extern template uint64_t ReadKey<uint64_t>(const JsonConfig&, const ConfigKey&);
