#pragma once

// What the forwarder and the capture store share: which capture files are
// not forwarded yet (the store keeps them past its count, up to the
// backlog's bytes), and the counters, which the store's deletions of unsent
// files add to. Made before the store, from the saved position, so that the
// start's own pruning of an earlier run's files already holds them.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collector/capture/FileStore.h"
#include "collector/runtime/Logger.h"
#include "forward/detail/CaptureReader.h"
#include "forward/detail/ForwardCounters.h"
#include "sorn/core/common/Mutex.h"

namespace Forward {

struct Settings;

class Backlog final : public CaptureHolder {
 public:
  // Main thread. Loads the position (none, or one that cannot be read: the
  // oldest file present, logged).
  Backlog(std::string directory, std::uint64_t maxBytes);

  // The store's hold on unsent files; its callables run on the store's loop.
  FileStore::Hold Hold() override;

  // Forwarder thread: the reader may open file `number` unless the store
  // has taken it (and counted it lost); from now on the store leaves it be.
  bool Claim(std::int64_t number);
  // Forwarder thread: everything before the position is acknowledged; the
  // second names of deleted files wholly before it go.
  void Acknowledge(Position position);
  // Forwarder thread: counts the spans of the files the store deleted
  // unsent (and of those an earlier run left uncounted), then lets them go.
  void CountLost();
  // Forwarder thread: whether a file the store deleted under the reader is
  // not wholly acknowledged yet. Its spans are counted lost from the saved
  // position if the process ends now, so the position is saved at once.
  bool Holding() const;
  // Forwarder thread: the second name of file `number` if the store deleted
  // it after the reader claimed it (empty: none).
  std::string HeldName(std::int64_t number) const;
  // Any thread: the rest of a capture file cannot be read (`why`), `torn`
  // the bytes read of the record it cut: its spans are counted lost, and
  // said.
  void CountCut(const std::string& path, const std::string& why, std::string_view torn);

  Position Start() const { return start_; }
  const std::string& Directory() const { return directory_; }
  const std::shared_ptr<Counters>& GetCounters() const { return counters_; }

 private:
  // A second name to count: the spans of its records that end past `from`
  // (an offset in its uncompressed bytes).
  struct Uncounted {
    std::string path;
    std::uint64_t from = 0;
  };

  bool Unsent(const std::string& path);
  void Lost(const std::string& path);
  // Adds the spans of a file deleted unsent to the lost ones, and warns (at
  // most once a minute).
  void Count(const Uncounted& file);

  const std::string directory_;
  const std::uint64_t maxBytes_;
  Position start_;
  std::shared_ptr<Counters> counters_ = std::make_shared<Counters>();
  Logger logger_{"Forward"};
  // The store's loop and the forwarder's thread.
  mutable Sorn::Mutex mutex_;
  std::int64_t acknowledged_ GUARDED_BY(mutex_) = 0;  // files before it are sent
  std::int64_t open_ GUARDED_BY(mutex_) = -1;         // the newest file the reader opened
  std::set<std::int64_t> lost_ GUARDED_BY(mutex_);    // taken by the store, not to be read
  // Second names of files the store deleted unsent, kept until their spans
  // are counted: reading a whole file on the store's loop held the capture
  // writer's hand-over (and took the intake's priority) for it.
  std::vector<Uncounted> uncounted_ GUARDED_BY(mutex_);
  // Second names of files the store deleted while the reader held them (or
  // had them in the request on its way), by number, until acknowledged:
  // after a crash the next start counts what of them was not.
  std::map<std::int64_t, std::string> held_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point lastLostWarning_ GUARDED_BY(mutex_){};
  std::uint64_t lostSinceWarning_ GUARDED_BY(mutex_) = 0;
  std::uint64_t lostFilesSinceWarning_ GUARDED_BY(mutex_) = 0;
};

// Null when forwarding is off.
std::shared_ptr<Backlog> MakeBacklog(const Settings& settings, const std::string& directory);

}  // namespace Forward
