#include "collector/runtime/JsonConfig.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>
#include <type_traits>

#include "sorn/core/common/JsonNesting.h"

namespace {

using Json = nlohmann::json;

// The library's own type error, prefix included, as its parse errors read.
[[noreturn]] void ThrowTypeError(const char* expected, const Json& value) {
  const auto error = Json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + value.type_name(), nullptr);
  throw ConfigTypeError(error.what());
}

// Floating values truncate toward zero and then follow the integer rule (low
// bits kept); a value beyond every 64-bit integer has no low bits to keep.
template <typename Int>
Int FromFloating(double value) {
  const double t = std::trunc(value);
  if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
    return static_cast<Int>(static_cast<int64_t>(t));
  }
  if (t >= 0.0 && t < 18446744073709551616.0) {
    return static_cast<Int>(static_cast<uint64_t>(t));
  }
  throw ConfigTypeError("number " + Json(value).dump() + " does not fit a 64-bit integer");
}

template <typename Int>
Int ToInteger(const Json& value, bool acceptBoolean) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return static_cast<Int>(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<Int>(value.get<uint64_t>());
    case Json::value_t::number_float:
      return FromFloating<Int>(value.get<double>());
    case Json::value_t::boolean:
      if (acceptBoolean) {
        return value.get<bool>() ? 1 : 0;
      }
      break;
    default:
      break;
  }
  ThrowTypeError("number", value);
}

}  // namespace

template <typename T>
T JsonConfig::Convert(const Json& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) {
      ThrowTypeError("boolean", value);
    }
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) {
      ThrowTypeError("string", value);
    }
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return ToInteger<uint64_t>(value, false);
  } else {
    static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, uint16_t>);
    return ToInteger<T>(value, true);
  }
}

JsonConfig::JsonConfig(const std::string& path, OnFault onFault) : onFault_(onFault) {
  // Only a regular file is read: a FIFO would hang the start, and a
  // directory or a link loop deserves its own reason.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      Fault(kError, "Cannot read configuration file `" + path + "`: " + std::strerror(err) + ".");
      return;
    }
  } else if (!S_ISREG(st.st_mode)) {
    Fault(kError, "Configuration file `" + path + "` is not a regular file.");
    return;
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open() && errno != ENOENT && errno != ENOTDIR && errno != 0) {
    const int err = errno;
    Fault(kError, "Cannot read configuration file `" + path + "`: " + std::strerror(err) + ".");
    return;
  }
  std::string text;
  if (in.is_open()) {
    // Read in steps until past the bound, which tells an oversized file from
    // one that fits. A buffer of the bound's size made up front cost every
    // start 16 MiB of fresh pages, most of its time to listening.
    std::array<char, 64 * 1024> chunk;
    while (text.size() <= kMaxFileBytes) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      text.append(chunk.data(), got);
      if (got < chunk.size()) break;
    }
  }
  if (!in.is_open() || in.bad()) {
    Fault(kWarning, "No json configuration file present on `" + path + "`.");
    return;
  }
  const std::string wrong = "Json format in file `" + path + "` is wrong. Error: ";
  if (text.size() > kMaxFileBytes) {
    Fault(kError, wrong + "the file is larger than " + std::to_string(kMaxFileBytes) + " bytes");
    return;
  }
  // Flattening recurses: a deeply nested document would exhaust the stack.
  if (Sorn::Json::NestingDepth(text) > kMaxDepth) {
    Fault(kError, wrong + "arrays and objects are nested deeper than " + std::to_string(kMaxDepth) +
                      " levels");
    return;
  }
  std::string error;
  try {
    document_ = Json::parse(text);
  } catch (const Json::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    Fault(kError, wrong + error);
    return;
  }
  // Every key lives in an object: any other document would leave each one
  // absent, and the first required key would be blamed for the file's shape.
  if (!document_.is_object()) {
    Fault(kError, "Configuration file `" + path + "` must hold a JSON object of keys, not " +
                      (document_.is_array() ? std::string("an array")
                                            : "a " + std::string(document_.type_name())) +
                      ".");
    document_ = nullptr;
    return;
  }
  flat_ = document_.flatten();
  loaded_ = true;
}

void JsonConfig::Fault(Severity severity, const std::string& message) const {
  Fault(severity, message, logger_);
}

void JsonConfig::Fault(Severity severity, const std::string& message, Logger& through) const {
  if (onFault_ == OnFault::kCollect) {
    faults_.push_back(message);
    return;
  }
  PYLO_LOG(through, severity) << message;
  std::terminate();
}

void JsonConfig::Warn(const std::string& message) const { Warn(message, logger_); }

void JsonConfig::Warn(const std::string& message, Logger& through) const {
  if (onFault_ == OnFault::kCollect) {
    warnings_.push_back(message);
    return;
  }
  PYLO_LOG(through, kWarning) << message;
}

std::vector<std::string> JsonConfig::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(flat_.size());
  for (const auto& [key, value] : flat_.items()) {
    keys.push_back(key);
  }
  return keys;
}

const Json& JsonConfig::At(const std::string& pointer) const {
  static const Json kNull;
  try {
    const Json::json_pointer at(pointer);
    return document_.contains(at) ? document_.at(at) : kNull;
  } catch (const Json::exception&) {
    return kNull;  // not a pointer of this document: nothing is there
  }
}

const Json& JsonConfig::Find(const std::string& key) const {
  static const Json kNull;
  // flatten always yields an object; a primitive document sits under "".
  const auto it = flat_.find(key);
  return it == flat_.end() ? kNull : *it;
}

bool JsonConfig::Has(const std::string& key) const { return !Find(key).is_null(); }

template <typename T>
T JsonConfig::Get(const std::string& key) const {
  const Json& value = Find(key);
  if (value.is_null()) {
    Fault(kError, "Key `" + key + "` is not present in the config file.");
    return T{};
  }
  std::string error;
  try {
    return Convert<T>(value);
  } catch (const ConfigTypeError& e) {
    error = e.what();
  }
  // Outside the handler, so the terminate routine sees no exception in flight.
  // The key first: the library's text alone does not say which value is wrong.
  Fault(kError, "Key `" + key + "`: Error: " + error);
  return T{};
}

std::string JsonConfig::Get(const std::string& key, const std::string& defaultValue) const {
  return Has(key) ? Get<std::string>(key) : defaultValue;
}

std::string JsonConfig::Get(const std::string& key, const char* defaultValue) const {
  return Get(key, std::string(defaultValue));
}

bool JsonConfig::Get(const std::string& key, bool defaultValue) const {
  return Has(key) ? Get<bool>(key) : defaultValue;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  // from_chars takes "-" but not "+"; "+-5" must still be refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

template int32_t JsonConfig::Get<int32_t>(const std::string&) const;
template uint16_t JsonConfig::Get<uint16_t>(const std::string&) const;
template uint64_t JsonConfig::Get<uint64_t>(const std::string&) const;
template std::string JsonConfig::Get<std::string>(const std::string&) const;
template bool JsonConfig::Get<bool>(const std::string&) const;
template int32_t JsonConfig::Convert<int32_t>(const Json&);
template uint16_t JsonConfig::Convert<uint16_t>(const Json&);
template uint64_t JsonConfig::Convert<uint64_t>(const Json&);
template std::string JsonConfig::Convert<std::string>(const Json&);
template bool JsonConfig::Convert<bool>(const Json&);
