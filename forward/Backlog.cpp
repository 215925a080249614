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

constexpr std::string_view kUncounted = "forward-lost-";

// The second name of a capture file deleted unsent: forward-lost-N.scap
// (.gz), which no reader of capture files lists.
std::string UncountedName(const std::string& directory, const std::string& path) {
  return (std::filesystem::path(directory) /
          (std::string(kUncounted) + std::filesystem::path(path).filename().string().substr(6)))
      .string();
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
  // Files an earlier run deleted unsent and did not count before it ended.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, ec)) {
    if (entry.path().filename().string().starts_with(kUncounted)) {
      uncounted_.push_back(entry.path().string());
    }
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
  Sorn::MutexLock lock(mutex_);
  acknowledged_ = position.file;
}

void Backlog::Lost(const std::string& path) {
  const std::int64_t number = FileNumber(path);
  {
    Sorn::MutexLock lock(mutex_);
    // The reader has read the files up to the one it holds into the request
    // on its way (the one it holds stays readable through its descriptor):
    // they are delivered from there, nothing of them is lost.
    if (number <= open_ || number < acknowledged_) return;
    lost_.insert(number);
  }
  // A second name keeps the file's bytes for the forwarder's thread to
  // count; the store's loop only links it.
  const std::string counted = UncountedName(directory_, path);
  if (::link(path.c_str(), counted.c_str()) == 0) {
    Sorn::MutexLock lock(mutex_);
    uncounted_.push_back(counted);
    return;
  }
  // No second name (a file system without links): counted here.
  Count(path);
}

void Backlog::CountLost() {
  std::vector<std::string> uncounted;
  {
    Sorn::MutexLock lock(mutex_);
    uncounted.swap(uncounted_);
  }
  for (const std::string& path : uncounted) {
    Count(path);
    std::error_code ec;
    std::filesystem::remove(path, ec);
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

void Backlog::Count(const std::string& path) {
  std::uint64_t spans = 0;
  CaptureReader::ForEach(path, [&spans](Scap::Format format, std::string_view record) {
    spans += CountSpans(format, record);
  });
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
