// The declared keys against their own defaults, and the warning for keys
// that no declaration names.

#include "app/detail/ConfigKeys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/JsonConfig.h"
#include "tests/support/ConfigFile.h"

namespace {

using Testing::ConfigFile;

// Each default is written to a file of its own and read back through the reader for the key's
// declared type; a wrong type or range shows up as a collected fault.
TEST(ConfigKeys, DefaultsAreOfTheirKeysTypeAndInRange) {
  for (const ConfigKey& key : kConfigKeys) {
    SCOPED_TRACE(std::string(key.key));
    if (key.defaultJson.empty()) continue;
    // A file that sets the key to its own default reads like one without it.
    const std::string pointer(key.key);
    // Splits the pointer at its second slash: "/admin/port" gives the section "admin" and the
    // member "port". The default is already JSON text and goes in unquoted.
    const std::string section = pointer.substr(1, pointer.find('/', 1) - 1);
    const std::string member = pointer.substr(pointer.find('/', 1) + 1);
    ConfigFile file("{\"" + section + "\": {\"" + member + "\": " + std::string(key.defaultJson) +
                    "}}");
    const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
    // The values read are dropped; the reads matter only for the faults they leave in config.
    switch (key.type) {
      case KeyType::kString:
        ReadKey<std::string>(config, key);
        break;
      case KeyType::kBoolean:
        ReadKey<bool>(config, key);
        break;
      case KeyType::kInt32:
        ReadKey<int32_t>(config, key);
        break;
      case KeyType::kUint16:
        ReadKey<uint16_t>(config, key);
        break;
      case KeyType::kUint64:
        ReadKey<uint64_t>(config, key);
        break;
    }
    EXPECT_EQ(config.Faults(), std::vector<std::string>{});
  }
}

// Covers a misspelling, wrong case in a member and in a section, and a list where a single value
// belongs. The list is flattened to one key per element, hence "/fileLog/level/0". "Address" comes
// before "prot" because capitals sort first.
TEST(ConfigKeys, UnknownKeysAreNamedWithTheNearestKnownOne) {
  ConfigFile file(R"({"admin": {"prot": 5, "Address": "::1"}, "bufferpool": {"size": 8},
                      "udp": {"binaryPort": 0}, "spanCapture": {"directory": []},
                      "otlp": {"adress": null}, "localApi": {}, "fileLog": {"level": ["debug"]}})");
  const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
  WarnOfUnknownKeys(config, kConfigKeys);
  const std::string tail = "` is not a configuration key and is ignored; did you mean `";
  // In the flattened file's order; an empty section and an empty value of
  // a known key are no warning.
  EXPECT_EQ(config.Warnings(), (std::vector<std::string>{
                                   "Key `/admin/Address" + tail + "/admin/address`?",
                                   "Key `/admin/prot" + tail + "/admin/port`?",
                                   "Key `/bufferpool/size" + tail + "/bufferPool/size`?",
                                   "Key `/fileLog/level/0" + tail + "/fileLog/level`?",
                                   "Key `/otlp/adress" + tail + "/otlp/address`?",
                               }));
  // Unknown keys only warn; they must not count as faults.
  EXPECT_EQ(config.Faults(), std::vector<std::string>{});
}

// The file has 1 + 19 = 20 unknown keys: 16 are named one by one, and a 17th warning counts the
// other 4.
TEST(ConfigKeys, ManyUnknownKeysAreCountedAndLongOnesCut) {
  nlohmann::json document = nlohmann::json::object();
  document[std::string(300, 'k')] = 1;
  for (int i = 0; i < 19; ++i) document["x" + std::to_string(i)] = i;
  ConfigFile file(document.dump());
  const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
  WarnOfUnknownKeys(config, kConfigKeys);
  ASSERT_EQ(config.Warnings().size(), 17u);
  // The long key comes first because "k" sorts before "x". Its pointer is cut to 200 characters,
  // the slash and 199 k's, before the dots.
  EXPECT_EQ(config.Warnings()[0].find("Key `/" + std::string(199, 'k') + "...` is not"), 0u)
      << config.Warnings()[0];
  EXPECT_EQ(config.Warnings()[16], "4 more keys are not configuration keys and are ignored.");
}

}  // namespace
