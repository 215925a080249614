/*
 * Turns a declared configuration key and the JSON written for it into a typed value, and words the
 * faults and warnings for what does not fit. ReadKey drives this: a strict integer key is checked
 * as written before it is converted, while a converted one is converted first, checked against its
 * range and then compared with the written text to warn of a change. CheckParts and
 * WarnOfUnknownKeys look at the whole document instead, through the sections Parts derives from
 * the declarations: the first reports a section of the wrong type, the second passes over the keys
 * in it. No state is kept here; faults and warnings go to the JsonConfig.
 */
#include "collector/runtime/ConfigKey.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/JsonConfig.h"

// The switch has no default, so a compiler can flag a new enumerator left out of it; the empty
// string covers a value outside the enumeration.
std::string_view KeyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kString:
      return "string";
    case KeyType::kBoolean:
      return "boolean";
    case KeyType::kInt32:
      return "32-bit integer";
    case KeyType::kUint16:
      return "16-bit unsigned";
    case KeyType::kUint64:
      return "64-bit unsigned";
  }
  return "";
}

namespace {

// The default is JSON text, so a string's default carries its own quotes, and malformed text makes
// parse throw. A key without a default gives T's empty value: 0, false or "".
template <typename T>
T Default(const ConfigKey& key) {
  if (key.defaultJson.empty()) return T{};
  return JsonConfig::Convert<T>(nlohmann::json::parse(key.defaultJson));
}

using Json = nlohmann::json;

template <typename T>
constexpr int64_t TypeMin() {
  return std::is_signed_v<T> ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
}

template <typename T>
constexpr uint64_t TypeMax() {
  return static_cast<uint64_t>(std::numeric_limits<T>::max());
}

// Whether a whole JSON number (signed, unsigned or a whole floating value)
// lies in [min, max], compared as the number written, not as converted.
bool WrittenInRange(const Json& value, int64_t min, uint64_t max) {
  switch (value.type()) {
    case Json::value_t::number_integer: {
      const int64_t v = value.get<int64_t>();
      // A negative that passed min is below any max. Cast to uint64_t, -1 would become
      // 18446744073709551615 and fail against a smaller max.
      return v >= min && (v < 0 || static_cast<uint64_t>(v) <= max);
    }
    case Json::value_t::number_unsigned: {
      const uint64_t v = value.get<uint64_t>();
      // A negative min must be ruled out before the cast, which would turn it into a huge lower
      // bound that refuses small numbers.
      return (min <= 0 || v >= static_cast<uint64_t>(min)) && v <= max;
    }
    case Json::value_t::number_float: {
      const double v = value.get<double>();
      return v >= static_cast<double>(min) && v <= static_cast<double>(max);
    }
    default:
      return false;
  }
}

// Tests the converted value against the key's own bounds only: T cannot hold anything outside its
// type's limits. The signed and unsigned branches keep negatives out of unsigned comparisons.
template <typename T>
bool InRange(T value, const ConfigKey& key) {
  if constexpr (std::is_signed_v<T>) {
    return value >= key.min && (value < 0 || static_cast<uint64_t>(value) <= key.max);
  } else {
    return (key.min <= 0 || value >= static_cast<uint64_t>(key.min)) && value <= key.max;
  }
}

bool IsFraction(const Json& value) {
  return value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>();
}

bool IsNegative(const Json& value) {
  // In the JSON library is_number_integer holds for unsigned numbers too, hence the second test. A
  // float counts as negative from -1.0 down, since -0.5 truncates to 0.
  return (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0) ||
         (value.is_number_float() && value.get<double>() <= -1.0);
}

void RangeFault(const JsonConfig& config, const ConfigKey& key, const Json& written) {
  config.Fault(kError, "Key `" + std::string(key.key) + "` must be between " +
                           std::to_string(KeyMin(key)) + " and " + std::to_string(KeyMax(key)) +
                           std::string(key.unit) + ", not " + written.dump() + ".");
}

// A strict key: a whole number within the range, as written; anything else
// is a fault. True when the value may be converted.
bool StrictlyWhole(const JsonConfig& config, const ConfigKey& key, const Json& written) {
  const std::string name(key.key);
  if (written.is_boolean()) {
    config.Fault(kError, "Key `" + name + "` must be a number, not " + written.dump() + ".");
    return false;
  }
  if (!written.is_number()) return true;  // the type fault, as Get words it
  // Tested before the range, so that 70000.5 for a 16-bit key is refused for its fraction. 80.0
  // has none and goes on to the range test.
  if (IsFraction(written)) {
    config.Fault(kError, "Key `" + name + "` must be a whole number, not " + written.dump() + ".");
    return false;
  }
  if (!WrittenInRange(written, KeyMin(key), KeyMax(key))) {
    RangeFault(config, key, written);
    return false;
  }
  return true;
}

// A converted key's value against what was written: the reasons it differs.
template <typename T>
void WarnOfConversion(const JsonConfig& config, const ConfigKey& key, const Json& written,
                      T value) {
  // Reasons are gathered in the order the conversion applies them and joined by ", then "; an
  // empty text means nothing changed.
  std::string why;
  auto add = [&why](std::string_view reason) {
    why += why.empty() ? "" : ", then ";
    why += reason;
  };
  const bool negative = IsNegative(written);
  if (written.is_boolean()) {
    add("a boolean read as a number");
  } else if (IsFraction(written)) {
    add("its fraction truncated");
  }
  // The fraction goes before the type's range is tested: 65535.9 for a 16-bit key is only
  // truncated to 65535, and must not be said to have lost its high bits as well.
  const Json whole = written.is_number_float() ? Json(std::trunc(written.get<double>())) : written;
  if (!written.is_boolean() && !WrittenInRange(whole, TypeMin<T>(), TypeMax<T>())) {
    if constexpr (std::is_same_v<T, uint64_t>) {
      if (negative) add("a negative read as a very large count");
    } else {
      add(std::is_same_v<T, uint16_t> ? "its low 16 bits kept" : "its low 32 bits kept");
    }
  }
  uint64_t used = 0;
  std::string shown;
  if constexpr (std::is_same_v<T, int32_t>) {
    // A count is held as int32_t but used as unsigned, so the warning shows the number its user
    // ends up with: -1 is shown as 4294967295, and 0 under a floor of 5 as 5. ReadKey still
    // returns the value without the floor applied.
    if (key.countFloor != 0) {
      const uint32_t count = static_cast<uint32_t>(value);
      if (value < 0) add("a negative read as a very large count");
      used = std::max(count, key.countFloor);
      if (used != count) add("raised to the minimum, " + std::to_string(key.countFloor));
      shown = std::to_string(used);
    } else {
      shown = std::to_string(value);
    }
  } else {
    shown = std::to_string(value);
  }
  // 4294967295 for a count is what it says, though it went through -1.
  if (why.empty() || shown == written.dump()) return;
  WarnOfChange(config, key, written.dump(), shown, why, negative && !key.bound.empty());
}

// Every part the declarations name, each once: the pointers on the way to
// a declared key ("/forward" of "/forward/endpoint"), with that key.
std::vector<std::pair<std::string_view, std::string_view>> Parts(std::span<const ConfigKey> keys) {
  std::vector<std::pair<std::string_view, std::string_view>> parts;
  for (const ConfigKey& key : keys) {
    // The search starts at 1 to skip the leading slash, and the last segment is never a part:
    // "/a/b/c" gives "/a" and "/a/b", and "/a" alone gives none. The views point into the
    // declarations' text, which must outlive the result.
    for (std::size_t end = key.key.find('/', 1); end != std::string_view::npos;
         end = key.key.find('/', end + 1)) {
      const std::string_view part = key.key.substr(0, end);
      if (std::none_of(parts.begin(), parts.end(),
                       [&](const auto& known) { return known.first == part; })) {
        parts.emplace_back(part, key.key);
      }
    }
  }
  return parts;
}

// Whether what the file holds at a part is something else than an object
// (null, an empty object or array: nothing).
bool NotAnObject(const JsonConfig& config, std::string_view part) {
  const Json& value = config.At(std::string(part));
  return !value.is_null() && !value.is_object() && !(value.is_array() && value.empty());
}

// Levenshtein distance with a single row: after round i, row[j] is the distance from a's first i
// characters to b's first j. Two swapped letters cost 2 ("prot" to "port"). The work grows with
// the product of both lengths, so callers bound them.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Kept before it is overwritten: it is the next column's diagonal, the previous round's
      // value one column back.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

// Gives the key's value, or its default when the key is absent or its value faulty. A caller
// cannot tell a fallback from a written value by the result; the fault on the config does.
template <typename T>
T ReadKey(const JsonConfig& config, const ConfigKey& key) {
  const std::string name(key.key);
  if (!config.Has(name)) {
    if (!key.defaultJson.empty()) return Default<T>(key);
    return config.Get<T>(name);  // the "not present" fault
  }
  const Json& written = config.Value(name);
  constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;
  if constexpr (kInteger) {
    if (key.rule == KeyRule::kStrict && !StrictlyWhole(config, key, written)) {
      return Default<T>(key);
    }
  }
  // The returned value does not show whether Get found a fault, so the count of faults before and
  // after tells.
  const std::size_t faultsBefore = config.Faults().size();
  const T value = config.Get<T>(name);
  if (config.Faults().size() != faultsBefore) return Default<T>(key);
  if constexpr (kInteger) {
    // The bounds apply to the converted value: 70000 for a converted 16-bit key becomes 4464
    // (70000 - 65536), which is accepted with a warning if it lies within the key's range.
    if (!InRange(value, key)) {
      RangeFault(config, key, written);
      return Default<T>(key);
    }
    if (key.rule == KeyRule::kConverted) WarnOfConversion(config, key, written, value);
  }
  return value;
}

// For a fractional 3.7 the line reads: the value written, 3.7, is used as 3 (its fraction
// truncated).
void WarnOfChange(const JsonConfig& config, const ConfigKey& key, std::string_view written,
                  std::string_view used, std::string_view why, bool liftsBound) {
  std::string line = "Key `" + std::string(key.key) + "`: the value written, " +
                     std::string(written) + ", is used as " + std::string(used) + " (" +
                     std::string(why) + ")";
  if (liftsBound) line += "; this lifts " + std::string(key.bound);
  config.Warn(line + ".");
}

std::string KeyValues(const ConfigKey& key) {
  std::string text;
  switch (key.type) {
    case KeyType::kString:
      text = key.values.empty() ? "any text" : std::string(key.values);
      break;
    case KeyType::kBoolean:
      text = "true or false";
      break;
    default: {
      // A count's user takes it as unsigned 32 bits, raised to its floor.
      const bool count = key.countFloor != 0;
      text = std::to_string(count ? key.countFloor : KeyMin(key)) + " to " +
             std::to_string(count ? std::numeric_limits<uint32_t>::max() : KeyMax(key)) +
             std::string(key.unit);
      if (key.rule == KeyRule::kStrict) {
        text += ", else refused";
      } else if (key.min != std::numeric_limits<int64_t>::min() ||
                 key.max != std::numeric_limits<uint64_t>::max()) {
        text += ", else refused (a fraction truncated, warned)";
      } else {
        text += " (other numbers converted, warned)";
      }
      return text;
    }
  }
  return text;
}

// The tighter of the declared bound and the type's: a 32-bit key that declares no minimum gives
// -2147483648, and an unsigned key never less than 0.
int64_t KeyMin(const ConfigKey& key) {
  int64_t type = std::numeric_limits<int64_t>::min();
  switch (key.type) {
    case KeyType::kInt32:
      type = TypeMin<int32_t>();
      break;
    case KeyType::kUint16:
    case KeyType::kUint64:
      type = 0;
      break;
    default:
      break;
  }
  return std::max(key.min, type);
}

// As KeyMin, from above: a 16-bit key declared without a maximum gives 65535.
uint64_t KeyMax(const ConfigKey& key) {
  uint64_t type = std::numeric_limits<uint64_t>::max();
  switch (key.type) {
    case KeyType::kInt32:
      type = TypeMax<int32_t>();
      break;
    case KeyType::kUint16:
      type = TypeMax<uint16_t>();
      break;
    default:
      break;
  }
  return std::min(key.max, type);
}

std::string_view NearestKey(std::string_view name, std::span<const ConfigKey> keys) {
  std::string_view nearest;
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (const ConfigKey& key : keys) {
    const std::size_t distance = EditDistance(name, key.key);
    // Strictly less, so the key declared first wins a tie. With no keys the result is empty.
    if (distance < best) {
      best = distance;
      nearest = key.key;
    }
  }
  return nearest;
}

void WarnOfUnknownKeys(const JsonConfig& config, std::span<const ConfigKey> keys) {
  // A file may hold any number of keys of any length: the lines and the
  // work of the distances have bounds.
  constexpr std::size_t kMaxNamed = 16;
  constexpr std::size_t kMaxShown = 200;
  std::size_t unknown = 0;
  const auto parts = Parts(keys);
  for (const std::string& flat : config.Keys()) {
    // A document that is not an object has its value under "": every
    // required key is then absent, which says enough.
    if (flat.empty()) continue;
    // CheckParts reports such a section as a fault, so its keys get no warning of their own. The
    // slash test keeps "/forwarder" from counting as a key of "/forward".
    const bool inFaultyPart = std::any_of(parts.begin(), parts.end(), [&](const auto& part) {
      return (flat == part.first ||
              (flat.starts_with(part.first) && flat[part.first.size()] == '/')) &&
             NotAnObject(config, part.first);
    });
    if (inFaultyPart) continue;
    const bool known = std::any_of(keys.begin(), keys.end(),
                                   [&flat](const ConfigKey& key) { return key.key == flat; });
    if (known) continue;
    // A name without a value of its own but with declared keys below it is a section left empty,
    // not a misspelt key.
    const bool emptySection =
        !config.Has(flat) && std::any_of(keys.begin(), keys.end(), [&flat](const ConfigKey& key) {
          return key.key.size() > flat.size() && key.key.starts_with(flat) &&
                 key.key[flat.size()] == '/';
        });
    if (emptySection) continue;
    // Counting goes on past the limit for the closing line: 20 unknown keys give 16 named warnings
    // and one line for the other 4. It also comes before NearestKey, so at most 16 names are
    // compared with the declarations.
    if (++unknown > kMaxNamed) continue;
    const std::string shown = flat.size() > kMaxShown ? flat.substr(0, kMaxShown) + "..." : flat;
    config.Warn("Key `" + shown + "` is not a configuration key and is ignored; did you mean `" +
                std::string(NearestKey(std::string_view(flat).substr(0, kMaxShown), keys)) + "`?");
  }
  if (unknown > kMaxNamed) {
    config.Warn(std::to_string(unknown - kMaxNamed) +
                " more keys are not configuration keys and are ignored.");
  }
}

void CheckParts(const JsonConfig& config, std::span<const ConfigKey> keys) {
  constexpr std::size_t kMaxShown = 200;
  for (const auto& [part, key] : Parts(keys)) {
    if (!NotAnObject(config, part)) continue;
    const Json& value = config.At(std::string(part));
    // An array is only named, while a scalar is shown with its value. The dump escapes to ASCII
    // and replaces invalid UTF-8, which would otherwise make it throw, so the cut below cannot
    // split a multibyte character.
    std::string held = value.is_array()
                           ? std::string("an array")
                           : "the " + std::string(value.type_name()) + " " +
                                 value.dump(-1, ' ', true, Json::error_handler_t::replace);
    if (held.size() > kMaxShown) held = held.substr(0, kMaxShown) + "...";
    config.Fault(kError, "Key `" + std::string(part) + "` must be an object of keys such as `" +
                             std::string(key) + "`, not " + held + ".");
  }
}

// ReadKey's body is visible in this file only, so a type read elsewhere needs its instantiation
// here or the program does not link.
template std::string ReadKey<std::string>(const JsonConfig&, const ConfigKey&);
template bool ReadKey<bool>(const JsonConfig&, const ConfigKey&);
template int32_t ReadKey<int32_t>(const JsonConfig&, const ConfigKey&);
template uint16_t ReadKey<uint16_t>(const JsonConfig&, const ConfigKey&);
template uint64_t ReadKey<uint64_t>(const JsonConfig&, const ConfigKey&);
