/*
 * Packs a file into gzip members put one after another, which gzip readers unpack as one stream.
 * CompressFile opens both ends and hands them to Copy, which fills a block through ReadFull,
 * compresses it whole in memory and writes it before reading the next. File errors come back as
 * codes, while a failed compressor allocation throws.
 */
#include "collector/CompressFile.h"

#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <libdeflate.h>

#include "collector/ScapFileSink.h"
#include "collector/ScapFileSource.h"

namespace {

constexpr int kLevel = 9;

// Reads up to buffer.size() bytes, fewer only at the end of the file.
std::size_t ReadFull(Scap::FileSource& in, std::vector<unsigned char>& buffer,
                     std::error_code& ec) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t got = in.Read(buffer.data() + filled, buffer.size() - filled, ec);
    // The loop stops alike at the end of the file and on an error, so Copy must check ec before it
    // takes a short block for the last one.
    if (got <= 0) {
      break;
    }
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

std::error_code Copy(Scap::FileSource& in, Scap::FileSink& out, const std::atomic<bool>* cancel) {
  const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(
      libdeflate_alloc_compressor(kLevel), &libdeflate_free_compressor);
  if (!compressor) {
    throw std::bad_alloc();
  }
  std::vector<unsigned char> plain(kGzipMemberSize);
  std::vector<unsigned char> packed(
      libdeflate_gzip_compress_bound(compressor.get(), kGzipMemberSize));
  std::error_code ec;
  // An empty file still gets one (empty) member: a .gz without any is no gzip file.
  bool first = true;
  for (;;) {
    if (cancel != nullptr && cancel->load()) {
      return std::make_error_code(std::errc::operation_canceled);
    }
    const std::size_t size = ReadFull(in, plain, ec);
    if (ec) {
      return ec;
    }
    if (size == 0 && !first) {
      break;
    }
    first = false;
    // The bound makes room for any input; 0 would be a broken library.
    const std::size_t packedSize = libdeflate_gzip_compress(compressor.get(), plain.data(), size,
                                                            packed.data(), packed.size());
    if (packedSize == 0) {
      throw std::logic_error("libdeflate: output larger than its own bound");
    }
    out.Write(packed.data(), packedSize, ec);
    if (ec) {
      return ec;
    }
    // A short block is the last. Were a member 100 bytes, 250 bytes would give 100, 100 and 50 and
    // stop here, while 200 would need one more read, of 0 bytes, that ends the loop above.
    if (size < plain.size()) {
      break;
    }
  }
  return out.Flush();
}

}  // namespace

std::error_code CompressFile(const std::string& source, std::string& output,
                             const std::atomic<bool>* cancel) {
  output = source + ".gz";
  Scap::FileSource in;
  if (auto ec = in.Open(source)) {
    return ec;
  }
  std::error_code ec;
  {
    Scap::FileSink out;
    if (auto openError = out.OpenNew(output)) {
      return openError;
    }
    ec = Copy(in, out, cancel);
  }
  // Reached only once OpenNew has succeeded, so a failed open returns without removing anything.
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(output, ignored);
  }
  return ec;
}
