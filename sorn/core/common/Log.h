#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

// The framework's own logging interface. The application supplies an
// implementation (LoggerEx) that maps the framework levels onto its logger.
namespace Sorn::Log {

// One open record; the message is written to Stream() and the record is
// pushed when the object is destroyed.
class LogRecord {
 public:
  virtual ~LogRecord() = default;
  virtual std::ostream& Stream() = 0;
};

// Framework levels: 0 and 1 trace/debug, 2 info, 3 warning, 4 error, 5 critical.
class Logger {
 public:
  virtual ~Logger() = default;
  // Returns nothing when no sink would accept the level: callers then build no text.
  virtual std::unique_ptr<LogRecord> Open(unsigned level) = 0;
};

// Named channels for framework code that is handed no logger: the
// application installs a factory at start; before that, and without one,
// MakeChannel gives a null logger and SORN_LOG writes nothing. Any thread.
using ChannelFactory = std::function<std::unique_ptr<Logger>(const std::string& channel)>;
void SetChannelFactory(ChannelFactory factory);
std::unique_ptr<Logger> MakeChannel(const std::string& channel);

}  // namespace Sorn::Log

// Writes one framework record when the logger is set and accepts the level.
#define SORN_LOG(loggerPtr, level)                                                         \
  for (auto sornLogRec_ = ((loggerPtr) ? (loggerPtr)->Open(level) : nullptr); sornLogRec_; \
       sornLogRec_.reset())                                                                \
  sornLogRec_->Stream()
