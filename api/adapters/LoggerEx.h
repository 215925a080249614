#pragma once

#include <memory>

#include "collector/runtime/Logger.h"
#include "sorn/core/common/Log.h"

// Maps framework log levels onto an application Logger, so the framework's
// records reach the daemon's sinks with the daemon's line format.
// Any thread; the Logger must outlive it.
class LoggerEx : public Sorn::Log::Logger {
 public:
  explicit LoggerEx(::Logger& logger) : logger_(&logger) {}
  std::unique_ptr<Sorn::Log::LogRecord> Open(unsigned level) override;
  static int MapLevel(unsigned level);

 private:
  ::Logger* logger_;
};

// Makes the framework's named channels (Sorn::Log::MakeChannel) channels of
// the daemon's own log. Main thread, at start, before any framework code logs.
void InstallFrameworkChannels();
