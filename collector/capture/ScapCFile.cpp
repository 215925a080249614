#include "collector/capture/detail/ScapCFile.h"

#include <cerrno>

namespace Scap {

std::error_code CFile::OpenStream(const std::string& path, const char* mode) {
  stream_.reset();
  error_.clear();
  errno = 0;
  stream_.reset(std::fopen(path.c_str(), mode));
  if (!stream_) {
    SetErrnoError();
  }
  return error_;
}

void CFile::UseBuffer(std::size_t size) {
  if (!stream_) {
    return;
  }
  if (bufferSize_ != size) {
    // Not zeroed: the stream fills what it uses before it reads it back, and
    // zeroing faulted in every page at once (the first capture file's 16 at
    // each start, before anything is written).
    buffer_ = std::make_unique_for_overwrite<char[]>(size);
    bufferSize_ = size;
  }
  // Only valid before the first operation on the stream, which is now.
  std::setvbuf(stream_.get(), buffer_.get(), _IOFBF, size);
}

const std::error_code& CFile::SetErrnoError() {
  const int err = errno;
  error_ = err != 0 ? std::error_code(err, std::generic_category()) : IoError();
  return error_;
}

}  // namespace Scap
