/*
 * Pins down how JsonConfig loads a JSON file, looks up values by JSON Pointer and converts them,
 * including the exact wording of its errors. Convert and ParseInt32 are tested directly; the rest
 * writes a temporary ConfigFile and reads it through a JsonConfig. A fault ends the process by
 * default, so those cases are death tests that match the logged line. With OnFault::kCollect the
 * same faults are gathered in Faults() and reading goes on, which lets other tests check them in
 * the test process itself.
 */
#include "collector/runtime/JsonConfig.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "collector/runtime/Service.h"
#include "tests/support/ConfigFile.h"

namespace {

using Json = nlohmann::json;

using Testing::ConfigFile;

// Conversion to these narrow types drops the fraction toward zero, then keeps the low bits,
// without a range check. 70000 as uint16_t is 70000 - 65536 = 4464; -12.9 becomes -12 and then
// 65536 - 12 = 65524; 4294967297 is 2^32 + 1 and leaves 1. 1e19 exceeds int64_t but fits uint64_t,
// so it still converts; its low 16 bits are zero.
TEST(JsonConfig, IntegerConversions) {
  struct Case {
    const char* json;
    int32_t i32;
    uint16_t u16;
  } cases[] = {
      {"70000", 70000, 4464}, {"12.9", 12, 12},
      {"-12.9", -12, 65524},  {"true", 1, 1},
      {"false", 0, 0},        {"-1", -1, 65535},
      {"4294967297", 1, 1},   {"18446744073709551615", -1, 65535},
      {"65536.5", 65536, 0},  {"1e19", static_cast<int32_t>(10000000000000000000ull), 0},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(JsonConfig::Convert<int32_t>(v), c.i32) << c.json;
    EXPECT_EQ(JsonConfig::Convert<uint16_t>(v), c.u16) << c.json;
  }
}

TEST(JsonConfig, Unsigned64Conversions) {
  // A negative number wraps, so -1 becomes the largest value.
  EXPECT_EQ(JsonConfig::Convert<uint64_t>(Json::parse("-1")), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(JsonConfig::Convert<uint64_t>(Json::parse("18446744073709551615")),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(JsonConfig::Convert<uint64_t>(Json::parse("1048576.99")), 1048576u);
  // Unlike the narrower integers above, uint64_t refuses a boolean.
  EXPECT_THROW(JsonConfig::Convert<uint64_t>(Json(true)), ConfigTypeError);
}

TEST(JsonConfig, TypeErrorTexts) {
  struct Case {
    const char* json;
    const char* type;  // "i32", "u64", "string", "bool"
    const char* text;
  } cases[] = {
      {R"("12")", "i32", "[json.exception.type_error.302] type must be number, but is string"},
      {"true", "u64", "[json.exception.type_error.302] type must be number, but is boolean"},
      {"[1]", "i32", "[json.exception.type_error.302] type must be number, but is array"},
      {"8080", "string", "[json.exception.type_error.302] type must be string, but is number"},
      {"false", "string", "[json.exception.type_error.302] type must be string, but is boolean"},
      {"1", "bool", "[json.exception.type_error.302] type must be boolean, but is number"},
      {R"("true")", "bool", "[json.exception.type_error.302] type must be boolean, but is string"},
      // Beyond every 64-bit integer: refused rather than converted with undefined behaviour.
      {"1e30", "i32", "number 1e+30 does not fit a 64-bit integer"},
      {"-1e30", "u64", "number -1e+30 does not fit a 64-bit integer"},
  };
  // The type column picks the instantiation, since a template argument cannot come from the table
  // at run time. Texts are compared whole, so a change in the JSON library's wording shows up here
  // too.
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    const std::string type = c.type;
    try {
      if (type == "i32") {
        JsonConfig::Convert<int32_t>(v);
      } else if (type == "u64") {
        JsonConfig::Convert<uint64_t>(v);
      } else if (type == "string") {
        JsonConfig::Convert<std::string>(v);
      } else {
        JsonConfig::Convert<bool>(v);
      }
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining rows still
      // run.
      ADD_FAILURE() << c.json << " as " << type << " converted";
    } catch (const ConfigTypeError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.json << " as " << type;
    }
  }
}

TEST(JsonConfig, FlattenedKeysAndDefaults) {
  ConfigFile file(R"({"fileLog": {}, "a/b": {"c~d": "x"}, "list": [10, {"k": true}], "n": null,
                        "syslogLog": {"enabled": true}, "edgerelay": {"httpPort": "8443"}})");
  JsonConfig config(file.Path());
  // In a JSON Pointer "~1" stands for a slash and "~0" for a tilde inside a key, so this reads
  // "c~d" within "a/b".
  EXPECT_EQ(config.Get<std::string>("/a~1b/c~0d"), "x");
  EXPECT_EQ(config.Get<int32_t>("/list/0"), 10);
  EXPECT_TRUE(config.Get<bool>("/list/1/k"));
  // Null and empty containers count as absent.
  EXPECT_FALSE(config.Has("/n"));
  EXPECT_FALSE(config.Has("/fileLog"));
  EXPECT_FALSE(config.Has("/fileLog/directory"));
  EXPECT_EQ(config.Get("/fileLog/directory", ""), "");
  EXPECT_EQ(config.Get("/fileLog/level", "info"), "info");
  // Each default here is the opposite of what the other outcome would give: the absent key returns
  // its default true, and the stored true below wins over the default false.
  EXPECT_TRUE(config.Get("/sornServices/enabled", true));
  EXPECT_TRUE(config.Get("/syslogLog/enabled", false));
  EXPECT_EQ(config.Get("/edgerelay/httpPort", ""), "8443");
}

// A document that is no object is refused as such, naming the file: read on,
// every required key would be absent and the first one blamed.
TEST(JsonConfig, DocumentsThatAreNoObject) {
  // The array holding an object matters: its content would flatten to keys such as
  // /0/bufferPool/size, so it must be refused as a whole and not searched.
  const std::pair<const char*, const char*> refused[] = {
      {"42", "a number"},
      {"[]", "an array"},
      {"[{\"bufferPool\": {\"size\": 8}}]", "an array"},
      {"null", "a null"},
      {"\"x\"", "a string"}};
  for (const auto& [text, held] : refused) {
    SCOPED_TRACE(text);
    ConfigFile file(text);
    const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
    EXPECT_FALSE(config.Loaded());
    EXPECT_EQ(config.Faults(),
              std::vector<std::string>({"Configuration file `" + file.Path() +
                                        "` must hold a JSON object of keys, not " + held + "."}));
    // The empty pointer names the whole document; a refused one leaves not even that behind.
    EXPECT_FALSE(config.Has(""));
  }
  // An empty object is still an object: it loads, and its keys are merely absent.
  ConfigFile empty("{}");
  JsonConfig config(empty.Path());
  EXPECT_TRUE(config.Loaded());
  EXPECT_FALSE(config.Has("/bufferPool/size"));
}

// The whole text must be one decimal number with at most one sign and no blanks, within int32_t.
// Anything else gives nullopt and not a partial value: "80a" is not 80, and 2147483648, one past
// the maximum, does not wrap.
TEST(JsonConfig, ParseInt32) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  } cases[] = {
      {"8443", 8443},
      {"+80", 80},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"2147483648", std::nullopt},
      {"", std::nullopt},
      {"80a", std::nullopt},
      {" 8080", std::nullopt},
      {"8080 ", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"0x50", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseInt32(c.text), c.value) << '"' << c.text << '"';
  }
}

// Every failure ends the process after its own line; these run in a child.
// A check collects every fault and goes on where start-up would end.
TEST(JsonConfig, CollectingKeepsEveryFaultAndGoesOn) {
  ConfigFile file(R"({"bufferPool": {"size": "8"}, "sornServices": {"enabled": 1}, "a": 7})");
  const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
  EXPECT_TRUE(config.Loaded());
  // A required value that is missing or of the wrong type comes back as zero, false or an empty
  // string, so callers must look at Faults() before trusting it.
  EXPECT_EQ(config.Get<uint16_t>("/bufferPool/size"), 0u);
  // The key is present but holds a number, so the result is false, not the default true: defaults
  // stand in only for absent keys.
  EXPECT_TRUE(config.Get("/sornServices/enabled", true) == false);
  EXPECT_EQ(config.Get<std::string>("/spanCapture/directory"), "");
  EXPECT_EQ(config.Get<int32_t>("/a"), 7);
  // Callers can add findings of their own, even through a const object; they join the same list,
  // which keeps the order in which faults were met.
  config.Fault(kError, "own fault");
  EXPECT_EQ(config.Faults(),
            (std::vector<std::string>{
                "Key `/bufferPool/size`: Error: [json.exception.type_error.302] type must be "
                "number, but is string",
                "Key `/sornServices/enabled`: Error: [json.exception.type_error.302] type must be "
                "boolean, but is number",
                "Key `/spanCapture/directory` is not present in the config file.", "own fault"}));

  const JsonConfig missing("/nonexistent/config.json", JsonConfig::OnFault::kCollect);
  EXPECT_FALSE(missing.Loaded());
  EXPECT_EQ(missing.Faults(), (std::vector<std::string>{"No json configuration file present on "
                                                        "`/nonexistent/config.json`."}));
}

// The file is read in steps: a file is whole at every length around a
// step, and refused only past the bound.
TEST(JsonConfig, ReadWholeUpToTheBoundAndRefusedBeyond) {
  const std::string object = R"({"a": 1})";
  for (const std::size_t size : {std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                 JsonConfig::kMaxFileBytes, JsonConfig::kMaxFileBytes + 1}) {
    // The object takes 8 bytes and the newline 1, so size - 9 blanks bring the file to exactly
    // size bytes, 65526 of them for 65535. Trailing whitespace is valid JSON, so only the length
    // can cause a refusal.
    ConfigFile file(object + std::string(size - object.size() - 1, ' ') + "\n");
    const JsonConfig config(file.Path(), JsonConfig::OnFault::kCollect);
    if (size <= JsonConfig::kMaxFileBytes) {
      EXPECT_TRUE(config.Loaded()) << size;
      EXPECT_EQ(config.Get<int32_t>("/a"), 1) << size;
      EXPECT_TRUE(config.Faults().empty()) << size;
    } else {
      EXPECT_FALSE(config.Loaded());
      // An assertion that stops the test, since the next line indexes the list.
      ASSERT_EQ(config.Faults().size(), 1u);
      EXPECT_NE(config.Faults()[0].find("the file is larger than 16777216 bytes"),
                std::string::npos)
          << config.Faults()[0];
    }
  }
}

class JsonConfigDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child starts the binary anew and runs the test from its beginning, so SetUp and the
    // ConfigFile objects are made again there. That is why the patterns leave the directory name
    // open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH matches stderr, so the console log must be up before a fault is reported.
    InitConsoleLog(kDebug);
  }
};

TEST_F(JsonConfigDeath, FatalMessages) {
  // The trailing comma makes this invalid JSON.
  ConfigFile bad("{\"a\": 1,}");
  ConfigFile good(R"({"bufferPool": {"size": "8"}, "sornServices": {"enabled": 1}})");
  // A missing file is logged as a warning, the other faults below as errors, yet it ends the
  // process just the same.
  EXPECT_DEATH(JsonConfig("/nonexistent/config.json"),
               "warning .*No json configuration file present on `/nonexistent/config.json`\\.");
  EXPECT_DEATH(JsonConfig(bad.Path()),
               "error .*Json format in file `/tmp/jsonconfig-.*/config.json` is wrong\\. Error: "
               "\\[json.exception.parse_error");
  EXPECT_DEATH(JsonConfig(good.Path()).Get<int32_t>("/logStats/intervalInSeconds"),
               "error .*sub=JsonConfig\\] Key `/logStats/intervalInSeconds` is not present in the "
               "config file\\.");
  EXPECT_DEATH(
      JsonConfig(good.Path()).Get<uint16_t>("/bufferPool/size"),
      "error .*\\] Key `/bufferPool/size`: Error: \\[json.exception.type_error.302\\] type "
      "must be number, but is string");
  // A defaulted key of the wrong type is fatal too.
  EXPECT_DEATH(JsonConfig(good.Path()).Get("/sornServices/enabled", true),
               "Key `/sornServices/enabled`: Error: \\[json.exception.type_error.302\\] type must "
               "be boolean, but is number");
}

TEST_F(JsonConfigDeath, WhatIsNotARegularFileOrTooDeepIsRefusedWithItsReason) {
  // The outer object and 63 arrays make exactly 64 levels, the deepest that is accepted. The key
  // needs one "/0" for each array to reach the 1.
  ConfigFile deepest("{\"a\": " + std::string(63, '[') + "1" + std::string(63, ']') + "}");
  std::string key = "/a";
  for (int i = 0; i < 63; ++i) {
    key += "/0";
  }
  EXPECT_EQ(JsonConfig(deepest.Path()).Get<int32_t>(key), 1);
  // Deep enough to exhaust the stack while flattening, were it not refused.
  ConfigFile deep(std::string(200000, '[') + std::string(200000, ']'));
  EXPECT_DEATH(JsonConfig(deep.Path()),
               "error .*Json format in file `/tmp/jsonconfig-.*/config.json` is wrong\\. Error: "
               "arrays and objects are nested deeper than 64 levels");
  // Brackets inside strings do not count.
  ConfigFile quoted("{\"a\": \"" + std::string(100, '[') + "\\\"\"}");
  // 100 brackets would exceed the limit if they counted. The escaped quote belongs to the string
  // and comes back as its last character.
  EXPECT_EQ(JsonConfig(quoted.Path()).Get<std::string>("/a"), std::string(100, '[') + "\"");

  const auto dir = std::filesystem::path(deep.Path()).parent_path();
  std::filesystem::create_directory(dir / "directory");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that simply
  // opened the path would hang here instead of reporting it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A link to itself can never be resolved, so it fails with the system's own error text, not as
  // "not a regular file".
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  EXPECT_DEATH(JsonConfig((dir / "directory").string()),
               "error .*Configuration file `.*/directory` is not a regular file\\.");
  EXPECT_DEATH(JsonConfig((dir / "fifo").string()),
               "error .*Configuration file `.*/fifo` is not a regular file\\.");
  EXPECT_DEATH(JsonConfig((dir / "loop").string()),
               "error .*Cannot read configuration file `.*/loop`: Too many levels of symbolic "
               "links\\.");
}

}  // namespace
