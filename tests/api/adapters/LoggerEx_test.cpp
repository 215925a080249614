#include "api/adapters/LoggerEx.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace {

TEST(LoggerEx, FrameworkLevelMapping) {
  const int expected[] = {kDebug, kDebug, kInfo, kWarning, kError, kCritical, kAlert, kAlert};
  for (unsigned i = 0; i < 8; ++i) {
    EXPECT_EQ(LoggerEx::MapLevel(i), expected[i]) << i;
  }
}

TEST(LoggerEx, FrameworkRecordCarriesChannelAndMappedSeverity) {
  LogCapture capture;
  Logger logger("SornService");
  LoggerEx ex(logger);
  Sorn::Log::Logger* fw = &ex;
  SORN_LOG(fw, 5) << "boom";
  SORN_LOG(fw, 0) << "quiet";
  const auto lines = capture.Lines("SornService");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, kCritical);
  EXPECT_EQ(lines[0].message, "boom");
  EXPECT_EQ(lines[1].severity, kDebug);
  EXPECT_EQ(lines[1].message, "quiet");
}

}  // namespace

// The daemon lowers the gate to its configured level once its sinks are up:
// a framework record above it is refused before any sink is asked, even one
// that would take it.
TEST(LoggerEx, RecordsMoreVerboseThanEverySinkAreRefusedUpFront) {
  LogCapture capture;
  Logger logger("SornService");
  LoggerEx ex(logger);
  Sorn::Log::Logger* fw = &ex;
  int built = 0;
  SetMostVerboseSinkLevel(kInfo);
  SORN_LOG(fw, 0) << "debug " << ++built;
  SORN_LOG(fw, 2) << "info " << ++built;
  SetMostVerboseSinkLevel(kDebug);
  SORN_LOG(fw, 1) << "debug again " << ++built;
  const auto lines = capture.Lines("SornService");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "info 1");
  EXPECT_EQ(lines[1].message, "debug again 2");
  EXPECT_EQ(built, 2);
}
