#include "app/Startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

namespace {

class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    char tmpl[] = "/tmp/startup-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ / "config.json";
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { std::filesystem::remove_all(dir_); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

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

}  // namespace
