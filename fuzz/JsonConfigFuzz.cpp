// Configuration text through the flattening, every typed conversion and the
// search for the nearest declared key: no input may crash or reach undefined
// behaviour; wrong types only throw ConfigTypeError.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/JsonConfig.h"

namespace {

template <typename T>
void TryConvert(const nlohmann::json& value) {
  try {
    static_cast<void>(JsonConfig::Convert<T>(value));
  } catch (const ConfigTypeError&) {
  }
}

const ConfigKey kKeys[] = {{.key = "/bufferPool/size"}, {.key = "/admin/port"}, {.key = ""}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) {
    return 0;
  }
  const auto flat = document.flatten();
  for (const auto& [key, value] : flat.items()) {
    TryConvert<int32_t>(value);
    TryConvert<uint16_t>(value);
    TryConvert<uint64_t>(value);
    TryConvert<std::string>(value);
    TryConvert<bool>(value);
    static_cast<void>(ParseInt32(key));
    static_cast<void>(NearestKey(std::string_view(key).substr(0, 200), kKeys));
  }
  return 0;
}
