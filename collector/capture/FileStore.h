#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "collector/capture/CaptureTally.h"
#include "collector/runtime/Logger.h"

// Files a reader has not taken yet (the forwarder's backlog) are kept past
// the maximum while together they hold at most maxBytes and the file system
// keeps its reserve free; beyond either the oldest of them goes as any file
// would, after `lost` has seen it and why. Without `unsent` nothing is held.
// `torn` sees the bytes of a torn last record the start cuts from an unsent
// file (a crash while it was written).
struct FileStoreHold;

// What keeps capture files past the store's count (a forwarder: the files
// it has not sent yet). Made before the store, so that the start's own
// pruning of an earlier run's files already honours it.
class CaptureHolder {
 public:
  virtual ~CaptureHolder() = default;
  virtual FileStoreHold Hold() = 0;
};

// Why the hold let an unsent file go.
enum class HoldLimit {
  kBytes,    // the held files passed maxBytes
  kReserve,  // the file system's free space fell below the reserve
};

struct FileStoreHold {
  std::uint64_t maxBytes = 0;
  // Free space the file system keeps: a file past the count stays only
  // while freeBytes() tells at least this much (0, or no freeBytes: none).
  std::uint64_t reserveBytes = 0;
  std::function<std::optional<std::uint64_t>()> freeBytes;
  // New capture files are numbered above it, whatever files are left: a
  // saved position never names a file of the future.
  std::int64_t numberFloor = 0;
  std::function<bool(const std::string& path)> unsent;
  std::function<void(const std::string& path, HoldLimit why)> lost;
  std::function<void(const std::string& path, std::string_view torn)> torn;
  // Each finished capture file counted: its records as the writer hands it
  // over (`finished`), then what a compression thread read of it on the way
  // (`counted`, its spans by countSpans, which the compression threads
  // call). Null: nothing is counted.
  Scap::CountSpansFn countSpans;
  std::function<void(const std::string& path, std::uint64_t records)> finished;
  std::function<void(const Scap::FileFacts& facts)> counted;

  // Whether the free space is below the reserve. The hold counts a file it
  // lets go below the reserve before the store deletes it, so that its
  // blocks are free at once (but those of a file a reader still holds
  // open: the next oldest then goes too, as the disk really is short).
  bool BelowReserve() const;
};

// A bounded, ordered set of finished files (capture files, rotated log
// files): each stored file is gzip-compressed next to itself and the original
// deleted. Every file the store knows counts against the maximum from the
// moment it is handed over, whether compressed, being compressed or still
// waiting: beyond the maximum the oldest compressed file is deleted first,
// then the oldest waiting ones (uncompressed, through the give-up callable).
// Failures are only logged. No lock: used on its owner's thread only, while
// compression itself (CompressFile) may run elsewhere between TakeNext and
// Finish.
class FileStore {
 public:
  // Called with a waiting file just before it is deleted uncompressed.
  using GiveUpFn = std::function<void(const std::string& path)>;

  using Hold = FileStoreHold;

  // channel: the Logger's name ("SpanFileStore", "LogStore").
  FileStore(std::string channel, std::uint32_t maxFiles, GiveUpFn giveUp = {}, Hold hold = {});

  // Compresses the file now (unless it already ends with ".gz") and adds the result.
  void Store(const std::string& path);

  // Queues a finished file for compression (a ".gz" is added as it is). It
  // counts against the maximum at once.
  void Enqueue(const std::string& path);
  // The oldest waiting file, now counted as being compressed; nothing when
  // none waits.
  std::optional<std::string> TakeNext();
  // The compression of a file from TakeNext ended with ec (CompressFile's
  // result): the ".gz" is stored and the original deleted, or on failure the
  // original is stored as it is.
  void Finish(const std::string& path, std::error_code ec);

  // Appends the path as the newest stored entry and prunes beyond the maximum.
  void Add(const std::string& path);
  // Deletes the file; a missing file is no error.
  void RemoveFile(const std::string& path);
  // Deletes what the maximum no longer allows (after the held files were taken).
  void Prune();

  // The stored files, oldest first.
  std::deque<std::string> GetFiles() const;
  std::size_t GetWaitingCount() const { return waiting_.size(); }
  // Since construction: files compressed, and files deleted to keep the
  // maximum (compressed or given up).
  std::uint64_t GetCompressedCount() const { return compressed_; }
  std::uint64_t GetPrunedCount() const { return pruned_; }
  std::size_t GetCompressingCount() const { return compressing_.size(); }

 private:
  struct Entry {
    std::uint64_t order = 0;  // hand-over order: older files have smaller values
    std::string path;
  };

  // What the hold says of the oldest file that may go.
  enum class Verdict { kGoes, kKept, kPastBytes, kBelowReserve };
  void Insert(Entry entry);
  Verdict Judge(const std::string& oldest) const;
  // Deletes the oldest file (of `entries`), telling the hold when it was
  // unsent.
  void Drop(std::deque<Entry>& entries, Verdict verdict);

  std::uint64_t compressed_ = 0;
  std::uint64_t pruned_ = 0;
  std::deque<Entry> files_;    // stored, oldest first
  std::deque<Entry> waiting_;  // oldest first
  std::deque<Entry> compressing_;
  std::uint64_t nextOrder_ = 0;
  std::uint32_t maxFiles_;
  GiveUpFn giveUp_;
  Hold hold_;
  Logger logger_;
};
