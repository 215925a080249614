#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "collector/capture/ScapFormat.h"
#include "collector/capture/detail/ScapCFile.h"

namespace Scap {

// Writes capture files (and any other file, byte for byte) through a C
// stream buffered in 64 KiB blocks. Destroying it closes the file without reporting errors: call
// Flush first where they matter. Not thread-safe: one owner thread at a time.
class FileSink : public CFile {
 public:
  FileSink() = default;

  // Opens the path for writing, truncating an existing file.
  std::error_code Open(const std::string& path);
  // Opens the path for writing only when it does not exist yet (EEXIST otherwise).
  std::error_code OpenNew(const std::string& path);
  // Starts a new capture file: the path must not exist yet (a file waiting
  // for compression is never overwritten), then the 20-byte header is
  // written and flushed. Returns the first error.
  std::error_code Create(const std::string& path);
  // Returns the count written, which is the whole count unless ec is set.
  std::size_t Write(const void* data, std::size_t count, std::error_code& ec);
  // Returns the record's size (length + 4), or 0 with ec set. flags: the
  // header's fourth byte (kContinued, or 0).
  std::size_t WriteRecord(Format format, const void* payload, std::uint16_t length,
                          std::error_code& ec, std::uint8_t flags = 0);
  // Returns the sticky error after flushing.
  std::error_code Flush();
  // True when the open file has no name left in the file system (it, or its
  // directory, was removed while open): what is written can never be found.
  bool IsRemoved() const;

 private:
  std::error_code OpenBuffered(const std::string& path, const char* mode);
};

}  // namespace Scap
