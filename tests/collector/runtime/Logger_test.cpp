/*
 * Checks how log records turn into text and which of them get through: severity names and zone
 * offsets alone, then whole lines, then what arrives on standard error. Boost.Log keeps one core
 * per process, so a sink that a test adds would see the records of later tests too. CaptureSink
 * therefore takes its sink out again in its destructor, and the console test calls
 * RemoveConsoleLog before it gives standard error back.
 */
#include "collector/runtime/Logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

#include "collector/runtime/ConsoleLog.h"

namespace {

TEST(Logger, ParseSeverityIsExact) {
  struct Case {
    const char* text;
    std::optional<int> level;
  } cases[] = {{"emergency", 0},   {"alert", 1},           {"critical", 2},
               {"error", 3},       {"warning", 4},         {"notice", 5},
               {"info", 6},        {"debug", 7},           {"Warning", std::nullopt},
               {"", std::nullopt}, {"info ", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSeverity(c.text), c.level) << c.text;
  }
}

// Offsets are in seconds but printed in whole minutes, so 30 seconds counts as no offset. For -30
// minutes the hour part is zero, and the sign must still come out.
TEST(Logger, ZoneTexts) {
  EXPECT_EQ(FormatZone(0), "Z");
  EXPECT_EQ(FormatZone(30), "Z");
  EXPECT_EQ(FormatZone(5 * 3600 + 30 * 60), "+05:30");
  EXPECT_EQ(FormatZone(-5 * 3600), "-05:00");
  EXPECT_EQ(FormatZone(-30 * 60), "-00:30");
}

// A sink into a string stream with the real formatter and a level filter.
class CaptureSink {
 public:
  explicit CaptureSink(int level) {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    // The stream is a member, so the shared pointer gets a deleter that does nothing; the default
    // one would delete it a second time.
    backend->add_stream(boost::shared_ptr<std::ostream>(&out_, [](std::ostream*) {}));
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_formatter(&FormatLogLine);
    // Lower numbers are more severe. A record without an int "Severity" attribute is refused as
    // well.
    sink_->set_filter([level](const boost::log::attribute_value_set& attrs) {
      auto sev = boost::log::extract<int>("Severity", attrs);
      return sev && *sev <= level;
    });
    boost::log::core::get()->add_sink(sink_);
  }
  // The core holds its own reference to the sink, so it must let go here, before out_ is
  // destroyed.
  ~CaptureSink() {
    sink_->flush();
    boost::log::core::get()->remove_sink(sink_);
  }
  std::string Text() {
    sink_->flush();
    return out_.str();
  }

 private:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  std::ostringstream out_;
  boost::shared_ptr<Sink> sink_;
};

TEST(Logger, LineFormatAndLevelFilter) {
  // The limit is 4, so the info record (6) is filtered out. Since regex_match must cover the whole
  // text, a second line would fail the test.
  CaptureSink capture(kWarning);
  Logger logger("UdpServer");
  PYLO_LOG(logger, kInfo) << "dropped";
  PYLO_LOG(logger, kWarning) << "Value " << 42;
  const std::string text = capture.Text();
  const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) warning pylo\[\d+\] \[Originator@4092 sub=UdpServer\] Value 42\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(Logger, ControlBytesNeverReachALineRaw) {
  CaptureSink capture(kInfo);
  Logger logger("SpanProcessorService");
  // Newline, return, escape, DEL and tab become \x and two lowercase hex digits; the backslash and
  // the two UTF-8 bytes of the accented letter stay as they are.
  PYLO_LOG(logger, kError) << "name `a\nb\r\x1b[2J\x7f\tc` \\ \xc3\xa9";
  const std::string text = capture.Text();
  EXPECT_NE(
      text.find("sub=SpanProcessorService] name `a\\x0ab\\x0d\\x1b[2J\\x7f\\x09c` \\ \xc3\xa9\n"),
      std::string::npos)
      << text;
  // The length is given because a plain literal would end at the NUL and yield an empty string.
  EXPECT_EQ(EscapeControlBytes(std::string("\0", 1)), "\\x00");
}

// What standard error keeps once another sink took over: error lines on a
// terminal; under systemd, where it is the journal's stream ($JOURNAL_STREAM
// names its device and inode), warnings too (a door that did not open), with
// the journal's priority in front.
TEST(Logger, ConsoleKeepsWarningsWhereStandardErrorIsTheJournal) {
  for (const bool journal : {true, false}) {
    SCOPED_TRACE(journal ? "the journal" : "a terminal");
    char path[] = "/tmp/pylo-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    std::cerr.flush();
    // Keeps the real standard error, so that it can be put back after the file has stood in for
    // it.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    struct stat st {};
    ::fstat(fd, &st);
    // Built from the file that now is standard error, so the variable matches the descriptor as it
    // would under systemd.
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (journal) {
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    InitConsoleLog(kInfo);
    KeepConsoleForErrors(kInfo);
    Logger logger("ApiDoor");
    PYLO_LOG(logger, kInfo) << "an info line";
    PYLO_LOG(logger, kWarning) << "a warning line";
    PYLO_LOG(logger, kError) << "an error line";
    std::cerr.flush();
    RemoveConsoleLog();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fd);
    ::unsetenv("JOURNAL_STREAM");
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ::unlink(path);

    EXPECT_EQ(text.find("an info line"), std::string::npos) << text;
    // A warning must be there exactly when the journal case runs, and missing otherwise.
    EXPECT_EQ(text.find("a warning line") != std::string::npos, journal) << text;
    // Error has priority 3, hence <3>. Without the journal the year must directly follow the line
    // start, so a stray prefix fails too.
    const std::regex error(std::string(journal ? "(^|\\n)<3>" : "(^|\\n)") +
                           R"(\d{4}-\S+ error pylo\[.*an error line\n)");
    EXPECT_TRUE(std::regex_search(text, error)) << text;
  }
}

}  // namespace
