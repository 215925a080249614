/*
 * Turns the framework's log calls into Boost.Log records on an application Logger. Open maps the
 * level and returns either null or a record object; the caller streams its text into that, and the
 * destructor hands the finished record over. Named channels take the same path, each through a
 * Logger of its own.
 */
#include "api/adapters/LoggerEx.h"

#include <boost/log/core/record.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>

namespace logging = boost::log;

namespace {

class LoggerExRecord : public Sorn::Log::LogRecord {
 public:
  LoggerExRecord(Logger& logger, logging::record&& rec)
      : logger_(logger), rec_(std::move(rec)), stream_(rec_) {}
  ~LoggerExRecord() override {
    try {
      // The stream buffers its text, so it is flushed before the record is moved away. An
      // exception leaving a destructor would end the process; the catch gives up the line instead.
      stream_.flush();
      logger_.GetSource().push_record(boost::move(rec_));
    } catch (...) {
    }
  }
  std::ostream& Stream() override { return stream_.stream(); }

 private:
  Logger& logger_;
  // Must stay declared before stream_, which is constructed on it.
  logging::record rec_;
  logging::record_ostream stream_;
};

}  // namespace

namespace {

// A framework channel that owns its application channel.
class ChannelLogger : public Sorn::Log::Logger {
 public:
  explicit ChannelLogger(std::string channel) : logger_(std::move(channel)) {}
  std::unique_ptr<Sorn::Log::LogRecord> Open(unsigned level) override { return ex_.Open(level); }

 private:
  ::Logger logger_;
  // Declared after logger_, whose address it keeps.
  LoggerEx ex_{logger_};
};

}  // namespace

void InstallFrameworkChannels() {
  Sorn::Log::SetChannelFactory(
      [](const std::string& channel) { return std::make_unique<ChannelLogger>(channel); });
}

int LoggerEx::MapLevel(unsigned level) {
  switch (level) {
    case 0:
    case 1:
      return kDebug;
    case 2:
      return kInfo;
    case 3:
      return kWarning;
    case 4:
      return kError;
    case 5:
      return kCritical;
    default:
      return kAlert;
  }
}

std::unique_ptr<Sorn::Log::LogRecord> LoggerEx::Open(unsigned level) {
  const int severity = MapLevel(level);
  // A higher number is more verbose, so this drops the line before a record is opened for it.
  if (severity > MostVerboseSinkLevel()) {
    return nullptr;
  }
  try {
    auto rec = logger_->GetSource().open_record(logging::keywords::severity = severity);
    if (!rec) {
      return nullptr;
    }
    return std::make_unique<LoggerExRecord>(*logger_, std::move(rec));
  } catch (...) {
    return nullptr;
  }
}
