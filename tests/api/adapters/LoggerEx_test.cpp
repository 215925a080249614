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
