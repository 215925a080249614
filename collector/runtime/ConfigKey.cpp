#include "collector/runtime/ConfigKey.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/JsonConfig.h"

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

template <typename T>
T Default(const ConfigKey& key) {
  if (key.defaultJson.empty()) return T{};
  return JsonConfig::Convert<T>(nlohmann::json::parse(key.defaultJson));
}

template <typename T>
bool InRange(T value, const ConfigKey& key) {
  if constexpr (std::is_signed_v<T>) {
    return value >= key.min && (value < 0 || static_cast<uint64_t>(value) <= key.max);
  } else {
    return (key.min <= 0 || value >= static_cast<uint64_t>(key.min)) && value <= key.max;
  }
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

template <typename T>
T ReadKey(const JsonConfig& config, const ConfigKey& key) {
  const std::string name(key.key);
  if (!config.Has(name)) {
    if (!key.defaultJson.empty()) return Default<T>(key);
    return config.Get<T>(name);  // the "not present" fault
  }
  const std::size_t faultsBefore = config.Faults().size();
  const T value = config.Get<T>(name);
  if (config.Faults().size() != faultsBefore) return Default<T>(key);
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!InRange(value, key)) {
      config.Fault(kError, "Key `" + name + "` must be between " + std::to_string(key.min) +
                               " and " + std::to_string(key.max) + std::string(key.unit) +
                               ", not " + std::to_string(value) + ".");
      return Default<T>(key);
    }
  }
  return value;
}

std::string_view NearestKey(std::string_view name, std::span<const ConfigKey> keys) {
  std::string_view nearest;
  std::size_t best = std::numeric_limits<std::size_t>::max();
  for (const ConfigKey& key : keys) {
    const std::size_t distance = EditDistance(name, key.key);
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
  for (const std::string& flat : config.Keys()) {
    // A document that is not an object has its value under "": every
    // required key is then absent, which says enough.
    if (flat.empty()) continue;
    const bool known = std::any_of(keys.begin(), keys.end(),
                                   [&flat](const ConfigKey& key) { return key.key == flat; });
    if (known) continue;
    const bool emptySection =
        !config.Has(flat) && std::any_of(keys.begin(), keys.end(), [&flat](const ConfigKey& key) {
          return key.key.size() > flat.size() && key.key.starts_with(flat) &&
                 key.key[flat.size()] == '/';
        });
    if (emptySection) continue;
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

template std::string ReadKey<std::string>(const JsonConfig&, const ConfigKey&);
template bool ReadKey<bool>(const JsonConfig&, const ConfigKey&);
template int32_t ReadKey<int32_t>(const JsonConfig&, const ConfigKey&);
template uint16_t ReadKey<uint16_t>(const JsonConfig&, const ConfigKey&);
template uint64_t ReadKey<uint64_t>(const JsonConfig&, const ConfigKey&);
