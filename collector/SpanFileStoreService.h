#pragma once

#include <cstdint>
#include <string>

#include "collector/FileStore.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

// Owns the capture directory: names every new capture file spans-N.scap, N
// counting on from the highest number found at start, and compresses and
// prunes finished files on its own loop (the capture-store thread), keeping
// at most max(maxFileNum, 2) capture files in the directory, the one being
// written included. Files left by an earlier run are stored at start.
class SpanFileStoreService : public Service {
 public:
  // Main thread. Checks or creates the directory and lists it; a directory
  // that cannot be used ends the process.
  SpanFileStoreService(std::string directory, std::uint32_t maxFileNum);

  // Capture-writer thread (main thread while the writer is constructed).
  // Returns the path of the next capture file; a number whose file (or its
  // ".gz") already exists is skipped, and the counter never wraps.
  std::string NewFile();
  // Any thread: compresses and prunes on the store's own loop.
  void Store(std::string path);

  // The quoted form of a path in log lines: "a&"b" for a"b (& escapes " and &).
  static std::string QuotePath(const std::string& path);

 private:
  std::string FileName(std::int64_t number) const;

  std::int64_t counter_ = 0;  // number of the last capture file named
  std::string directory_;
  FileStore store_;  // own loop only
  Logger logger_{"SpanFileStoreService"};
};
