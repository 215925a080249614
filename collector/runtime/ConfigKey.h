#pragma once

// A configuration key declared once: its JSON pointer, value type, default,
// range and the line that documents it. Each door or part declares its keys
// beside its code (admin/AdminSettings.h, otlp/detail/OtlpSettings.h, ...); the
// start, `pylo --check-config` and docs/configuration.md all come from
// those declarations (app/detail/ConfigKeys.h joins them), so that a key
// read, checked and documented is the same key. Main thread only, as
// JsonConfig.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

class JsonConfig;

enum class KeyType { kString, kBoolean, kInt32, kUint16, kUint64 };

// How strictly a number is taken. The keys the service has always had are
// read as they always were (JsonConfig::Convert: low bits kept, fractions
// truncated, a boolean as 0 or 1, a negative as a very large count), and
// every value so changed is warned of with what is used instead. The keys
// added since are refused unless the value is a whole number within the
// declared range, written as a number.
enum class KeyRule : std::uint8_t { kStrict, kConverted };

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
  KeyRule rule = KeyRule::kStrict;
  // A count or size its user takes as an unsigned 32-bit number and raises
  // to this minimum (0: neither); a value so changed is warned of.
  std::uint32_t countFloor = 0;
  // What a negative value, read as a very large count, lifts ("the bound on
  // the capture files on disk"); the warning says so.
  std::string_view bound{};
  // The values a text key takes, as the reference shows them ("an address
  // or a host name"); integer keys show their range, booleans true or false.
  std::string_view values{};
  // The reference's one line on the key.
  std::string_view meaning{};
};

// The reference's cell of the values a key takes: "0 to 65535, else
// refused", "2 to 4294967295 (converted, warned)", "true or false".
std::string KeyValues(const ConfigKey& key);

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
// be between <min> and <max><unit>, not <value as written>." for a value
// outside the range. A strict key's boolean ("must be a number, not true.")
// and fraction ("must be a whole number, not 2.5.") are faults too; a
// converted key's value that its reader or user changes is warned of
// (WarnOfChange). After a fault (when the configuration collects them) the
// default, or an empty value for a required key.
template <typename T>
T ReadKey(const JsonConfig& config, const ConfigKey& key);

// A text key of a few words: its value, or, for a value outside them, the
// fault "Key `<key>` must be "a" or "b", not "c"." and the first word.
std::string ReadChoice(const JsonConfig& config, const ConfigKey& key,
                       std::span<const std::string_view> choices);

// "Key `<key>`: the value written, <written>, is used as <used> (<why>)."
// and, with a bound, "; this lifts <bound>" before the full stop: the one
// line for every value the service takes otherwise than it is written.
void WarnOfChange(const JsonConfig& config, const ConfigKey& key, std::string_view written,
                  std::string_view used, std::string_view why, bool liftsBound = false);

// The range a key's integer value must lie in: the declared one within the
// range of its type.
std::int64_t KeyMin(const ConfigKey& key);
std::uint64_t KeyMax(const ConfigKey& key);

// Warns of every key of the file that no declaration names, with the
// nearest declared key: a misspelt key is otherwise silently ignored and
// its default used. An empty object or array (null once flattened) on the
// way to a declared key is no fault. The first 16 such keys are named (the
// first 200 bytes of each), the rest counted in one more warning. What a
// part that is not an object holds is CheckParts' fault, not warned of.
void WarnOfUnknownKeys(const JsonConfig& config, std::span<const ConfigKey> keys);

// A fault for every part of the file (an object on the way to declared
// keys: "forward", "otlp") that holds something else: "Key `/forward` must
// be an object of keys such as `/forward/endpoint`, not the string
// \"https://gw:4317\"." Its keys would otherwise be read as absent and
// their defaults used in silence. Null, an empty object or array, is
// absent.
void CheckParts(const JsonConfig& config, std::span<const ConfigKey> keys);

// The declared key nearest to name by edit distance (the first of equals).
std::string_view NearestKey(std::string_view name, std::span<const ConfigKey> keys);

extern template std::string ReadKey<std::string>(const JsonConfig&, const ConfigKey&);
extern template bool ReadKey<bool>(const JsonConfig&, const ConfigKey&);
extern template int32_t ReadKey<int32_t>(const JsonConfig&, const ConfigKey&);
extern template uint16_t ReadKey<uint16_t>(const JsonConfig&, const ConfigKey&);
extern template uint64_t ReadKey<uint64_t>(const JsonConfig&, const ConfigKey&);

// A key's name as a template argument.
template <std::size_t N>
struct ConfigKeyName {
  char text[N]{};
  consteval ConfigKeyName(const char (&name)[N]) {  // NOLINT: implicit by design
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view View() const { return {text, N - 1}; }
};

template <const auto& keys, ConfigKeyName name>
consteval std::size_t ConfigKeyIndex() {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].key == name.View()) return i;
  }
  throw "not a key of this table";
}

// The declaration of a key of a table: ReadConfig<kAdminKeys, "/admin/port">
// names a key the table holds, or does not compile.
template <const auto& keys, ConfigKeyName name>
constexpr const ConfigKey& DeclaredKey() {
  return keys[ConfigKeyIndex<keys, name>()];
}

// The key's value as its declaration says (ReadKey).
template <const auto& keys, ConfigKeyName name>
auto ReadConfig(const JsonConfig& config) {
  constexpr std::size_t index = ConfigKeyIndex<keys, name>();
  using T = typename KeyValue<keys[index].type>::Type;
  return ReadKey<T>(config, keys[index]);
}

// A declared integer default as a number, for code that needs the value
// itself (the decimal digits of defaultJson, with an optional minus).
consteval int64_t DeclaredInteger(std::string_view json) {
  if (json.empty()) throw "no default";
  const bool negative = json.front() == '-';
  if (negative) json.remove_prefix(1);
  int64_t value = 0;
  for (const char c : json) {
    if (c < '0' || c > '9') throw "not an integer default";
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// A declared text default without its JSON quotes (no escapes in it).
consteval std::string_view DeclaredText(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') throw "not a text default";
  json = json.substr(1, json.size() - 2);
  for (const char c : json) {
    if (c == '\\') throw "an escape in a text default";
  }
  return json;
}

// One part of the configuration: a door or another component, its keys in
// the order its reader reads them, shown under its title in the reference.
struct ConfigPart {
  std::string_view title;
  // Where the part lives, and what the reference says above its keys.
  std::string_view folder;
  std::string_view about;
  std::span<const ConfigKey> keys;
};
