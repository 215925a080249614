/*
 * Reads a file through the C stream held by the base class, telling the end of the file from an
 * error by ec alone.
 */
#include "collector/capture/ScapFileSource.h"

#include <cerrno>

namespace Scap {

std::error_code FileSource::Open(const std::string& path) { return OpenStream(path, "rb"); }

ssize_t FileSource::Read(void* buffer, std::size_t count, std::error_code& ec) {
  ec.clear();
  if (!IsUsable()) {
    ec = IoError();
    return -1;
  }
  if (std::feof(stream_.get())) {
    return -1;
  }
  errno = 0;
  const std::size_t got = std::fread(buffer, 1, count, stream_.get());
  if (got < count && std::ferror(stream_.get())) {
    ec = SetErrnoError();
    return -1;
  }
  // A request for 0 bytes returns 0, not the end of the file.
  if (got == 0 && count != 0) {
    return -1;
  }
  return static_cast<ssize_t>(got);
}

}  // namespace Scap
