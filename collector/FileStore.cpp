/*
 * Keeps a queue of finished files, oldest first, trading each for its gzip copy. Store compresses
 * and leaves the queue and its bound to Add.
 */
#include "collector/FileStore.h"

#include <filesystem>

#include "collector/CompressFile.h"

FileStore::FileStore(std::string channel, std::uint32_t maxFiles)
    : maxFiles_(maxFiles), logger_(std::move(channel)) {}

void FileStore::Store(const std::string& path) {
  if (path.ends_with(".gz")) {
    // Only the newest entry is compared, so storing the same path twice in a row adds it once.
    if (files_.empty() || files_.back() != path) {
      Add(path);
    }
    return;
  }
  std::string compressed;
  if (auto ec = CompressFile(path, compressed)) {
    PYLO_LOG(logger_, kError) << "Cannot compress file: `" << path << "`: " << ec.message() << ".";
    // The original stays and counts against the bound; the partial copy goes.
    Add(path);
    RemoveFile(compressed);
    return;
  }
  Add(compressed);
  RemoveFile(path);
}

void FileStore::Add(const std::string& path) {
  files_.push_back(path);
  // One removal is enough, as each call adds one path: with a maximum of 3, the fourth pushes out
  // the first.
  if (files_.size() > maxFiles_) {
    RemoveFile(files_.front());
    files_.pop_front();
  }
}

void FileStore::RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    PYLO_LOG(logger_, kError) << "Cannot remove file: `" << path << "`: " << ec.message() << ".";
  }
}
