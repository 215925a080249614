#include "forward/detail/Backlog.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <utility>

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

}  // namespace

Backlog::Backlog(std::string directory, std::uint64_t maxBytes)
    : directory_(std::move(directory)), maxBytes_(maxBytes) {
  std::string error;
  if (const auto saved = LoadPosition(directory_, error)) {
    start_ = *saved;
  } else if (!error.empty()) {
    PYLO_LOG(logger_, kWarning) << "Cannot read the forwarding position: " << error
                                << "; forwarding starts at the oldest capture file.";
  }
  Sorn::MutexLock lock(mutex_);
  acknowledged_ = start_.file;
  // Files an earlier run deleted unsent and did not count before it ended:
  // those never read whole, those it held from the saved position on (what
  // it read of them past the position died with it).
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    const std::string name = entry.path().filename().string();
    const bool held = name.starts_with(kHeld);
    if (!held && !name.starts_with(kUncounted)) continue;
    const Named named = NamedFile(entry.path(), held ? kHeld : kUncounted);
    if (named.present || (held && named.number < start_.file)) {
      std::filesystem::remove(entry.path(), ec);  // still in capture, or acknowledged
      continue;
    }
    uncounted_.push_back({.path = entry.path().string(),
                          .from = held && named.number == start_.file ? start_.offset : 0});
  }
}

FileStore::Hold Backlog::Hold() {
  return {.maxBytes = maxBytes_,
          .unsent = [this](const std::string& path) { return Unsent(path); },
          .lost = [this](const std::string& path) { Lost(path); },
          .torn =
              [this](const std::string& path, std::string_view torn) {
                CountCut(path, "a torn last record, the service stopped while writing it", torn);
              }};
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

void Backlog::Lost(const std::string& path) {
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
  }
  // A second name keeps the file's bytes for the forwarder's thread to
  // count; the store's loop only links it.
  const std::string counted = SecondName(directory_, kUncounted, path);
  if (::link(path.c_str(), counted.c_str()) == 0) {
    Sorn::MutexLock lock(mutex_);
    uncounted_.push_back({.path = counted});
    return;
  }
  // No second name (a file system without links): counted here.
  Count({.path = path});
}

void Backlog::CountLost() {
  std::vector<Uncounted> uncounted;
  {
    Sorn::MutexLock lock(mutex_);
    uncounted.swap(uncounted_);
  }
  for (const Uncounted& file : uncounted) {
    Count(file);
    std::error_code ec;
    std::filesystem::remove(file.path, ec);
  }
}

void Backlog::CountCut(const std::string& path, const std::string& why, std::string_view torn) {
  const std::uint64_t spans = TornSpans(torn);
  counters_->spansLost.fetch_add(spans, std::memory_order_relaxed);
  // Once a file at most: a crash cuts one, a damaged disk a few.
  PYLO_LOG(logger_, kWarning) << "Cannot forward all of capture file `" << path << "`: " << why
                              << "; " << spans
                              << " span(s) counted lost, reading goes on with the next file.";
}

void Backlog::Count(const Uncounted& file) {
  std::uint64_t spans = 0;
  CaptureReader::ForEach(
      file.path,
      [&spans](Scap::Format format, std::string_view record) {
        spans += CountSpans(format, record);
      },
      file.from);
  counters_->spansLost.fetch_add(spans, std::memory_order_relaxed);
  Sorn::MutexLock lock(mutex_);
  lostSinceWarning_ += spans;
  ++lostFilesSinceWarning_;
  const auto now = std::chrono::steady_clock::now();
  if (lastLostWarning_ != std::chrono::steady_clock::time_point{} &&
      now - lastLostWarning_ < std::chrono::minutes(1)) {
    return;
  }
  PYLO_LOG(logger_, kWarning) << "The forwarding backlog is past \"/forward/maxBacklogBytes\" ("
                              << maxBytes_ << " bytes): " << lostFilesSinceWarning_
                              << " capture file(s) deleted unsent, " << lostSinceWarning_
                              << " span(s) lost.";
  lastLostWarning_ = now;
  lostSinceWarning_ = 0;
  lostFilesSinceWarning_ = 0;
}

std::shared_ptr<Backlog> MakeBacklog(const Settings& settings, const std::string& directory) {
  if (!settings.Enabled()) return nullptr;
  return std::make_shared<Backlog>(directory, settings.maxBacklogBytes);
}

}  // namespace Forward
