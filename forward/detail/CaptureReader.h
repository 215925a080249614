#pragma once

// The forwarder's source: the records of the capture files in the order
// they were written, from a position that survives the process. Reads
// finished files (".gz" or not) and the file being written, which it
// follows as the capture writer flushes it (every few seconds); a file is
// over once a later one exists. Forwarder thread only.

#include <zlib.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "collector/capture/ScapFormat.h"

namespace Forward {

// Where reading goes on: capture file number N (spans-N.scap[.gz]) and an
// offset in its uncompressed bytes (0: its start, before the file header).
struct Position {
  std::int64_t file = 0;
  std::uint64_t offset = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The position file's name in the capture directory.
inline constexpr const char* kPositionFile = "forward.position";

// The position saved in the directory; nullopt when there is none, or one
// that cannot be read (error says why; empty when the file is absent).
std::optional<Position> LoadPosition(const std::string& directory, std::string& error);
// Saves the position so that a crash at any moment leaves the old one or
// the new one whole: a temporary written and synced, renamed over the file,
// the directory synced.
std::error_code SavePosition(const std::string& directory, Position position);

// The spans a run of records cut short counts as lost: those what is left
// of its payload can still be counted to hold, at least 1 (a cut record
// cannot say how many it held past the cut).
std::uint64_t TornSpans(std::string_view torn);

class CaptureReader {
 public:
  struct Record {
    Scap::Format format;
    std::string_view payload;  // valid until the next call of Next
    Position end;              // the position after it
  };
  // What the reader met besides records, for the forwarder's log and
  // counters; `torn` holds the bytes read of a record the file cut short.
  struct Events {
    // A file cut short by a crash: its torn last record is left out.
    std::function<void(const std::string& path, std::string_view torn)> torn;
    // A file that cannot be read on (no valid header, a compressed file cut
    // short or damaged): the rest of it is left out.
    std::function<void(const std::string& path, const std::string& why, std::string_view torn)>
        unreadable;
  };
  // Called before a file is opened; false: the file is passed over (the
  // store is deleting it, and counts it).
  using ClaimFn = std::function<bool(std::int64_t number)>;
  // The second name the store gave a claimed file it deleted since it was
  // listed, to be read from instead (empty: none).
  using HeldFn = std::function<std::string(std::int64_t number)>;

  CaptureReader(std::string directory, Events events = {}, ClaimFn claim = {}, HeldFn held = {});
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // Goes on from the position: its file if it is there, else the first
  // later one.
  void Seek(Position position);
  // The next whole record (continued pieces joined into one payload), or
  // nothing while none is whole yet.
  std::optional<Record> Next();
  // Every whole record of one capture file, continued pieces joined, that
  // ends past `from` (an offset in its uncompressed bytes).
  static void ForEach(const std::string& path,
                      const std::function<void(Scap::Format, std::string_view)>& fn,
                      std::uint64_t from = 0);
  // Whether a capture file holds more than its header (its first bytes
  // read, through zlib for a ".gz"): a file with no record holds none to
  // send.
  static bool HoldsRecords(const std::string& path);
  // Where a file this reader read through lately ended, after its last
  // whole record (offsets as positions count them): what a ".gz" cannot
  // tell without being inflated whole, its members' trailers each telling
  // only their own size.
  std::optional<std::uint64_t> EndOf(std::int64_t number) const;
  // The open file has given everything it holds so far: nothing buffered,
  // its end met.
  bool Exhausted() const;

  // After the last record returned (or where Seek put it).
  Position GetPosition() const { return position_; }
  // The file open, or -1.
  std::int64_t OpenFile() const { return file_ ? position_.file : -1; }

 private:
  void Close();
  // Opens the first file numbered position_.file or later; false when none is.
  bool OpenNext();
  // Whether a file numbered above the open one exists (it is then finished).
  bool LaterFileExists() const;
  // Reads more of the open file into buffer_; the bytes added.
  std::size_t Fill();
  // The next record from buffer_, if whole.
  std::optional<Record> Parse();

  std::string directory_;
  Events events_;
  ClaimFn claim_;
  HeldFn held_;
  Position position_;
  gzFile file_ = nullptr;
  std::string path_;
  bool headerRead_ = false;
  bool bad_ = false;        // the open file has no valid header
  std::uint64_t skip_ = 0;  // bytes before the position, still to drop
  std::string buffer_;      // bytes read, not yet taken, from bufferAt_
  std::size_t bufferAt_ = 0;
  std::string joined_;         // a continued payload
  std::deque<Position> ends_;  // of the files read through, the latest last
};

}  // namespace Forward
