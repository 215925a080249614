#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "collector/runtime/Logger.h"

// A bounded, ordered set of finished files (capture files, rotated log
// files): each stored file is gzip-compressed next to itself and the original
// deleted; beyond the maximum the oldest stored file is deleted. Failures are
// only logged. No lock: used on its owner's thread only.
class FileStore {
 public:
  // channel: the Logger's name ("SpanFileStore", "LogStore").
  FileStore(std::string channel, std::uint32_t maxFiles);

  // Compresses the file (unless it already ends with ".gz") and adds the result.
  void Store(const std::string& path);
  // Appends the path as the newest entry and prunes the oldest one beyond the maximum.
  void Add(const std::string& path);
  // Deletes the file; a missing file is no error.
  void RemoveFile(const std::string& path);

  const std::deque<std::string>& GetFiles() const { return files_; }

 private:
  std::deque<std::string> files_;  // oldest first
  std::uint32_t maxFiles_;
  Logger logger_;
};
