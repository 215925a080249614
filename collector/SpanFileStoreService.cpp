#include "collector/SpanFileStoreService.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>

#include "collector/ListDirectory.h"

namespace {

constexpr const char* kPrefix = "spans";
constexpr const char* kSuffix = ".scap";

std::uint32_t TotalFiles(std::uint32_t maxFileNum) {
  return std::max<std::uint32_t>(maxFileNum, 2);
}

}  // namespace

SpanFileStoreService::SpanFileStoreService(std::string directory, std::uint32_t maxFileNum)
    : directory_(std::move(directory)), store_("SpanFileStore", TotalFiles(maxFileNum) - 1) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(directory_, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      PYLO_LOG(logger_, kError) << "`" << QuotePath(directory_) << "` is not a directory. "
                                << "Cannot store span capture (.scap) files it it.";
      std::terminate();
    }
  } else if (status.type() == fs::file_type::not_found) {
    fs::create_directory(directory_, ec);
    if (!fs::is_directory(directory_, ec)) {
      PYLO_LOG(logger_, kError) << "Failed to create directory " << QuotePath(directory_);
      std::terminate();
    }
  } else {
    PYLO_LOG(logger_, kError) << "Cannot examine directory `" << QuotePath(directory_)
                              << "`: " << ec.message() << ".";
    std::terminate();
  }

  const auto files = ListDirectory(directory_, kPrefix, ec, kSuffix);
  if (ec) {
    PYLO_LOG(logger_, kError) << "Cannot list directory `" << QuotePath(directory_)
                              << "`: " << ec.message() << ".";
    std::terminate();
  }
  // Oldest first, so the previous run's last file is stored last and pruning
  // removes the oldest.
  for (const auto& file : files) {
    Store(file.path);
  }
  PYLO_LOG(logger_, kInfo) << "Using span capture directory: `" << directory_
                           << "`, max number of span capture files: " << TotalFiles(maxFileNum)
                           << ".";
  counter_ = files.empty() ? 0 : files.back().number;
}

std::string SpanFileStoreService::FileName(std::int64_t number) const {
  std::string name = kPrefix;
  name.append("-").append(std::to_string(number)).append(kSuffix);
  return (std::filesystem::path(directory_) / name).string();
}

std::string SpanFileStoreService::NewFile() {
  namespace fs = std::filesystem;
  // At the largest number the existing file's name is returned, and creating
  // it fails: the counter must not wrap onto files waiting for compression.
  while (counter_ < std::numeric_limits<std::int64_t>::max()) {
    ++counter_;
    const auto path = FileName(counter_);
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found &&
        fs::symlink_status(path + ".gz", ec).type() == fs::file_type::not_found) {
      return path;
    }
  }
  return FileName(counter_);
}

void SpanFileStoreService::Store(std::string path) {
  // The job runs on this object's own loop, which dies with it. One job per
  // finished capture file, and the writer finishes a file only after it has
  // written maxFileSize bytes into it, so the queue grows no faster than the disk.
  Post([this, path = std::move(path)] { store_.Store(path); });
}

std::string SpanFileStoreService::QuotePath(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') {
      quoted += '&';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}
