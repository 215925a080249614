#include "collector/logfiles/FileLog.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <ostream>

#include <boost/log/core.hpp>
#include <boost/make_shared.hpp>

#include "collector/logfiles/detail/LogCollector.h"
#include "collector/runtime/ConsoleLog.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/runtime/Version.h"

namespace {

constexpr const char* kName = "pylo";
constexpr const char* kExtension = ".log";
constexpr std::uint32_t kMinRotationSize = 65535;
constexpr std::uint32_t kMinFileCount = 2;

void WriteHeader(std::ostream& out) {
  out << FormatLogTime() << " Section for " << kName << ", pid=" << ::getpid()
      << ", version=" << PYLO_VERSION << ", build=" << PYLO_BUILD_NUMBER << ", option=Release\n";
  out.flush();
}

// Points the link at the new file. The new link is made beside the old one
// and renamed over it, so a reader following the link never finds it
// missing. A failure is told in the new file itself, since the file is where
// the reader looks.
void LinkNewFile(std::ostream& out, const std::string& link, const std::string& target) {
  const std::string fresh = link + ".new";
  ::unlink(fresh.c_str());
  if (::symlink(target.c_str(), fresh.c_str()) == 0 && ::rename(fresh.c_str(), link.c_str()) == 0) {
    return;
  }
  const int err = errno;
  out << FormatLogTime() << " info " << kName << "[" << static_cast<unsigned long>(::pthread_self())
      << "] ["
      << "Originator@4092 sub=Default] Cannot create symbolic link `" << link << "` -> `" << target
      << "`: " << std::strerror(err) << "\n";
  out.flush();
  ::unlink(fresh.c_str());
}

}  // namespace

boost::shared_ptr<FileLogSink> MakeFileLogSink(const std::string& directory, int level,
                                               std::int32_t maxFileSize, std::int32_t maxFileNum,
                                               FileLogLimits& limits) {
  namespace sinks = boost::log::sinks;
  namespace keywords = boost::log::keywords;
  limits.rotationSize = std::max(static_cast<std::uint32_t>(maxFileSize), kMinRotationSize);
  limits.fileCount = std::max(static_cast<std::uint32_t>(maxFileNum), kMinFileCount);

  const auto dir = std::filesystem::path(directory);
  const std::string pattern = (dir / (std::string(kName) + "-%N" + kExtension)).string();
  const std::string link = (dir / (std::string(kName) + kExtension)).string();

  auto backend = boost::make_shared<sinks::text_file_backend>(
      keywords::file_name = pattern, keywords::rotation_size = limits.rotationSize,
      keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
      // The process ends without destructors; the active file is stored at the next start.
      keywords::enable_final_rotation = false);
  backend->set_file_collector(boost::make_shared<LogCollector>(directory, limits.fileCount - 1));
  backend->scan_for_files(sinks::file::scan_matching, true);
  // The backend owns the handler, so the raw pointer cannot dangle.
  sinks::text_file_backend* rawBackend = backend.get();
  backend->set_open_handler([rawBackend, link](std::ostream& out) {
    WriteHeader(out);
    LinkNewFile(out, link, rawBackend->get_current_file_name().string());
  });
  backend->auto_flush(true);

  auto sink = boost::make_shared<FileLogSink>(backend);
  sink->set_formatter(&FormatLogLine);
  sink->set_filter(
      [level](const boost::log::attribute_value_set& attrs) { return PassesLevel(attrs, level); });
  return sink;
}

std::string LogDirectoryFault(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(directory, ec);
  if (!fs::exists(status)) {
    return "Directory `" + directory + "` does not exist. Cannot store log files in it.";
  }
  if (!fs::is_directory(status)) {
    return "`" + directory + "` is not a directory. Cannot store log files in it.";
  }
  // Without this check the sink would fail on every line, silently: a
  // service that logs nowhere.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    return "Directory `" + directory + "` cannot be written: " + std::strerror(err) +
           ". Cannot store log files in it.";
  }
  return {};
}

void InitFileLog(const std::string& directory, int level, std::int32_t maxFileSize,
                 std::int32_t maxFileNum) {
  if (const std::string fault = LogDirectoryFault(directory); !fault.empty()) {
    PYLO_LOG(GetDefaultLogger(), kError) << fault;
    std::terminate();
  }
  FileLogLimits limits{};
  auto sink = MakeFileLogSink(directory, level, maxFileSize, maxFileNum, limits);
  boost::log::core::get()->add_sink(sink);
  KeepConsoleForErrors(level);
  PYLO_LOG(GetDefaultLogger(), kInfo)
      << "Using log directory: `" << directory << "`, max log file size: " << limits.rotationSize
      << " bytes, max number of log files: " << limits.fileCount << ".";
}
