#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "collector/capture/ScapFormat.h"
#include "collector/capture/detail/ScapCFile.h"

namespace Scap {

// Writes capture files (and any other file, byte for byte) through a C
// stream buffered in 64 KiB blocks, or, for WriteRecords, straight from
// the records' own bytes. Destroying it closes the file without reporting
// errors: call Flush first where they matter. Not thread-safe: one owner
// thread at a time.
class FileSink : public CFile {
 public:
  FileSink() = default;

  // Opens the path for writing, truncating an existing file.
  std::error_code Open(const std::string& path);
  // Opens the path for writing only when it does not exist yet (EEXIST otherwise).
  std::error_code OpenNew(const std::string& path);
  // Starts a new capture file: the path must not exist yet (a file waiting
  // for compression is never overwritten), then the 20-byte header is
  // written and flushed. Returns the first error.
  std::error_code Create(const std::string& path);
  // Returns the count written, which is the whole count unless ec is set.
  std::size_t Write(const void* data, std::size_t count, std::error_code& ec);
  // Returns the record's size (length + 4), or 0 with ec set. flags: the
  // header's fourth byte (kContinued, or 0).
  std::size_t WriteRecord(Format format, const void* payload, std::uint16_t length,
                          std::error_code& ec, std::uint8_t flags = 0);
  // One record of WriteRecords: its payload stays where it is.
  struct RecordRef {
    Format format;
    std::uint8_t flags;
    const void* payload;
    std::uint16_t length;
  };
  // The records in order, after what the stream holds, each payload taken
  // straight from where it lies by one gathered write per kGatherRecords
  // of them rather than copied into the stream's buffer first: at the
  // intake's top rates that copy was a second pass over every datagram's
  // bytes on the capture writer's thread. Returns the bytes written (each
  // record's length + 4), or 0 with ec set (sticky, as every error).
  static constexpr std::size_t kGatherRecords = 64;
  std::size_t WriteRecords(std::span<const RecordRef> records, std::error_code& ec);
  // Returns the sticky error after flushing.
  std::error_code Flush();
  // What was written to the file put on its disk (fdatasync): records then
  // survive a crash of the machine, not only of the process. A failure is
  // sticky: the kernel may have dropped the pages it could not write.
  std::error_code Sync();
  // A second descriptor of the open file, to sync it on another thread
  // while this one writes on (or has closed the file).
  class SyncHandle {
   public:
    explicit SyncHandle(int fd) : fd_(fd) {}
    ~SyncHandle();
    SyncHandle(const SyncHandle&) = delete;
    SyncHandle& operator=(const SyncHandle&) = delete;
    // fdatasync of the file; an error when the handle could not be made.
    std::error_code Sync() const;

   private:
    int fd_;
  };
  // The stream's buffer is flushed first; any thread may then use the handle.
  std::unique_ptr<SyncHandle> MakeSyncHandle();
  // True when the open file has no name left in the file system (it, or its
  // directory, was removed while open): what is written can never be found.
  bool IsRemoved() const;

 private:
  std::error_code OpenBuffered(const std::string& path, const char* mode);
};

// The directory's entries put on its disk (fsync of the directory): a file
// made in it is then found after a crash of the machine.
std::error_code SyncDirectory(const std::string& path);

}  // namespace Scap
