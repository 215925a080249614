#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

#include "collector/capture/FileStore.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

// The file collector of the rotating log-file sink: rotated files
// (pylo-N.log) are gzip-compressed and the oldest pruned on the collector's
// own thread, which the constructor starts and detaches.
class LogCollector : public boost::log::sinks::file::collector {
 public:
  // Any thread. Keeps maxFiles compressed files besides the active one.
  LogCollector(std::string directory, std::uint32_t maxFiles);

  // The thread that rotated the file: only posts to the collector's loop.
  void store_file(const boost::filesystem::path& path) override;
  // Stores every pylo-N.log[.gz] found (oldest first) and sets the counter
  // past the highest N, so numbering continues across restarts. Returns
  // how many were found. The method and pattern are not used.
  std::uintmax_t scan_for_files(boost::log::sinks::file::scan_method method,
                                const boost::filesystem::path& pattern = boost::filesystem::path(),
                                unsigned int* counter = nullptr) override;

  // Any thread: runs fn on the collector's loop after the work queued before it.
  void Post(std::function<void()> fn) { service_->Post(std::move(fn)); }

 private:
  std::string directory_;
  std::shared_ptr<Service> service_;
  std::shared_ptr<FileStore> store_;  // collector's loop only
  Logger logger_{"LogCollector"};
};
