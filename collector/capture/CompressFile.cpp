#include "collector/capture/CompressFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <libdeflate.h>

#include "collector/capture/ScapFileSink.h"
#include "collector/capture/ScapFileSource.h"

namespace {

constexpr int kLevel = 9;

// Reads the next member's bytes, kGzipMemberSize of them, fewer only at the
// end of the file. The buffer may start smaller, sized to the file (a log
// file of a few KiB would otherwise fill 512 KiB of fresh pages with zeros
// and fault each one in, at every start); it grows to a whole member once
// it is full and the file goes on, so the members are as large as ever.
std::size_t ReadMember(Scap::FileSource& in, std::vector<unsigned char>& buffer,
                       std::error_code& ec) {
  std::size_t filled = 0;
  for (;;) {
    while (filled < buffer.size()) {
      const ssize_t got = in.Read(buffer.data() + filled, buffer.size() - filled, ec);
      if (got <= 0) {
        return filled;
      }
      filled += static_cast<std::size_t>(got);
    }
    if (buffer.size() >= kGzipMemberSize) {
      return filled;
    }
    buffer.resize(kGzipMemberSize);
  }
}

// expected: the source's size when it was opened (a byte more reads its end
// in the first call), or more.
std::error_code Copy(Scap::FileSource& in, Scap::FileSink& out, const std::atomic<bool>* cancel,
                     const PlainBytesFn& plain, std::size_t expected) {
  const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(kLevel), &libdeflate_free_compressor);
  if (!compressor) {
    throw std::bad_alloc();
  }
  std::vector<unsigned char> plainBuffer(std::min(kGzipMemberSize, expected));
  std::vector<unsigned char> packed;
  std::error_code ec;
  // An empty file still gets one (empty) member: a .gz without any is no gzip file.
  bool first = true;
  for (;;) {
    if (cancel != nullptr && cancel->load()) {
      return std::make_error_code(std::errc::operation_canceled);
    }
    const std::size_t size = ReadMember(in, plainBuffer, ec);
    if (ec) {
      return ec;
    }
    if (size == 0 && !first) {
      break;
    }
    if (plain && size > 0) plain(plainBuffer.data(), size);
    first = false;
    packed.resize(libdeflate_gzip_compress_bound(compressor.get(), plainBuffer.size()));
    // The bound makes room for any input; 0 would be a broken library.
    const std::size_t packedSize = libdeflate_gzip_compress(compressor.get(), plainBuffer.data(),
                                                            size, packed.data(), packed.size());
    if (packedSize == 0) {
      throw std::logic_error("libdeflate: output larger than its own bound");
    }
    out.Write(packed.data(), packedSize, ec);
    if (ec) {
      return ec;
    }
    if (size < plainBuffer.size()) {
      break;
    }
  }
  return out.Flush();
}

// Gives `from` the name `to` unless `to` exists (file_exists then): an
// existing output may be the only copy of older data.
std::error_code PublishWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return {errno, std::generic_category()};
  }
  // A file system without the flag: a hard link fails just the same on an
  // existing name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return {errno, std::generic_category()};
  }
  ::unlink(from.c_str());
  return {};
}

}  // namespace

std::error_code CompressFile(const std::string& source, std::string& output,
                             const std::atomic<bool>* cancel, const PlainBytesFn& plain,
                             bool durable) {
  output = source + ".gz";
  // The copy is written under a temporary name and takes the final one only
  // when whole, so that no reader and no later start ever meets a torn .gz,
  // even after the process was killed in the middle of a file. A temporary
  // left by such a kill belongs to an earlier try of this same file.
  const std::string partial = output + kPartialSuffix;
  std::error_code ec;
  if (std::filesystem::exists(output, ec)) {
    return std::make_error_code(std::errc::file_exists);
  }
  Scap::FileSource in;
  if (auto openError = in.Open(source)) {
    return openError;
  }
  // Unknown: a whole member, as before.
  const std::uintmax_t size = std::filesystem::file_size(source, ec);
  const std::size_t expected =
      ec ? kGzipMemberSize
         : static_cast<std::size_t>(std::min<std::uintmax_t>(size, kGzipMemberSize)) + 1;
  ec.clear();
  std::filesystem::remove(partial, ec);
  {
    Scap::FileSink out;
    if (auto openError = out.OpenNew(partial)) {
      return openError;
    }
    ec = Copy(in, out, cancel, plain, expected);
    if (!ec && durable) {
      ec = out.Sync();
    }
  }
  if (!ec) {
    ec = PublishWithoutReplacing(partial, output);
  }
  if (!ec && durable) {
    const std::string directory = std::filesystem::path(output).parent_path().string();
    ec = Scap::SyncDirectory(directory.empty() ? "." : directory);
    // Not known to be on the disk: the source stays the file, alone.
    if (ec) ::unlink(output.c_str());
  }
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
  }
  return ec;
}
