#include "collector/capture/ScapFileSink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

namespace Scap {

namespace {

// Records go to the file in blocks of this size: a datagram costs a copy, and
// the file one write() per block instead of one or two per record (the C
// library's own buffer is one disk block, smaller than a typical datagram).
constexpr std::size_t kWriteBufferSize = 64 * 1024;

using RecordHeaderBytes = std::array<unsigned char, kRecordHeaderSize>;

RecordHeaderBytes MakeRecordHeader(Format format, std::uint16_t length, std::uint8_t flags) {
  return {static_cast<unsigned char>(length & 0xFF), static_cast<unsigned char>(length >> 8),
          static_cast<unsigned char>(format), flags};
}

// Every byte of the parts, or false with errno set (0 when the file took
// none without saying why): a short write goes on where it stopped, so the
// file never has a hole.
bool WriteWhole(int fd, iovec* parts, int count) {
  while (count > 0) {
    errno = 0;
    const ssize_t n = ::writev(fd, parts, std::min(count, IOV_MAX));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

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
  const RecordHeaderBytes header = MakeRecordHeader(format, length, flags);
  Write(header.data(), header.size(), ec);
  if (!ec) {
    Write(payload, length, ec);
  }
  return ec ? 0 : length + kRecordHeaderSize;
}

std::size_t FileSink::WriteRecords(std::span<const RecordRef> records, std::error_code& ec) {
  ec.clear();
  if (!IsUsable()) {
    ec = IoError();
    return 0;
  }
  if (records.empty()) {
    return 0;
  }
  // What the stream holds comes first in the file.
  errno = 0;
  if (std::fflush(stream_.get()) != 0) {
    ec = SetErrnoError();
    return 0;
  }
  const int fd = ::fileno(stream_.get());
  std::array<RecordHeaderBytes, kGatherRecords> headers;
  std::array<iovec, 2 * kGatherRecords> parts;
  std::size_t total = 0;
  for (std::size_t begin = 0; begin < records.size(); begin += kGatherRecords) {
    const std::size_t n = std::min(kGatherRecords, records.size() - begin);
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const RecordRef& record = records[begin + i];
      headers[i] = MakeRecordHeader(record.format, record.length, record.flags);
      parts[count++] = iovec{headers[i].data(), headers[i].size()};
      if (record.length > 0) {
        parts[count++] = iovec{const_cast<void*>(record.payload), record.length};
      }
      total += record.length + kRecordHeaderSize;
    }
    if (!WriteWhole(fd, parts.data(), count)) {
      ec = SetErrnoError();
      return 0;
    }
  }
  return total;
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

std::error_code FileSink::Sync() {
  if (auto ec = Flush()) {
    return ec;
  }
  errno = 0;
  if (::fdatasync(::fileno(stream_.get())) != 0) {
    return SetErrnoError();
  }
  return {};
}

FileSink::SyncHandle::~SyncHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code FileSink::SyncHandle::Sync() const {
  if (fd_ < 0) return IoError();
  if (::fdatasync(fd_) != 0) return {errno, std::generic_category()};
  return {};
}

std::unique_ptr<FileSink::SyncHandle> FileSink::MakeSyncHandle() {
  if (Flush()) return std::make_unique<SyncHandle>(-1);
  return std::make_unique<SyncHandle>(::fcntl(::fileno(stream_.get()), F_DUPFD_CLOEXEC, 0));
}

std::error_code SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return {errno, std::generic_category()};
  }
  std::error_code ec;
  if (::fsync(fd) != 0) {
    ec.assign(errno, std::generic_category());
  }
  ::close(fd);
  return ec;
}

bool FileSink::IsRemoved() const {
  struct stat st {};
  return stream_ && ::fstat(::fileno(stream_.get()), &st) == 0 && st.st_nlink == 0;
}

}  // namespace Scap
