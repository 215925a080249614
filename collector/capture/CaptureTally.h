#pragma once

// What the store learns of a capture file as it reads it through (to
// compress it, or to repair it at the start): its whole records, read in
// pieces of any size, and with a span counter their spans; and a stored
// file's identity, by which a reader tells the file the store wrote from
// another put in its place. A forwarder keeps these facts of every finished
// file, so that a file deleted, cut or replaced before it was sent counts
// exactly what it held.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "collector/capture/ScapFormat.h"

namespace Scap {

// The spans one whole record holds (continued pieces joined). The collector
// does not decode: the forwarder gives its own count through the store's hold.
using CountSpansFn = std::function<std::uint64_t(Format format, std::string_view record)>;

// Reads a capture file's bytes as they come, in pieces of any size. One
// owner thread at a time.
class RecordTally {
 public:
  // countSpans null: records are counted, not their spans (nothing is
  // buffered then).
  explicit RecordTally(CountSpansFn countSpans = {});

  void Feed(const unsigned char* data, std::size_t size);

  // Whether the file header was read whole and is valid. Once it is read
  // and is not, the rest is passed over.
  bool ValidHeader() const { return validHeader_; }
  // Whole records so far: a continued run counts once, when its last
  // piece is whole.
  std::uint64_t Records() const { return records_; }
  // The spans of those records (0 without a counter).
  std::uint64_t Spans() const { return spans_; }
  // Bytes up to the end of the last whole record (the header's end when
  // there is none), and all bytes read (with a valid header).
  std::uint64_t WholeBytes() const { return wholeBytes_; }
  std::uint64_t Bytes() const { return bytes_; }

 private:
  CountSpansFn countSpans_;
  std::string header_;  // the file header, until whole
  bool validHeader_ = false;
  bool refused_ = false;  // a header read whole and not valid
  unsigned char record_[kRecordHeaderSize]{};
  std::size_t recordBytes_ = 0;           // of record_, filled
  std::uint64_t skip_ = 0;                // payload bytes of the current piece still to come
  bool continued_ = false;                // the current piece is continued by the next
  Format format_ = Format::kJaegerAgent;  // the run's, from its first piece
  bool inRun_ = false;                    // a continued run has begun
  std::string payload_;                   // the run's payload so far, with a counter
  std::uint64_t records_ = 0;
  std::uint64_t spans_ = 0;
  std::uint64_t wholeBytes_ = 0;
  std::uint64_t bytes_ = 0;
};

// The whole records (and with a counter their spans) of the capture file at
// `path`, read through; nullopt when it cannot be opened or read.
std::optional<RecordTally> TallyFile(const std::string& path, CountSpansFn countSpans = {});

// A capture file's identity as the writer finished it: its size, and a
// checksum (CRC-32, as gzip's) of its first min(kIdentityBytes, size) bytes,
// those of its ".gz" once inflated too. Different capture files differ there
// (their first records), and a reader reads those bytes first anyway.
inline constexpr std::size_t kIdentityBytes = 4096;
struct FileIdentity {
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The checksum of `first`, the first bytes of a file (at most kIdentityBytes
// of them are looked at).
std::uint32_t IdentityCrc(std::string_view first);
// The identity of the file at `path` as it is now; nullopt when it cannot
// be read.
std::optional<FileIdentity> IdentityOf(const std::string& path);

// What the store counted of a finished capture file as it compressed it.
struct FileFacts {
  std::string path;  // as the writer named it (spans-N.scap)
  std::uint64_t records = 0;
  std::uint64_t spans = 0;
  FileIdentity identity;
};

}  // namespace Scap
