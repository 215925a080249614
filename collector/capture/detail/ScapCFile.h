#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

namespace Scap {

// A C stream with a sticky error: once an operation failed, every later one
// fails with EIO, so a capture file is never continued past a hole.
// Errors of the C library are errno values in the generic category.
// Not thread-safe: one owner thread at a time.
class CFile {
 public:
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // The sticky error; value 0 when the stream is usable.
  const std::error_code& GetError() const { return error_; }
  bool IsOpen() const { return stream_ != nullptr; }

 protected:
  CFile() = default;
  ~CFile() = default;

  // Closes a stream opened before, then opens the path with the fopen mode.
  // The result also becomes the sticky error.
  std::error_code OpenStream(const std::string& path, const char* mode);
  // True when the stream is open and no error is sticky.
  bool IsUsable() const { return stream_ && !error_; }
  // Makes errno the sticky error (EIO when errno is 0) and returns it.
  const std::error_code& SetErrnoError();
  static std::error_code IoError() { return std::make_error_code(std::errc::io_error); }

  // Gives the open stream a buffer of `size` bytes, kept for later streams
  // too. A failure is no error: the stream keeps the library's own buffer.
  void UseBuffer(std::size_t size);

  // Declared before the stream: the stream writes into it while it closes.
  std::unique_ptr<char[]> buffer_;
  std::size_t bufferSize_ = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream_{nullptr, &std::fclose};
  std::error_code error_;
};

}  // namespace Scap
