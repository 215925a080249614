#include "forward/detail/Backlog.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>

#include "collector/capture/ListDirectory.h"
#include "collector/runtime/RegularFile.h"
#include "forward/Translate.h"
#include "forward/detail/ForwardSettings.h"

namespace Forward {

namespace {

// The number of a capture file from its path (spans-N.scap[.gz]); -1 for
// any other name.
std::int64_t FileNumber(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.ends_with(".gz")) name.resize(name.size() - 3);
  constexpr std::string_view kHead = "spans-";
  constexpr std::string_view kTail = ".scap";
  if (!name.starts_with(kHead) || !name.ends_with(kTail)) return -1;
  std::int64_t number = -1;
  const char* first = name.data() + kHead.size();
  const char* last = name.data() + name.size() - kTail.size();
  const auto [end, error] = std::from_chars(first, last, number);
  return error == std::errc() && end == last ? number : -1;
}

// Second names of a capture file the store deleted unsent, which no reader
// of capture files lists: forward-lost-N.scap(.gz) for one never read
// (counted whole), forward-held-N.scap(.gz) for one the reader held as it
// went (counted only if the process ends before it is acknowledged).
constexpr std::string_view kUncounted = "forward-lost-";
constexpr std::string_view kHeld = "forward-held-";
constexpr std::string_view kCaptureHead = "spans-";

std::string SecondName(const std::string& directory, std::string_view head,
                       const std::string& path) {
  return (std::filesystem::path(directory) /
          (std::string(head) +
           std::filesystem::path(path).filename().string().substr(kCaptureHead.size())))
      .string();
}

// The capture file a second name was given to: its number, and whether the
// file is still there under its own name, compressed or not (the process
// ended between the link and the store's deletion: it is read, or deleted
// and named again, as if the link had not been made).
struct Named {
  std::int64_t number = -1;
  bool present = false;
};
Named NamedFile(const std::filesystem::path& second, std::string_view head) {
  const std::string name = second.filename().string();
  const std::filesystem::path own =
      second.parent_path() / (std::string(kCaptureHead) + name.substr(head.size()));
  std::string plain = own.string();
  if (plain.ends_with(".gz")) plain.resize(plain.size() - 3);
  std::error_code ec;
  return {
      .number = FileNumber(own.string()),
      .present = std::filesystem::exists(plain, ec) || std::filesystem::exists(plain + ".gz", ec)};
}

// Losses of one kind are said at most once a minute (lines of single files
// a few a minute); what a line leaves out is said by a later one.
constexpr auto kLossLineEvery = std::chrono::minutes(1);
constexpr std::uint32_t kFileLinesAMinute = 5;

// The manifest is read at the start up to this: a few thousand files'
// lines (a line a file not sent yet, and some gone by); a larger one is not
// the backlog's.
constexpr std::size_t kMaxManifestBytes = 16 << 20;

}  // namespace

std::optional<DiskSpace> StatDisk(const std::string& directory) {
  struct statvfs disk {};
  if (::statvfs(directory.c_str(), &disk) != 0) return std::nullopt;
  return DiskSpace{.size = static_cast<std::uint64_t>(disk.f_blocks) * disk.f_frsize,
                   .free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize};
}

Backlog::Loss Backlog::LossOf(HoldLimit why) {
  return why == HoldLimit::kReserve ? Loss::kBelowReserve : Loss::kPastBound;
}

Backlog::Backlog(std::string directory, std::uint64_t maxBytes, DiskReserve reserve, DiskFn disk)
    : directory_(std::move(directory)), maxBytes_(maxBytes), disk_(std::move(disk)) {
  std::string error;
  const std::optional<Position> saved = LoadPosition(directory_, error);
  std::error_code ec;
  const std::vector<ListedFile> files = ListDirectory(directory_, "spans", ec, ".scap");
  if (saved) {
    numberFloor_ = saved->file;
    // A position past every file present cannot be read on from (a restored
    // backup, another host's folder, the files removed while it stayed):
    // waiting there sends nothing, ever, while the files rotate away.
    if (files.empty() || saved->file > files.back().number) {
      PYLO_LOG(logger_, kWarning) << "The forwarding position (capture file " << saved->file
                                  << ", offset " << saved->offset
                                  << ") is past the newest capture file present ("
                                  << (files.empty() ? std::string("none")
                                                    : "`" + files.back().path + "`")
                                  << "); forwarding starts at the oldest capture file.";
    } else {
      start_ = *saved;
    }
  } else if (!error.empty()) {
    PYLO_LOG(logger_, kWarning) << "Cannot read the forwarding position: " << error
                                << "; forwarding starts at the oldest capture file.";
  }

  if (const auto space = disk_ ? disk_(directory_) : std::nullopt) {
    reserveBytes_ =
        std::max(std::min(space->size / 100 * reserve.percent, kMaxReserveShare), reserve.floor);
    if (maxBytes_ > 0 && (space->free < reserveBytes_ || space->free - reserveBytes_ < maxBytes_)) {
      PYLO_LOG(logger_, kWarning)
          << "The forwarding backlog's bound \"/forward/maxBacklogBytes\" (" << maxBytes_
          << " bytes) is larger than the capture file system's free space (" << space->free
          << " bytes, of which " << reserveBytes_
          << " are kept free: \"/forward/diskReservePercent\"): the backlog gives up its oldest "
             "files before it fills the disk.";
    }
  }

  {
    Sorn::MutexLock lock(mutex_);
    acknowledged_ = start_.file;
    // A position past every file: the files up to it were sent.
    LoadManifest(saved && start_.file == 0 ? saved->file + 1 : start_.file);
  }
  CountLeftovers(saved.value_or(start_));
}

void Backlog::LoadManifest(std::int64_t from) {
  const std::string path = (std::filesystem::path(directory_) / kManifestFile).string();
  std::error_code ec;
  std::string error;
  if (!std::filesystem::exists(path, ec)) {
    RewriteManifest();
    return;
  }
  const auto text = ReadRegularFile(path, kMaxManifestBytes, error);
  if (!text) {
    PYLO_LOG(logger_, kWarning) << "Cannot read the forwarding manifest: " << error
                                << "; capture files are forwarded without it.";
  }
  for (std::size_t at = 0; text && at < text->size();) {
    const std::size_t end = text->find('\n', at);
    if (end == std::string::npos) break;  // a line cut by a crash
    const char* p = text->data() + at;
    const char* last = text->data() + end;
    at = end + 1;
    ++manifestLines_;
    std::uint64_t fields[5] = {};
    std::size_t count = 0;
    while (p < last && count < 5) {
      const auto [after, failed] = std::from_chars(p, last, fields[count]);
      if (failed != std::errc() || (after != last && *after != ' ')) break;
      ++count;
      p = after == last ? after : after + 1;
    }
    if (p != last || (count != 2 && count != 5)) continue;
    const auto number = static_cast<std::int64_t>(fields[0]);
    if (number < from) continue;
    Facts& facts = manifest_[number];
    facts = {.records = fields[1]};
    if (count == 5) {
      facts.spans = fields[2];
      facts.identity = Scap::FileIdentity{fields[3], static_cast<std::uint32_t>(fields[4])};
    }
  }
  // Of the files not sent yet only, from the start on.
  RewriteManifest();
}

void Backlog::CountLeftovers(Position acknowledged) {
  // Files an earlier run deleted unsent and did not count before it ended:
  // those never read whole, those it held from the saved position on (what
  // it read of them past the position died with it). Counted now: their
  // blocks are free before the capture writer's first file.
  std::vector<Uncounted> leftover;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    const std::string name = entry.path().filename().string();
    const bool held = name.starts_with(kHeld);
    if (!held && !name.starts_with(kUncounted)) continue;
    const Named named = NamedFile(entry.path(), held ? kHeld : kUncounted);
    if (named.present || (held && named.number < acknowledged.file)) {
      std::filesystem::remove(entry.path(), ec);  // still in capture, or acknowledged
      continue;
    }
    leftover.push_back({.path = entry.path().string(),
                        .from = held && named.number == acknowledged.file ? acknowledged.offset : 0,
                        .loss = held ? Loss::kEnded : Loss::kPastBound,
                        .number = named.number});
  }
  // One line for them all: said file by file, a line a minute, an earlier
  // run's losses were said in part.
  for (const Uncounted& file : leftover) {
    Count(file, false);
    std::filesystem::remove(file.path, ec);
  }
  Sorn::MutexLock lock(mutex_);
  Say(true);
}

FileStore::Hold Backlog::Hold() {
  return {.maxBytes = maxBytes_,
          .reserveBytes = reserveBytes_,
          .freeBytes = [this]() -> std::optional<std::uint64_t> {
            const auto space = disk_ ? disk_(directory_) : std::nullopt;
            return space ? std::optional(space->free) : std::nullopt;
          },
          .numberFloor = numberFloor_,
          .unsent = [this](const std::string& path) { return Unsent(path); },
          .lost = [this](const std::string& path, HoldLimit why) { Lost(path, why); },
          .torn =
              [this](const std::string& path, std::string_view torn) {
                CountCut(path, "a torn last record, the service stopped while writing it", torn);
              },
          .countSpans = &CountSpans,
          .finished = [this](const std::string& path,
                             std::uint64_t records) { Finished(path, records); },
          .counted = [this](const Scap::FileFacts& facts) { Counted(facts); }};
}

CaptureReader::Hooks Backlog::ReaderHooks() {
  return {.claim = [this](std::int64_t number) { return Claim(number); },
          .held = [this](std::int64_t number) { return HeldName(number); },
          .identity = [this](std::int64_t number) { return Identity(number); },
          .replaced = [this](const CaptureReader::Replaced& replaced) { Replaced(replaced); },
          .missing = [this](std::int64_t from, std::int64_t to,
                            std::uint64_t spans) { Missing(from, to, spans); },
          .ended = [this](const CaptureReader::Ended& ended) { Ended(ended); }};
}

bool Backlog::Unsent(const std::string& path) {
  const std::int64_t number = FileNumber(path);
  Sorn::MutexLock lock(mutex_);
  return number >= acknowledged_;
}

bool Backlog::Claim(std::int64_t number) {
  Sorn::MutexLock lock(mutex_);
  if (lost_.contains(number)) return false;
  open_ = number;
  // Numbers below the open file are never asked for again.
  lost_.erase(lost_.begin(), lost_.lower_bound(number));
  return true;
}

void Backlog::Acknowledge(Position position) {
  std::vector<std::string> delivered;
  {
    Sorn::MutexLock lock(mutex_);
    acknowledged_ = position.file;
    const auto end = held_.lower_bound(position.file);
    for (auto it = held_.begin(); it != end; ++it) delivered.push_back(std::move(it->second));
    held_.erase(held_.begin(), end);
    manifest_.erase(manifest_.begin(), manifest_.lower_bound(position.file));
  }
  for (const std::string& path : delivered) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

bool Backlog::Holding() const {
  Sorn::MutexLock lock(mutex_);
  return !held_.empty();
}

std::string Backlog::HeldName(std::int64_t number) const {
  Sorn::MutexLock lock(mutex_);
  const auto it = held_.find(number);
  return it == held_.end() ? std::string() : it->second;
}

void Backlog::Lost(const std::string& path, HoldLimit why) {
  const std::int64_t number = FileNumber(path);
  {
    Sorn::MutexLock lock(mutex_);
    if (number < acknowledged_) return;
    if (number <= open_) {
      // The reader has read the files up to the one it holds into the
      // request on its way (the one it holds stays readable through its
      // descriptor): they are delivered from there. Only the process's end
      // before they are acknowledged loses their rest, and the position
      // saved then cannot find it again: a second name keeps it to count.
      const std::string held = SecondName(directory_, kHeld, path);
      if (::link(path.c_str(), held.c_str()) == 0) held_[number] = held;
      return;
    }
    lost_.insert(number);
    // Counted as the store counted it: nothing to read, and its blocks go
    // with its name.
    if (const auto it = manifest_.find(number); it != manifest_.end() && it->second.spans) {
      LoseDeleted(LossOf(why), *it->second.spans);
      Forget(number);
      return;
    }
    // Below the reserve the blocks must be free at once, whatever the
    // reading costs the store's loop: a second name would keep them while
    // the capture writer goes on filling the disk.
    if (counting_ && !stopped_ && why == HoldLimit::kBytes) {
      // A second name keeps the file's bytes for the forwarder's thread to
      // count; the store's loop only links it.
      const std::string counted = SecondName(directory_, kUncounted, path);
      if (::link(path.c_str(), counted.c_str()) == 0) {
        uncounted_.push_back({.path = counted, .number = number});
        return;
      }
    }
  }
  // Before the forwarder's thread runs or after it stopped, below the
  // reserve, or no second name (a file system without links): counted here.
  Count({.path = path, .loss = LossOf(why), .number = number});
}

void Backlog::Finished(const std::string& path, std::uint64_t records) {
  const std::int64_t number = FileNumber(path);
  if (number < 0) return;
  Sorn::MutexLock lock(mutex_);
  manifest_[number] = {.records = records};
  AppendManifest(std::to_string(number) + " " + std::to_string(records));
}

void Backlog::Counted(const Scap::FileFacts& facts) {
  const std::int64_t number = FileNumber(facts.path);
  if (number < 0) return;
  Sorn::MutexLock lock(mutex_);
  if (number < acknowledged_) return;  // sent already: nothing to tell
  manifest_[number] = {.records = facts.records, .spans = facts.spans, .identity = facts.identity};
  AppendManifest(std::to_string(number) + " " + std::to_string(facts.records) + " " +
                 std::to_string(facts.spans) + " " + std::to_string(facts.identity.size) + " " +
                 std::to_string(facts.identity.crc));
}

std::uint64_t Backlog::Unsent(const Facts& facts, std::uint64_t acknowledged) {
  if (!facts.spans) return facts.records;
  // An earlier version's position does not say: the file counts whole.
  if (acknowledged == Position::kSpansUnknown) return *facts.spans;
  return *facts.spans - std::min(*facts.spans, acknowledged);
}

std::optional<Scap::FileIdentity> Backlog::Identity(std::int64_t number) const {
  Sorn::MutexLock lock(mutex_);
  const auto it = manifest_.find(number);
  return it == manifest_.end() ? std::nullopt : it->second.identity;
}

void Backlog::Replaced(const CaptureReader::Replaced& replaced) {
  Sorn::MutexLock lock(mutex_);
  const auto it = manifest_.find(replaced.number);
  if (it == manifest_.end()) return;
  // Its records are not this file's, and would be sent twice.
  LoseFile(replaced.path,
           replaced.cut ? "it is cut within its first bytes, which cannot be checked against "
                          "the file the store wrote, and is passed over"
                        : "it is not the file the store wrote (its first bytes differ), and is "
                          "passed over",
           Unsent(it->second, replaced.spans));
  manifest_.erase(it);
}

void Backlog::Missing(std::int64_t from, std::int64_t to, std::uint64_t spans) {
  Sorn::MutexLock lock(mutex_);
  for (auto it = manifest_.lower_bound(from); it != manifest_.end() && it->first < to;) {
    // Taken by the store (counted there), or read from its second name.
    if (lost_.contains(it->first) || held_.contains(it->first)) {
      ++it;
      continue;
    }
    const std::uint64_t unsent = Unsent(it->second, it->first == from ? spans : 0);
    if (unsent > 0) {
      LoseFile(CapturePath(it->first),
               it->second.spans ? "it is gone, deleted before it was forwarded"
                                : "it is gone, deleted before it was forwarded or its spans "
                                  "counted (a span a record)",
               unsent);
    }
    const std::int64_t number = it->first;
    ++it;
    Forget(number);
  }
}

void Backlog::Ended(const CaptureReader::Ended& ended) {
  Sorn::MutexLock lock(mutex_);
  const auto it = manifest_.find(ended.number);
  if (it != manifest_.end() && it->second.spans) {
    // What the store counted in it, less what was read of it: exact
    // wherever the file was cut, and a file cut after a whole record too.
    const std::uint64_t unsent = Unsent(it->second, ended.spans);
    if (unsent > 0) {
      LoseFile(ended.path,
               ended.why.empty() ? "it ends before the last of the records the store counted in it"
                                 : ended.why,
               unsent);
    }
    return;
  }
  if (!ended.why.empty()) LoseFile(ended.path, ended.why, TornSpans(ended.torn));
}

void Backlog::CountLost() {
  std::vector<Uncounted> uncounted;
  {
    Sorn::MutexLock lock(mutex_);
    counting_ = true;
    uncounted.swap(uncounted_);
  }
  for (const Uncounted& file : uncounted) {
    Count(file);
    std::error_code ec;
    std::filesystem::remove(file.path, ec);
  }
  Sorn::MutexLock lock(mutex_);
  Say(false);
  // Most lines of files gone by: the manifest keeps to the files not sent.
  if (manifestLines_ > 2 * manifest_.size() + 64) RewriteManifest();
}

void Backlog::SayLosses() {
  Sorn::MutexLock lock(mutex_);
  stopped_ = true;
  Say(true);
}

void Backlog::CountCut(const std::string& path, const std::string& why, std::string_view torn) {
  Sorn::MutexLock lock(mutex_);
  LoseFile(path, why, TornSpans(torn));
}

void Backlog::Count(const Uncounted& file, bool say) {
  std::uint64_t spans = 0;
  CaptureReader::ForEach(
      file.path,
      [&spans](Scap::Format format, std::string_view record) {
        spans += CountSpans(format, record);
      },
      file.from);
  Sorn::MutexLock lock(mutex_);
  LoseDeleted(file.loss, spans, say);
  Forget(file.number);
}

void Backlog::LoseDeleted(Loss loss, std::uint64_t spans, bool say) {
  counters_->spansLost.fetch_add(spans, std::memory_order_relaxed);
  Unsaid& unsaid = loss == Loss::kBelowReserve ? belowReserve_
                   : loss == Loss::kEnded      ? ended_
                                               : pastBound_;
  ++unsaid.files;
  unsaid.spans += spans;
  if (say) Say(stopped_);
}

void Backlog::LoseFile(const std::string& path, const std::string& why, std::uint64_t spans) {
  counters_->spansLost.fetch_add(spans, std::memory_order_relaxed);
  const auto now = std::chrono::steady_clock::now();
  if (fileLines_.said == std::chrono::steady_clock::time_point{} ||
      now - fileLines_.said >= kLossLineEvery) {
    Say(false);  // what the minute before left out, first
    if (fileLines_.said == std::chrono::steady_clock::time_point{} ||
        now - fileLines_.said >= kLossLineEvery) {
      fileLines_.said = now;
      fileLines_.saidInMinute = 0;
    }
  }
  if (fileLines_.saidInMinute < kFileLinesAMinute) {
    ++fileLines_.saidInMinute;
    PYLO_LOG(logger_, kWarning) << "Cannot forward all of capture file `" << path << "`: " << why
                                << "; " << spans
                                << " span(s) counted lost, reading goes on with the next file.";
    return;
  }
  ++fileLines_.files;
  fileLines_.spans += spans;
  if (stopped_) Say(true);
}

void Backlog::Say(bool force) {
  const auto now = std::chrono::steady_clock::now();
  const auto due = [force, now](const Unsaid& unsaid) {
    return unsaid.files > 0 && (force || unsaid.said == std::chrono::steady_clock::time_point{} ||
                                now - unsaid.said >= kLossLineEvery);
  };
  if (due(pastBound_)) {
    PYLO_LOG(logger_, kWarning) << "The forwarding backlog is past \"/forward/maxBacklogBytes\" ("
                                << maxBytes_ << " bytes): " << pastBound_.files
                                << " capture file(s) deleted unsent, " << pastBound_.spans
                                << " span(s) lost.";
    pastBound_ = {.said = now};
  }
  if (due(belowReserve_)) {
    PYLO_LOG(logger_, kWarning) << "The capture file system has less free space than the "
                                   "forwarding backlog leaves it ("
                                << reserveBytes_ << " bytes, \"/forward/diskReservePercent\"): "
                                << belowReserve_.files << " capture file(s) deleted unsent, "
                                << belowReserve_.spans << " span(s) lost.";
    belowReserve_ = {.said = now};
  }
  if (due(ended_)) {
    PYLO_LOG(logger_, kWarning) << "Capture files deleted while the forwarder read them were not "
                                   "all acknowledged when the service ended: "
                                << ended_.files << " capture file(s), " << ended_.spans
                                << " span(s) lost.";
    ended_ = {.said = now};
  }
  if (due(fileLines_)) {
    PYLO_LOG(logger_, kWarning) << "Cannot forward all of " << fileLines_.files
                                << " more capture file(s), their lines left out: "
                                << fileLines_.spans << " span(s) counted lost.";
    fileLines_ = {.said = now, .saidInMinute = 1};
  }
}

void Backlog::AppendManifest(const std::string& line) {
  const std::string path = (std::filesystem::path(directory_) / kManifestFile).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  // Not synced: a line a machine's crash takes leaves its file read as it
  // is found (the docs say what that costs).
  if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    ++manifestLines_;
  }
  ::close(fd);
}

void Backlog::Forget(std::int64_t number) {
  if (number < 0) return;
  manifest_.erase(number);
  AppendManifest(std::to_string(number) + " 0");
}

void Backlog::RewriteManifest() {
  const std::string path = (std::filesystem::path(directory_) / kManifestFile).string();
  const std::string temporary = path + ".new";
  std::string text;
  for (const auto& [number, facts] : manifest_) {
    text += std::to_string(number) + " " + std::to_string(facts.records);
    if (facts.spans) {
      const Scap::FileIdentity identity = facts.identity.value_or(Scap::FileIdentity{});
      text += " " + std::to_string(*facts.spans) + " " + std::to_string(identity.size) + " " +
              std::to_string(identity.crc);
    }
    text += "\n";
  }
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  // On a full disk the old manifest stays: longer, as true.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return;
  }
  manifestLines_ = manifest_.size();
}

std::string Backlog::CapturePath(std::int64_t number) const {
  return (std::filesystem::path(directory_) / ("spans-" + std::to_string(number) + ".scap"))
      .string();
}

std::shared_ptr<Backlog> MakeBacklog(const Settings& settings, const CaptureSettings& capture) {
  if (!settings.Enabled()) return nullptr;
  // Room for the capture writer's next file and a compression's output,
  // whatever the share: it writes that much between two looks at the disk.
  const std::uint64_t floor = std::min(capture.maxFileSize, kMaxReserveShare / 2) * 2;
  return std::make_shared<Backlog>(
      capture.directory, settings.maxBacklogBytes,
      DiskReserve{.percent = settings.diskReservePercent, .floor = floor});
}

}  // namespace Forward
