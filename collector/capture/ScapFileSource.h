#pragma once

#include <sys/types.h>
#include <cstddef>
#include <string>
#include <system_error>

#include "collector/capture/detail/ScapCFile.h"

namespace Scap {

// Reads a file through a buffered C stream. Not thread-safe: one owner thread at a time.
class FileSource : public CFile {
 public:
  FileSource() = default;

  // Opens the path for reading.
  std::error_code Open(const std::string& path);
  // Returns the bytes read (fewer than count only at the end of the file),
  // or -1 at the end of the file (ec clear) or on an error (ec set).
  ssize_t Read(void* buffer, std::size_t count, std::error_code& ec);
};

}  // namespace Scap
