#include "collector/logfiles/detail/LogCollector.h"

#include <algorithm>
#include <limits>

#include "collector/capture/ListDirectory.h"
#include "collector/runtime/LoopThread.h"

LogCollector::LogCollector(std::string directory, std::uint32_t maxFiles)
    : directory_(std::move(directory)),
      service_(std::make_shared<Service>()),
      store_(std::make_shared<FileStore>("LogStore", maxFiles)) {
  StartLoopThread("pylo-logs", [service = service_] { service->Run(); });
}

void LogCollector::store_file(const boost::filesystem::path& path) {
  // One job per rotated log file: the rotation size bounds how fast it grows.
  service_->Post([store = store_, path = path.string()] { store->Store(path); });
}

std::uintmax_t LogCollector::scan_for_files(boost::log::sinks::file::scan_method,
                                            const boost::filesystem::path&, unsigned int* counter) {
  std::error_code ec;
  const auto files = ListDirectory(directory_, "pylo", ec, ".log");
  if (ec) {
    PYLO_LOG(logger_, kError) << "ListDirectory: `" << directory_ << "`:" << ec.message() << ".";
  }
  for (const auto& file : files) {
    store_file(file.path);
  }
  if (counter) {
    // The library's counter is 32-bit: never let it wrap onto low numbers
    // whose files may still be waiting for compression.
    constexpr auto kMaxCounter =
        static_cast<std::int64_t>(std::numeric_limits<unsigned int>::max());
    *counter = files.empty()
                   ? 1u
                   : static_cast<unsigned int>(std::min(files.back().number, kMaxCounter - 1) + 1);
  }
  return files.size();
}
