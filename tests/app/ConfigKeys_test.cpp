// The key table against the documentation's configuration table, and the
// warning for keys that no declaration names.

#include "app/detail/ConfigKeys.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/JsonConfig.h"
#include "tests/support/ConfigFile.h"
#include "tests/support/Documentation.h"

namespace {

using Testing::ConfigFile;

// The documentation's rows as the table declares them.
std::vector<std::string> DeclaredRows() {
  std::vector<std::string> rows;
  for (const ConfigKey& key : kConfigKeys) {
    std::string shown(key.defaultShown);
    if (shown.empty()) shown = key.defaultJson.empty() ? "required" : std::string(key.defaultJson);
    rows.push_back("| " + std::string(key.key) + " | " + std::string(KeyTypeName(key.type)) +
                   " | " + shown + " | " + std::string(key.meaning) + " |");
  }
  return rows;
}

// The rows of the first table under "## Configuration", in whichever file
// of the documentation it stands.
std::vector<std::string> DocumentedRows() {
  std::istringstream readme(Testing::DocumentationText(PYLO_SOURCE_DIR));
  std::vector<std::string> rows;
  std::string line;
  bool inSection = false;
  while (std::getline(readme, line)) {
    if (line.starts_with("## ")) {
      if (inSection) break;
      inSection = line == "## Configuration";
      continue;
    }
    if (!inSection) continue;
    if (line.starts_with("| /")) {
      rows.push_back(line);
    } else if (!rows.empty()) {
      break;
    }
  }
  return rows;
}

TEST(ConfigKeys, DocumentedTableIsTheDeclaredTable) {
  const std::vector<std::string> declared = DeclaredRows();
  const std::vector<std::string> readme = DocumentedRows();
  std::ostringstream expected;
  for (const std::string& row : declared) expected << row << "\n";
  EXPECT_EQ(readme, declared) << "The documentation's configuration rows should read:\n"
                              << expected.str();
}

TEST(ConfigKeys, DefaultsAreOfTheirKeysTypeAndInRange) {
  for (const ConfigKey& key : kConfigKeys) {
    SCOPED_TRACE(std::string(key.key));
    if (key.defaultJson.empty()) continue;
    // A file that sets the key to its own default reads like one without it.
    const std::string pointer(key.key);
    const std::string section = pointer.substr(1, pointer.find('/', 1) - 1);
    const std::string member = pointer.substr(pointer.find('/', 1) + 1);
    ConfigFile file("{\"" + section + "\": {\"" + member + "\": " + std::string(key.defaultJson) +
                    "}}");
    const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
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
  EXPECT_EQ(config.Faults(), std::vector<std::string>{});
}

TEST(ConfigKeys, ManyUnknownKeysAreCountedAndLongOnesCut) {
  nlohmann::json document = nlohmann::json::object();
  document[std::string(300, 'k')] = 1;
  for (int i = 0; i < 19; ++i) document["x" + std::to_string(i)] = i;
  ConfigFile file(document.dump());
  const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
  WarnOfUnknownKeys(config, kConfigKeys);
  ASSERT_EQ(config.Warnings().size(), 17u);
  EXPECT_EQ(config.Warnings()[0].find("Key `/" + std::string(199, 'k') + "...` is not"), 0u)
      << config.Warnings()[0];
  EXPECT_EQ(config.Warnings()[16], "4 more keys are not configuration keys and are ignored.");
}

}  // namespace
