#pragma once

// The forwarder's source: the records of the capture files in the order
// they were written, from a position that survives the process. Reads
// finished files (".gz" or not) and the file being written, which it
// follows as the capture writer flushes it (every few seconds); a file is
// over once a later one exists. What it cannot read (a file gone, cut,
// replaced) it tells its owner, who counts it. One thread (the
// forwarder's reading thread).

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "collector/capture/CaptureTally.h"
#include "collector/capture/ScapFormat.h"
#include "collector/runtime/Logger.h"

namespace Forward {

// Where reading goes on: capture file number N (spans-N.scap[.gz]) and an
// offset in its uncompressed bytes (0: its start, before the file header).
struct Position {
  std::int64_t file = 0;
  std::uint64_t offset = 0;
  // The spans of the file's records before the offset (those the decoder
  // refuses included): what a file that is gone or cut held past the
  // position is the store's count of it less these.
  std::uint64_t spans = 0;
  // In a position an earlier version saved (two fields).
  static constexpr std::uint64_t kSpansUnknown = std::numeric_limits<std::uint64_t>::max();
  friend bool operator==(const Position&, const Position&) = default;
};

// The position file's name in the capture directory.
inline constexpr const char* kPositionFile = "forward.position";

// The position saved in the directory; nullopt when there is none, or one
// that cannot be read (error says why; empty when the file is absent).
// "N OFFSET SPANS", or "N OFFSET" as an earlier version saved it.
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
    // The position after it. Its `spans` are those of the file's records
    // before the first one this reader gave of it (acknowledged before the
    // start, or 0): the reader counts no span itself (that is the
    // translation's work, which its caller does, maybe later and on other
    // threads); the caller adds those of the file's records it counted.
    Position end;
  };
  // A file opened that is not the one the store wrote, passed over unread.
  struct Replaced {
    std::int64_t number;
    const std::string& path;
    std::uint64_t spans;  // of its records before the position (acknowledged)
    // Its first bytes are not all there: it may be the file cut short, or
    // a shorter one put in its place; either way nothing of it is sent.
    bool cut = false;
  };
  // A file read as far as it goes, and left for the next.
  struct Ended {
    std::int64_t number;
    const std::string& path;
    // Empty: its bytes end after a whole record. Else why the rest of it
    // cannot be read (no valid header, a compressed file cut short or
    // damaged, a torn last record), `torn` the bytes read of the record the
    // end cut.
    std::string why;
    std::string_view torn;
    // Of its records before the first one this reader gave of it, as in
    // Record::end (the caller adds those it counted); kSpansUnknown as the
    // position had it.
    std::uint64_t spans;
  };
  // What the reader asks and tells its owner (the backlog); each may be
  // left null.
  struct Hooks {
    // Before a file is opened; false: the file is passed over (the store
    // is deleting it, and counts it).
    std::function<bool(std::int64_t number)> claim{};
    // The second name the store gave a claimed file it deleted since it
    // was listed, to be read from instead (empty: none).
    std::function<std::string(std::int64_t number)> held{};
    // The identity the store recorded of file `number`, checked against
    // its first bytes (inflated) before any record of it is taken; a file
    // that differs, or lacks some of them, is told and passed over (its
    // spans are the owner's to count).
    std::function<std::optional<Scap::FileIdentity>(std::int64_t number)> identity{};
    std::function<void(const Replaced&)> replaced{};
    // Numbers [from, to) are passed over: no file is there, a later one is.
    // `spans`: those of file `from` acknowledged (the position's).
    std::function<void(std::int64_t from, std::int64_t to, std::uint64_t spans)> missing{};
    std::function<void(const Ended&)> ended{};
  };

  explicit CaptureReader(std::string directory);
  CaptureReader(std::string directory, Hooks hooks);
  ~CaptureReader();
  CaptureReader(const CaptureReader&) = delete;
  CaptureReader& operator=(const CaptureReader&) = delete;

  // Goes on from the position: its file if it is there, else the first
  // later one. Position {0, 0}: the oldest file present.
  void Seek(Position position);
  // The next whole record (continued pieces joined into one payload), or
  // nothing while none is whole yet. A position inside a record (not where
  // one ends) goes back to that record's start, said once: it is sent
  // again rather than cut.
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
  // The next record from buffer_, if whole; records before the position
  // Seek gave are passed over (and their spans counted) on the way.
  std::optional<Record> Parse();
  // The open file ends here: tells why, and moves to the next number.
  void End();

  std::string directory_;
  Hooks hooks_;
  Position position_;
  // The open file, read as it is or inflated.
  class Source;
  std::unique_ptr<Source> file_;
  std::string path_;
  bool headerRead_ = false;
  bool bad_ = false;      // the open file has no valid header
  std::uint64_t at_ = 0;  // the open file's uncompressed bytes taken from buffer_
  // Until at_ reaches the position Seek gave in the open file: the records
  // before it are passed over, their spans counted.
  bool skipping_ = false;
  std::uint64_t skipTo_ = 0;
  std::uint64_t skippedSpans_ = 0;
  std::string buffer_;  // bytes read, not yet taken, from bufferAt_
  std::size_t bufferAt_ = 0;
  std::string joined_;         // a continued payload
  std::deque<Position> ends_;  // of the files read through, the latest last
  Logger logger_{"Forward"};
};

}  // namespace Forward
