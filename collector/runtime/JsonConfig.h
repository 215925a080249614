#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/Logger.h"

// Thrown by JsonConfig::Convert; what() is the text logged after "Error: ".
class ConfigTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configuration file, flattened to JSON-pointer keys ("/fileLog/level").
// Read once by main during start-up; a configuration problem is always fatal:
// the getters log the reason through the "JsonConfig" channel and call
// std::terminate, they never return on failure. A check of the file
// (`pylo --check-config`) collects the faults instead: every fault is kept
// in Faults() and the getter returns an empty value, so the reading goes on
// to the next key.
// Main thread only: not safe to share.
class JsonConfig {
 public:
  enum class OnFault { kTerminate, kCollect };

  // Files above this size are refused as malformed rather than read whole.
  static constexpr std::size_t kMaxFileBytes = 16 * 1024 * 1024;
  // Deepest nesting of arrays and objects accepted (the real one is 2).
  static constexpr std::size_t kMaxDepth = 64;

  explicit JsonConfig(const std::string& path, OnFault onFault = OnFault::kTerminate);
  JsonConfig(const JsonConfig&) = delete;
  JsonConfig& operator=(const JsonConfig&) = delete;

  // True when the key is present with a non-null value.
  bool Has(const std::string& key) const;
  // The value as the file has it; null when absent.
  const nlohmann::json& Value(const std::string& key) const { return Find(key); }

  // Required keys: absent, null or of the wrong JSON type is fatal.
  // Supported types: int32_t, uint16_t, uint64_t, std::string, bool.
  template <typename T>
  T Get(const std::string& key) const;

  // Keys with a default (std::string and bool): the default when absent,
  // otherwise as the required Get (a wrong type is still fatal).
  std::string Get(const std::string& key, const std::string& defaultValue) const;
  std::string Get(const std::string& key, const char* defaultValue) const;
  bool Get(const std::string& key, bool defaultValue) const;

  // Converts one flattened value; throws ConfigTypeError on a JSON type the
  // target does not accept. Integers outside the target range keep their
  // low bits; floating values are truncated toward zero.
  template <typename T>
  static T Convert(const nlohmann::json& value);

  // A configuration fault found by the caller (a value out of its range):
  // logged through the "JsonConfig" channel and fatal, or collected. Returns
  // only when collecting.
  void Fault(Severity severity, const std::string& message) const;
  // As Fault, through the given channel when logging: the line a component
  // has always ended the start with, now found before it is made.
  void Fault(Severity severity, const std::string& message, Logger& through) const;
  // Something worth saying that ends nothing (a key no reader knows): logged
  // at warning level through the "JsonConfig" channel, or collected.
  void Warn(const std::string& message) const;
  // As Warn, through the given channel when logging: a line the service
  // has always written through its own.
  void Warn(const std::string& message, Logger& through) const;
  // The faults collected so far, in the order found (kCollect only).
  const std::vector<std::string>& Faults() const { return faults_; }
  // The warnings collected so far, in the order found (kCollect only).
  const std::vector<std::string>& Warnings() const { return warnings_; }
  // Every flattened key of the file, nulls included, in the library's order.
  std::vector<std::string> Keys() const;
  // What the file holds at any pointer, an object or an array too (Value
  // sees only the flattened keys); null when nothing is there.
  const nlohmann::json& At(const std::string& pointer) const;
  // False when the file could not be read or parsed (kCollect only).
  bool Loaded() const { return loaded_; }

 private:
  const nlohmann::json& Find(const std::string& key) const;

  mutable Logger logger_{"JsonConfig"};
  OnFault onFault_;
  nlohmann::json document_;  // as parsed: where the flattened keys lose arrays and objects
  nlohmann::json flat_ = nlohmann::json::object();
  bool loaded_ = false;
  mutable std::vector<std::string> faults_;
  mutable std::vector<std::string> warnings_;
};

// A whole text as a 32-bit signed decimal: optional "+" or "-", then digits,
// nothing else (no spaces), within range.
std::optional<int32_t> ParseInt32(std::string_view text);

extern template int32_t JsonConfig::Get<int32_t>(const std::string&) const;
extern template uint16_t JsonConfig::Get<uint16_t>(const std::string&) const;
extern template uint64_t JsonConfig::Get<uint64_t>(const std::string&) const;
extern template std::string JsonConfig::Get<std::string>(const std::string&) const;
extern template bool JsonConfig::Get<bool>(const std::string&) const;
extern template int32_t JsonConfig::Convert<int32_t>(const nlohmann::json&);
extern template uint16_t JsonConfig::Convert<uint16_t>(const nlohmann::json&);
extern template uint64_t JsonConfig::Convert<uint64_t>(const nlohmann::json&);
extern template std::string JsonConfig::Convert<std::string>(const nlohmann::json&);
extern template bool JsonConfig::Convert<bool>(const nlohmann::json&);
