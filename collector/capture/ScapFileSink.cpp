#include "collector/capture/ScapFileSink.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace Scap {

namespace {

// Records go to the file in blocks of this size: a datagram costs a copy, and
// the file one write() per block instead of one or two per record (the C
// library's own buffer is one disk block, smaller than a typical datagram).
constexpr std::size_t kWriteBufferSize = 64 * 1024;

}  // namespace

std::error_code FileSink::Open(const std::string& path) { return OpenBuffered(path, "wb"); }

std::error_code FileSink::OpenNew(const std::string& path) { return OpenBuffered(path, "wbx"); }

std::error_code FileSink::OpenBuffered(const std::string& path, const char* mode) {
  if (auto ec = OpenStream(path, mode)) {
    return ec;
  }
  UseBuffer(kWriteBufferSize);
  return {};
}

std::error_code FileSink::Create(const std::string& path) {
  // Fail with EEXIST instead of truncating.
  if (auto ec = OpenNew(path)) {
    return ec;
  }
  std::array<unsigned char, kFileHeaderSize> header{};
  std::memcpy(header.data(), kSignature.data(), kSignature.size());
  header[16] = static_cast<unsigned char>(kVersion & 0xFF);
  header[17] = static_cast<unsigned char>((kVersion >> 8) & 0xFF);
  header[18] = static_cast<unsigned char>((kVersion >> 16) & 0xFF);
  header[19] = static_cast<unsigned char>((kVersion >> 24) & 0xFF);
  std::error_code ec;
  Write(header.data(), header.size(), ec);
  if (ec) {
    return ec;
  }
  return Flush();
}

std::size_t FileSink::Write(const void* data, std::size_t count, std::error_code& ec) {
  ec.clear();
  if (!IsUsable()) {
    ec = IoError();
    return 0;
  }
  if (count == 0) {
    return 0;
  }
  // One owner thread: the stream's lock would only cost.
  const std::size_t written = ::fwrite_unlocked(data, 1, count, stream_.get());
  if (written == count) {
    return count;
  }
  // A short write leaves a hole in the file: never let it pass as success,
  // even when the stream did not flag an error.
  if (::ferror_unlocked(stream_.get())) {
    ec = SetErrnoError();
  } else {
    ec = error_ = IoError();
  }
  return 0;
}

std::size_t FileSink::WriteRecord(Format format, const void* payload, std::uint16_t length,
                                  std::error_code& ec, std::uint8_t flags) {
  const std::array<unsigned char, kRecordHeaderSize> header = {
      static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>(length >> 8),
      static_cast<unsigned char>(format), flags};
  Write(header.data(), header.size(), ec);
  if (!ec) {
    Write(payload, length, ec);
  }
  return ec ? 0 : length + kRecordHeaderSize;
}

std::error_code FileSink::Flush() {
  if (!IsUsable()) {
    return IoError();
  }
  errno = 0;
  if (std::fflush(stream_.get()) != 0) {
    SetErrnoError();
  }
  return error_;
}

bool FileSink::IsRemoved() const {
  struct stat st {};
  return stream_ && ::fstat(::fileno(stream_.get()), &st) == 0 && st.st_nlink == 0;
}

}  // namespace Scap
