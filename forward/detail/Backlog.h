#pragma once

// What the forwarder and the capture store share: which capture files are
// not forwarded yet (the store keeps them past its count, up to the
// backlog's bytes and while the file system keeps its reserve free), what
// each finished file held (its manifest), and the counters, which the
// store's deletions of unsent files add to. Made before the store, from the
// saved position, so that the start's own pruning of an earlier run's files
// already holds them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/capture/CaptureSettings.h"
#include "collector/capture/FileStore.h"
#include "collector/runtime/Logger.h"
#include "forward/detail/CaptureReader.h"
#include "forward/detail/ForwardCounters.h"
#include "sorn/core/common/Mutex.h"

namespace Forward {

struct Settings;

// The manifest's name in the capture directory: a line a finished capture
// file, "N RECORDS" once handed over, then "N RECORDS SPANS SIZE CRC" once
// counted (its identity, Scap::FileIdentity); a later line of a number
// replaces an earlier one.
inline constexpr const char* kManifestFile = "forward.manifest";

// The capture file system's size and free space (for the service's user).
struct DiskSpace {
  std::uint64_t size = 0;
  std::uint64_t free = 0;
};
using DiskFn = std::function<std::optional<DiskSpace>(const std::string& directory)>;
// statvfs(3) of the directory's file system.
std::optional<DiskSpace> StatDisk(const std::string& directory);

// What of the capture file system the backlog leaves free: the larger of a
// share of its size (at most kMaxReserveShare) and a floor.
struct DiskReserve {
  std::uint64_t percent = 0;
  std::uint64_t floor = 0;
};
inline constexpr std::uint64_t kMaxReserveShare = std::uint64_t{4} << 30;

class Backlog final : public CaptureHolder {
 public:
  // Main thread. Loads the position (none, one that cannot be read, or one
  // past the newest capture file present: the oldest file present, the
  // latter two logged) and the manifest, counts what an earlier run left
  // uncounted, and measures the disk (warning when the bound does not fit).
  Backlog(std::string directory, std::uint64_t maxBytes, DiskReserve reserve = {},
          DiskFn disk = StatDisk);

  // The store's hold on unsent files; its callables run on the store's loop
  // (countSpans on its compression threads).
  FileStore::Hold Hold() override;
  // The reader's questions and news, answered and counted here; the
  // forwarder's reading thread.
  CaptureReader::Hooks ReaderHooks();

  // Reading thread: the reader may open file `number` unless the store
  // has taken it (and counted it lost); from now on the store leaves it be.
  bool Claim(std::int64_t number);
  // Sending thread: everything before the position is acknowledged; the
  // second names of deleted files wholly before it go.
  void Acknowledge(Position position);
  // Reading thread, about once a second: counts the spans of the files
  // the store deleted unsent whose count was not known, says the losses a
  // line left out once their minute is over, and keeps the manifest to the
  // files not sent.
  void CountLost();
  // Reading thread, at the stop: says every loss not said yet, whatever
  // the minute, so that the lines add up to the counter.
  void SayLosses();
  // Sending thread: whether a file the store deleted under the reader is
  // not wholly acknowledged yet. Its spans are counted lost from the saved
  // position if the process ends now, so the position is saved at once.
  bool Holding() const;
  // Reading thread: the second name of file `number` if the store deleted
  // it after the reader claimed it (empty: none).
  std::string HeldName(std::int64_t number) const;
  // Any thread: the rest of a capture file cannot be read (`why`), `torn`
  // the bytes read of the record it cut: what it held past there is counted
  // lost, and said.
  void CountCut(const std::string& path, const std::string& why, std::string_view torn);

  Position Start() const { return start_; }
  const std::string& Directory() const { return directory_; }
  const std::shared_ptr<Counters>& GetCounters() const { return counters_; }
  std::uint64_t ReserveBytes() const { return reserveBytes_; }

 private:
  // Why a file deleted unsent is lost: past the bound, below the reserve,
  // or deleted while the reader held it and not acknowledged when the
  // process ended (counted at the next start).
  enum class Loss { kPastBound, kBelowReserve, kEnded };
  // A second name to count: the spans of its records that end past `from`
  // (an offset in its uncompressed bytes).
  struct Uncounted {
    std::string path;
    std::uint64_t from = 0;
    Loss loss = Loss::kPastBound;
    std::int64_t number = -1;  // the capture file's
  };
  // What the manifest holds of a finished capture file.
  struct Facts {
    std::uint64_t records = 0;
    std::optional<std::uint64_t> spans{};  // once counted
    std::optional<Scap::FileIdentity> identity{};
  };
  // Losses said at most once a minute: what a line leaves out is summed
  // and said by a later one, so that the lines add up to the counter.
  struct Unsaid {
    std::uint64_t files = 0;
    std::uint64_t spans = 0;
    std::chrono::steady_clock::time_point said{};
    std::uint32_t saidInMinute = 0;
  };

  // Start: the manifest's lines of files numbered `from` on (the others
  // were sent), the file rewritten to them.
  void LoadManifest(std::int64_t from) REQUIRES(mutex_);
  // Start: counts the second names an earlier run left, in one line.
  void CountLeftovers(Position acknowledged);
  bool Unsent(const std::string& path);
  void Lost(const std::string& path, HoldLimit why);
  void Finished(const std::string& path, std::uint64_t records);
  void Counted(const Scap::FileFacts& facts);
  std::optional<Scap::FileIdentity> Identity(std::int64_t number) const;
  void Replaced(const CaptureReader::Replaced& replaced);
  void Missing(std::int64_t from, std::int64_t to, std::uint64_t spans);
  void Ended(const CaptureReader::Ended& ended);
  // The spans a file of these facts held past `acknowledged` of them: its
  // count less those, or (not counted yet) a span a record, at least.
  static std::uint64_t Unsent(const Facts& facts, std::uint64_t acknowledged);
  // Counts a file deleted unsent (past the bound or the reserve); `say`:
  // the line now, if its minute allows.
  void Count(const Uncounted& file, bool say = true);
  static Loss LossOf(HoldLimit why);
  void LoseDeleted(Loss loss, std::uint64_t spans, bool say = true) REQUIRES(mutex_);
  void LoseFile(const std::string& path, const std::string& why, std::uint64_t spans)
      REQUIRES(mutex_);
  void Say(bool force) REQUIRES(mutex_);
  void AppendManifest(const std::string& line) REQUIRES(mutex_);
  // A file gone, its unsent spans counted lost: its line says it holds
  // nothing more to count, so that a later start, finding it gone behind
  // a position saved before it, does not count it again.
  void Forget(std::int64_t number) REQUIRES(mutex_);
  void RewriteManifest() REQUIRES(mutex_);
  std::string CapturePath(std::int64_t number) const;

  const std::string directory_;
  const std::uint64_t maxBytes_;
  Position start_;
  std::int64_t numberFloor_ = 0;
  std::uint64_t reserveBytes_ = 0;
  DiskFn disk_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  Logger logger_{"Forward"};
  // The store's loop and the forwarder's thread.
  mutable Sorn::Mutex mutex_;
  std::int64_t acknowledged_ GUARDED_BY(mutex_) = 0;  // files before it are sent
  std::int64_t open_ GUARDED_BY(mutex_) = -1;         // the newest file the reader opened
  std::set<std::int64_t> lost_ GUARDED_BY(mutex_);    // taken by the store, not to be read
  // Whether the forwarder's thread counts second names; before it runs (the
  // start's pruning) a file the manifest cannot count is read at once, so
  // that its blocks are free before the capture writer's first file.
  bool counting_ GUARDED_BY(mutex_) = false;
  // Whether the reading thread said its last losses (it stopped): the
  // store, stopping after it, may still delete a file unsent, which is
  // then counted and said at once, or no line would ever tell it.
  bool stopped_ GUARDED_BY(mutex_) = false;
  // Second names of files the store deleted unsent, kept until their spans
  // are counted: reading a whole file on the store's loop held the capture
  // writer's hand-over (and took the intake's priority) for it.
  std::vector<Uncounted> uncounted_ GUARDED_BY(mutex_);
  // Second names of files the store deleted while the reader held them (or
  // had them in the request on its way), by number, until acknowledged:
  // after a crash the next start counts what of them was not.
  std::map<std::int64_t, std::string> held_ GUARDED_BY(mutex_);
  // The manifest: of the files not acknowledged yet, and the lines its file
  // holds (rewritten when most are of files gone by).
  std::map<std::int64_t, Facts> manifest_ GUARDED_BY(mutex_);
  std::uint64_t manifestLines_ GUARDED_BY(mutex_) = 0;
  Unsaid pastBound_ GUARDED_BY(mutex_);
  Unsaid belowReserve_ GUARDED_BY(mutex_);
  Unsaid ended_ GUARDED_BY(mutex_);
  Unsaid fileLines_ GUARDED_BY(mutex_);
};

// Null when forwarding is off.
std::shared_ptr<Backlog> MakeBacklog(const Settings& settings, const CaptureSettings& capture);

}  // namespace Forward
