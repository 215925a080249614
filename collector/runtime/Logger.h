#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/detail/light_rw_mutex.hpp>
#include <boost/log/sources/basic_logger.hpp>
#include <boost/log/sources/exception_handler_feature.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_feature.hpp>
#include <boost/log/sources/threading_models.hpp>
#include <boost/log/utility/formatting_ostream.hpp>

// Syslog severities: a smaller number is more severe.
enum Severity : int {
  kEmergency = 0,
  kAlert = 1,
  kCritical = 2,
  kError = 3,
  kWarning = 4,
  kNotice = 5,
  kInfo = 6,
  kDebug = 7,
};

// A named log channel (attribute "Subsystem"); any thread may log through it.
// Logging never throws: exceptions raised while a record is written are swallowed.
class Logger {
 public:
  class SourceImpl;

  explicit Logger(std::string channel);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  SourceImpl& GetSource() { return *source_; }
  const std::string& GetChannel() const { return channel_; }

 private:
  std::string channel_;
  std::unique_ptr<SourceImpl> source_;
};

class Logger::SourceImpl
    : public boost::log::sources::basic_composite_logger<
          char, Logger::SourceImpl,
          boost::log::sources::multi_thread_model<boost::log::aux::light_rw_mutex>,
          boost::log::sources::features<boost::log::sources::severity<int>,
                                        boost::log::sources::exception_handler>> {
  BOOST_LOG_FORWARD_LOGGER_MEMBERS(SourceImpl)
};

// A log statement: PYLO_LOG(logger, kInfo) << "text " << 42;
// The message is only built when some sink accepts the severity.
#define PYLO_LOG(logger, severity) BOOST_LOG_SEV((logger).GetSource(), static_cast<int>(severity))

// Exact, case-sensitive severity names ("error", "info", ...).
std::optional<int> ParseSeverity(std::string_view name);
const char* SeverityName(int level);

// Writes one formatted line (without line end) for a record.
void FormatLogLine(const boost::log::record_view& rec, boost::log::formatting_ostream& out);
// Bytes below 0x20 and 0x7f as \xNN, so that text from outside (datagram
// contents) can neither break a line nor smuggle terminal controls into it.
std::string EscapeControlBytes(std::string_view text);
// Local time with milliseconds and zone, as a line starts: "2026-03-01T07:05:09.042+01:00".
std::string FormatLogTime();
// The level filter of every sink: a record passes when its severity is at most the level.
bool PassesLevel(const boost::log::attribute_value_set& attrs, int level);
// The zone part of a line for an offset from UTC in seconds: "Z", "+05:30", "-05:00".
std::string FormatZone(long offsetSeconds);

// The most verbose severity any of the process's sinks takes (kDebug until
// the main thread lowers it once its sinks are set up). Framework records
// more verbose than this are refused before boost.log builds their
// attributes and asks every sink: a busy API opens a debug record per call.
void SetMostVerboseSinkLevel(int level);
int MostVerboseSinkLevel();

// Lines go to standard error with the line format until a real sink is set
// up (and for the whole run when the configuration asks for none).
void InitConsoleLog(int level);
// Replaces the console sink with the system log (identity "pylo", facility daemon).
void InitSyslog(int level);
// Drops the console sink once another sink takes over.
void RemoveConsoleLog();
