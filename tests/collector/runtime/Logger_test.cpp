#include "collector/runtime/Logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>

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
    backend->add_stream(boost::shared_ptr<std::ostream>(&out_, [](std::ostream*) {}));
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_formatter(&FormatLogLine);
    sink_->set_filter([level](const boost::log::attribute_value_set& attrs) {
      auto sev = boost::log::extract<int>("Severity", attrs);
      return sev && *sev <= level;
    });
    boost::log::core::get()->add_sink(sink_);
  }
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
  PYLO_LOG(logger, kError) << "name `a\nb\r\x1b[2J\x7f\tc` \\ \xc3\xa9";
  const std::string text = capture.Text();
  EXPECT_NE(
      text.find("sub=SpanProcessorService] name `a\\x0ab\\x0d\\x1b[2J\\x7f\\x09c` \\ \xc3\xa9\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(EscapeControlBytes(std::string("\0", 1)), "\\x00");
}

}  // namespace
