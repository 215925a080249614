#pragma once

#include <cstdint>
#include <string>

#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

using FileLogSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_file_backend>;

// Main thread, once at start-up: logs to rotating files pylo-N.log in the
// directory (the link pylo.log names the active one, each file starts with a
// header line), replacing the console sink. Rotated files are compressed and
// pruned so that at most max(maxFileNum, 2) files remain; a file rotates
// before it would reach max(maxFileSize, 65535) bytes. The sizes are taken as
// unsigned. An unusable directory ends the process.
void InitFileLog(const std::string& directory, int level, std::int32_t maxFileSize,
                 std::int32_t maxFileNum);
// The line InitFileLog ends the process with for the directory; empty when
// it is usable. `pylo --check-config` asks it too.
std::string LogDirectoryFault(const std::string& directory);

// The sink InitFileLog adds to the logging core, not yet added; the
// directory must exist. Returns the rotation size and file count in effect.
struct FileLogLimits {
  std::uint32_t rotationSize;
  std::uint32_t fileCount;
};
boost::shared_ptr<FileLogSink> MakeFileLogSink(const std::string& directory, int level,
                                               std::int32_t maxFileSize, std::int32_t maxFileNum,
                                               FileLogLimits& limits);
