#include "app/detail/Startup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
