/*
 * Counts the whole records of a capture file and computes the identity that tells one file from
 * another. TallyFile pushes the file in pieces of up to 64 KiB through RecordTally::Feed, which
 * keeps its parsing state between calls, so headers and payloads may be split anywhere. IdentityOf
 * works apart from the tally and checksums just the file's first bytes through IdentityCrc.
 */
#include "collector/capture/CaptureTally.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <libdeflate.h>

#include "collector/capture/ScapFileSource.h"

namespace Scap {

RecordTally::RecordTally(CountSpansFn countSpans) : countSpans_(std::move(countSpans)) {}

void RecordTally::Feed(const unsigned char* data, std::size_t size) {
  if (refused_) return;
  std::size_t i = 0;
  if (!validHeader_) {
    // Takes just what the 20-byte header still lacks: with 12 bytes held, at most 8; the rest of
    // the piece is parsed as records.
    const std::size_t take = std::min(size, kFileHeaderSize - header_.size());
    header_.append(reinterpret_cast<const char*>(data), take);
    i = take;
    bytes_ += take;
    if (header_.size() < kFileHeaderSize) return;
    const auto* h = reinterpret_cast<const unsigned char*>(header_.data());
    const std::uint32_t version =
        h[16] | h[17] << 8 | h[18] << 16 | static_cast<std::uint32_t>(h[19]) << 24;
    if (!std::equal(kSignature.begin(), kSignature.end(), h) || version != kVersion) {
      refused_ = true;
      return;
    }
    validHeader_ = true;
    wholeBytes_ = bytes_;
  }
  while (i < size) {
    if (skip_ > 0) {
      const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, size - i));
      if (countSpans_) payload_.append(reinterpret_cast<const char*>(data + i), step);
      i += step;
      bytes_ += step;
      skip_ -= step;
    } else {
      record_[recordBytes_++] = data[i++];
      ++bytes_;
      if (recordBytes_ < kRecordHeaderSize) continue;
      recordBytes_ = 0;
      const RecordHeader read = ReadRecordHeader(record_);
      // inRun_ still holds the previous piece's continued flag here, so later pieces of a run keep
      // the first one's format.
      if (!inRun_) format_ = read.format;
      inRun_ = read.continued;
      skip_ = read.length;
      continued_ = read.continued;
    }
    // The pieces of one continued payload count as one record.
    if (skip_ == 0 && recordBytes_ == 0 && !continued_) {
      ++records_;
      // The file header and one record with 10 payload bytes give 20 + 4 + 10 = 34; a torn record
      // after it raises bytes_ alone.
      wholeBytes_ = bytes_;
      if (countSpans_) {
        spans_ += countSpans_(format_, payload_);
        payload_.clear();
      }
    }
  }
}

std::optional<RecordTally> TallyFile(const std::string& path, CountSpansFn countSpans) {
  FileSource in;
  if (in.Open(path)) return std::nullopt;
  RecordTally tally(std::move(countSpans));
  std::array<unsigned char, 65536> buffer;
  std::error_code ec;
  for (ssize_t n; (n = in.Read(buffer.data(), buffer.size(), ec)) > 0;) {
    tally.Feed(buffer.data(), static_cast<std::size_t>(n));
  }
  // A read error discards the counts so far, while a file with a refused header still returns a
  // tally, its ValidHeader false.
  if (ec) return std::nullopt;
  return tally;
}

std::uint32_t IdentityCrc(std::string_view first) {
  return libdeflate_crc32(0, first.data(), std::min(first.size(), kIdentityBytes));
}

std::optional<FileIdentity> IdentityOf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat status {};
  std::string first;
  bool read = ::fstat(fd, &status) == 0;
  if (read) {
    first.resize(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), kIdentityBytes));
    std::size_t got = 0;
    // A short read goes on where it stopped; meeting the end before the size fstat gave is a
    // failure, so a file cut meanwhile gets no identity.
    while (read && got < first.size()) {
      const ssize_t n = ::read(fd, first.data() + got, first.size() - got);
      read = n > 0;
      if (read) got += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!read) return std::nullopt;
  return FileIdentity{.size = static_cast<std::uint64_t>(status.st_size),
                      .crc = IdentityCrc(first)};
}

}  // namespace Scap
