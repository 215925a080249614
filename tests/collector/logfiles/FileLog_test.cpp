/*
 * Exercises the log file sink against real directories: numbering, the pylo.log link, rotation by
 * size, compression, pruning and start-up errors. The fixture builds a sink on a temporary
 * directory, adds it to the process-wide Boost.Log core, logs through logger_ and reads the files
 * back. Old files are compressed and pruned on another thread, so directory contents are polled
 * with WaitForNames, while the active file is read straight after logging. The death tests call
 * InitFileLog in a child, since it either ends the process or leaves its sink installed.
 */
#include "collector/logfiles/FileLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <boost/log/core.hpp>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "tests/support/CaptureFiles.h"
#include "tests/support/LogHeader.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace CaptureTest;
namespace fs = std::filesystem;

const std::regex kHeaderLine = Testing::LogHeaderLine();

// Text ending in a newline gives no extra empty entry, so the tests can compare exact line counts.
std::vector<std::string> ReadLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Waits until the directory holds exactly the names (the log collector works
// on a thread of its own).
bool WaitForNames(const fs::path& dir, const std::set<std::string>& names) {
  // Equality, not inclusion: a file still to be pruned or compressed keeps the wait going.
  return Testing::WaitUntil([&] { return Names(dir) == names; });
}

// Adds the file sink to the logging core for the test's duration.
class FileLogTest : public ::testing::Test {
 protected:
  void Open(std::int32_t maxFileSize, std::int32_t maxFileNum, int level = kDebug) {
    sink_ = MakeFileLogSink(dir_.Path().string(), level, maxFileSize, maxFileNum, limits_);
    boost::log::core::get()->add_sink(sink_);
  }
  void TearDown() override {
    // Null when a test never calls Open. The core outlives the test, so a sink left in it would
    // also receive the records of later tests.
    if (sink_) {
      boost::log::core::get()->remove_sink(sink_);
    }
  }
  // Roughly bytes of log text in lines of about 100 bytes.
  void LogBytes(std::size_t bytes) {
    // For 4 * 65535 bytes this logs 2621 lines; the prefix the sink puts before each message makes
    // up much of the 100 bytes.
    for (std::size_t i = 0; i < bytes / 100; ++i) {
      PYLO_LOG(logger_, kInfo) << "line " << i << ' ' << std::string(20, 'x');
    }
  }
  std::string Link() const { return fs::read_symlink(dir_.Path() / "pylo.log").string(); }

  // Declared first and so destroyed last, after sink_, whose files lie in it.
  TempDir dir_;
  Logger logger_{"LogTest"};
  FileLogLimits limits_{};
  boost::shared_ptr<FileLogSink> sink_;
};

TEST_F(FileLogTest, LimitsHaveFloors) {
  // Sizes below 65535 and counts below 2 are raised to those floors, so 1000 and 1 give 65535 and
  // 2. The floor applies to the unsigned value: -1 becomes 4294967295 and stays there, in effect
  // no limit.
  const struct {
    std::int32_t size, count;
    std::uint32_t rotation, files;
  } cases[] = {{1000, 1, 65535, 2},
               {1000000, 0, 1000000, 2},
               {65536, 7, 65536, 7},
               {-1, -1, 4294967295u, 4294967295u}};
  for (const auto& c : cases) {
    FileLogLimits limits{};
    MakeFileLogSink(dir_.Path().string(), kInfo, c.size, c.count, limits);
    EXPECT_EQ(limits.rotationSize, c.rotation) << c.size;
    EXPECT_EQ(limits.fileCount, c.files) << c.count;
  }
}

TEST_F(FileLogTest, RotatesWithHeaderLinkCompressionAndPruning) {
  Open(1000, 3);
  PYLO_LOG(logger_, kDebug) << "first";
  EXPECT_EQ(Link(), dir_ / "pylo-1.log");
  LogBytes(4 * 65535);

  // Four or five files were opened; two compressed ones and the active one remain.
  const auto names = Names(dir_.Path());
  const std::string active = fs::path(Link()).filename().string();
  // Skips the five characters of "pylo-"; stoi stops at the dot, so "pylo-5.log" gives 5.
  const int last = std::stoi(active.substr(5));
  // With a limit of three files, reaching number 4 proves that at least pylo-1.log had to be
  // pruned. That also removes the debug record "first", so the loop below can expect info in each
  // record.
  ASSERT_GE(last, 4);
  EXPECT_TRUE(
      WaitForNames(dir_.Path(), {"pylo.log", active, "pylo-" + std::to_string(last - 1) + ".log.gz",
                                 "pylo-" + std::to_string(last - 2) + ".log.gz"}))
      << ::testing::PrintToString(Names(dir_.Path()));

  // Every file starts with the header; records are whole lines within the size.
  for (const auto& gz : {last - 2, last - 1}) {
    const std::string path = dir_ / ("pylo-" + std::to_string(gz) + ".log.gz");
    EXPECT_EQ(RunCommand("gzip -t " + path + " 2>&1").status, 0);
    const std::string text = RunCommand("zcat " + path).output;
    EXPECT_LE(text.size(), 65535u);  // a file may end exactly at the size
    const auto lines = ReadLines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], kHeaderLine)) << lines[0];
    // A record split by rotation would leave its tail, without the prefix, in the next file and
    // fail here.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(" info pylo["), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find("[Originator@4092 sub=LogTest] line "), std::string::npos)
          << lines[i];
    }
  }
  const auto activeLines = ReadLines(ReadBytes(dir_ / active));
  ASSERT_FALSE(activeLines.empty());
  EXPECT_TRUE(std::regex_match(activeLines[0], kHeaderLine)) << activeLines[0];
}

TEST_F(FileLogTest, NumberingContinuesAfterARestart) {
  // The highest number found is 3, so the new file is 4. The limit of three then keeps 4, 3 and 2:
  // the leftover plain file 3 is compressed and 1 is pruned. pylo-x.log has no number, so it
  // neither counts nor is removed.
  WriteBytes(dir_ / "pylo-3.log", "left active by the last run\n");
  WriteBytes(dir_ / "pylo-1.log.gz", "");
  WriteBytes(dir_ / "pylo-2.log.gz", "");
  WriteBytes(dir_ / "pylo-x.log", "not ours");
  // A link left by the last run names an old file: it is replaced.
  fs::create_symlink(dir_ / "pylo-3.log", dir_ / "pylo.log");
  Open(1000, 3);
  PYLO_LOG(logger_, kInfo) << "after restart";
  EXPECT_EQ(Link(), dir_ / "pylo-4.log");
  EXPECT_TRUE(WaitForNames(
      dir_.Path(), {"pylo.log", "pylo-4.log", "pylo-2.log.gz", "pylo-3.log.gz", "pylo-x.log"}))
      << ::testing::PrintToString(Names(dir_.Path()));
  EXPECT_EQ(RunCommand("zcat " + dir_ / "pylo-3.log.gz").output, "left active by the last run\n");
  const auto lines = ReadLines(ReadBytes(dir_ / "pylo-4.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], kHeaderLine)) << lines[0];
  EXPECT_NE(lines[1].find("sub=LogTest] after restart"), std::string::npos);
}

TEST_F(FileLogTest, LevelFilterApplies) {
  Open(1000, 3, kWarning);
  PYLO_LOG(logger_, kInfo) << "dropped";
  PYLO_LOG(logger_, kWarning) << "kept";
  const auto lines = ReadLines(ReadBytes(dir_ / "pylo-1.log"));
  // The header and the kept record; the info record would make a third line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(" warning pylo["), std::string::npos);
  EXPECT_NE(lines[1].find("sub=LogTest] kept"), std::string::npos);
}

TEST_F(FileLogTest, LinkFailureIsWrittenIntoTheNewFile) {
  // A directory that is not empty cannot be replaced by the link, so creating the link fails while
  // logging has to go on.
  fs::create_directories(dir_.Path() / "pylo.log" / "occupied");
  Open(1000, 3);
  PYLO_LOG(logger_, kInfo) << "still logging";
  const auto lines = ReadLines(ReadBytes(dir_ / "pylo-1.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], kHeaderLine)) << lines[0];
  // The operator / binds tighter than +, so each path is joined before it is added to the pattern.
  const std::regex failure(
      R"(\S+ info pylo\[\d+\] \[Originator@4092 sub=Default\] Cannot create symbolic link `)" +
      dir_ / "pylo.log" + "` -> `" + dir_ / "pylo-1.log" + "`: Is a directory");
  EXPECT_TRUE(std::regex_match(lines[1], failure)) << lines[1];
  EXPECT_NE(lines[2].find("still logging"), std::string::npos);
}

TEST(FileLogDeathTest, UnusableDirectoryEndsTheProcess) {
  // In this style the child runs the test again from its start, including the console log set-up,
  // whose output on stderr EXPECT_DEATH matches.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InitProcessObjects();
  InitConsoleLog(kDebug);
  TempDir dir;
  WriteBytes(dir / "file", "");
  // The child makes its own temporary directory: the pattern leaves its name open.
  EXPECT_DEATH(InitFileLog(dir / "missing", kInfo, 1000, 3),
               "error .*sub=Default\\] Directory `/[^`]*/pylo-scap-[^/]+/missing` does not exist. "
               "Cannot store log files in it.");
  EXPECT_DEATH(InitFileLog(dir / "file", kInfo, 1000, 3),
               "error .*sub=Default\\] `/[^`]*/pylo-scap-[^/]+/file` is not a directory. Cannot "
               "store log files in it.");
}

TEST(FileLogDeathTest, InitFileLogReplacesTheConsoleAndLogsItsSettings) {
  // Forked, so the child writes into this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child leaves through _Exit, which runs no destructors, so it does not destroy its copy of
  // dir; it also flushes no stdio, hence the explicit fflush. The pattern "^$" demands an empty
  // stderr: nothing reaches the console any more.
  InitProcessObjects();
  TempDir dir;
  // In a child, since the sink stays in the logging core for good.
  EXPECT_EXIT(
      {
        InitConsoleLog(kDebug);
        InitFileLog(dir.Path().string(), kInfo, 1000, 0);
        PYLO_LOG(GetDefaultLogger(), kInfo) << "only in the file";
        std::fflush(nullptr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
  const auto lines = ReadLines(ReadBytes(dir / "pylo-1.log"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(lines[0], kHeaderLine)) << lines[0];
  EXPECT_NE(lines[1].find("info pylo["), std::string::npos);
  // The limits in force are logged, not those asked for: 1000 and 0 appear as 65535 and 2.
  EXPECT_NE(lines[1].find("sub=Default] Using log directory: `" + dir.Path().string() +
                          "`, max log file size: 65535 bytes, max number of log files: 2."),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("only in the file"), std::string::npos);
}

}  // namespace
