#include "app/detail/Startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "tests/support/ConfigFile.h"

namespace {

using Testing::ConfigFile;

class StartupDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    InitConsoleLog(kDebug);
  }
};

TEST_F(StartupDeath, LogStatsIntervalUpToTheLargestThatFitsInMicroseconds) {
  InitProcessObjects();  // the default logger
  ConfigFile largest(R"({"logStats": {"intervalInSeconds": 9223372036854}})");
  EXPECT_EQ(ReadLogStatsInterval(JsonConfig(largest.Path())), std::chrono::seconds(9223372036854));
  ConfigFile tooLarge(R"({"logStats": {"intervalInSeconds": 9223372036855}})");
  EXPECT_DEATH(ReadLogStatsInterval(JsonConfig(tooLarge.Path())),
               "Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 seconds, not "
               "9223372036855\\.");
}

// A configuration that every reader accepts, for the cases below to spoil.
nlohmann::json GoodConfig() {
  return {{"bufferPool", {{"size", 8}}},
          {"logStats", {{"intervalInSeconds", 60}}},
          {"spanCapture", {{"directory", "/tmp"}, {"maxFileNum", 3}, {"maxFileSize", 1000}}},
          {"edgerelay", {{"httpPort", "80"}}}};
}

struct SettingsCase {
  const char* name;
  nlohmann::json patch;  // merged into GoodConfig()
  std::string fault;     // the one fault expected; empty: none
};

// ReadSettings is what both the start and --check-config read with: every
// fault is found, with its key, and a good file gives its values.
TEST(Settings, EachFaultIsFoundWithItsKey) {
  InitProcessObjects();  // the default logger, for the warnings of "/edgerelay/httpPort"
  const std::string typeString =
      "`: Error: [json.exception.type_error.302] type must be string, but is number";
  const SettingsCase cases[] = {
      {"good", nlohmann::json::object(), ""},
      {"binary port is the compact one",
       {{"udp", {{"binaryPort", 6831}}}},
       "Key `/udp/binaryPort` must not be 6831, the port of the compact protocol."},
      {"binary port of 6831 plus 65536 keeps its low bits",
       {{"udp", {{"binaryPort", 6831 + 65536}}}},
       "Key `/udp/binaryPort` must not be 6831, the port of the compact protocol."},
      {"binary port as text",
       {{"udp", {{"binaryPort", "x"}}}},
       "Key `/udp/binaryPort`: Error: [json.exception.type_error.302] type must be number, but is "
       "string"},
      {"admin port out of range",
       {{"admin", {{"port", 70000}}}},
       "Key `/admin/port` must be between 0 and 65535, not 70000."},
      {"otlp port negative",
       {{"otlp", {{"port", -1}}}},
       "Key `/otlp/port` must be between 0 and 65535, not 18446744073709551615."},
      {"admin address as a number",
       {{"admin", {{"address", 1}}}},
       "Key `/admin/address" + typeString},
      {"otlp address of no listener is not looked up",
       {{"otlp", {{"port", 0}, {"address", "no such name"}}}},
       ""},
      {"group as a number", {{"localApi", {{"group", 5}}}}, "Key `/localApi/group" + typeString},
      {"group of no such name",
       {{"localApi", {{"group", "no-such-group-here"}}}},
       "Key `/localApi/group` names no group of this host: `no-such-group-here`."},
      {"group of no such number",
       {{"localApi", {{"group", "2147483647"}}}},
       "Key `/localApi/group` names no group of this host: `2147483647`."},
      {"group by name", {{"localApi", {{"group", "root"}}}}, ""},
      {"group by number", {{"localApi", {{"group", "0"}}}}, ""},
      {"group without a socket is not looked up",
       {{"localApi", {{"socketPath", ""}, {"group", "no-such-group-here"}}}},
       ""},
      {"socket path as a number",
       {{"localApi", {{"socketPath", 7}}}},
       "Key `/localApi/socketPath" + typeString},
      {"API keys unread without the API",
       {{"sornServices", {{"enabled", false}}}, {"localApi", {{"socketPath", 7}}}},
       ""},
      {"per-operation flag as text",
       {{"admin", {{"perOperationMetrics", "yes"}}}},
       "Key `/admin/perOperationMetrics`: Error: [json.exception.type_error.302] type must be "
       "boolean, but is string"},
      {"nice out of range",
       {{"intake", {{"nice", 20}}}},
       "Key `/intake/nice` must be between -20 and 19, not 20."},
      {"interval of 0",
       {{"logStats", {{"intervalInSeconds", 0}}}},
       "Key `/logStats/intervalInSeconds` must be between 1 and 9223372036854 seconds, not 0."},
      {"required key absent",
       {{"bufferPool", nullptr}},
       "Key `/bufferPool/size` is not present in the config file."},
      {"literal addresses of both families",
       {{"admin", {{"address", "0.0.0.0"}}}, {"otlp", {{"address", "127.0.0.1"}}}},
       ""},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json config = GoodConfig();
    config.merge_patch(c.patch);
    ConfigFile file(config.dump());
    const JsonConfig read(file.Path(), JsonConfig::OnFault::kCollect);
    ReadSettings(read);
    EXPECT_EQ(read.Faults(),
              c.fault.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.fault});
    EXPECT_EQ(read.Warnings(), std::vector<std::string>{});
  }
}

TEST(Settings, DefaultsAndValues) {
  InitProcessObjects();
  ConfigFile defaults(GoodConfig().dump());
  const Settings absent = ReadSettings(JsonConfig(defaults.Path()));
  EXPECT_EQ(absent.intake.bufferPoolSize, 8);
  EXPECT_EQ(absent.intake.logStatsInterval, std::chrono::seconds(60));
  EXPECT_EQ(absent.intake.binaryPort, 6832);
  EXPECT_EQ(absent.intake.nice, -10);
  EXPECT_EQ(absent.admin.listen.address, "127.0.0.1");
  EXPECT_EQ(absent.admin.listen.port, 14271);
  EXPECT_TRUE(absent.admin.perOperationMetrics);
  EXPECT_EQ(absent.otlp.address, "localhost");
  EXPECT_EQ(absent.otlp.port, 4318);
  EXPECT_EQ(absent.sampling.listen.address, "localhost");
  EXPECT_EQ(absent.sampling.listen.port, 5778);
  EXPECT_TRUE(absent.api.enabled);
  EXPECT_EQ(absent.api.reverseProxyPort, 80);
  EXPECT_EQ(absent.api.socketPath, "/run/morvex-pylo/api.sock");
  EXPECT_EQ(absent.api.group, "");

  nlohmann::json config = GoodConfig();
  config.merge_patch({{"udp", {{"binaryPort", 0}}},
                      {"intake", {{"nice", -20}}},
                      {"admin", {{"address", "::1"}, {"port", 65535}}},
                      {"otlp", {{"port", 0}}},
                      {"sampling", {{"port", 0}}}});
  ConfigFile set(config.dump());
  const Settings read = ReadSettings(JsonConfig(set.Path()));
  EXPECT_EQ(read.intake.binaryPort, 0);
  EXPECT_EQ(read.intake.nice, -20);
  EXPECT_EQ(read.admin.listen.address, "::1");
  EXPECT_EQ(read.admin.listen.port, 65535);
  EXPECT_EQ(read.otlp.port, 0);
  EXPECT_EQ(read.sampling.listen.port, 0);
}

}  // namespace
