/*
 * Moves finished files through three queues: Enqueue puts a file in the waiting one, TakeNext
 * moves the oldest to the compressing one, and Finish moves it on to the stored one. All three
 * count together against one maximum, which Prune applies after each addition, taking stored files
 * first, then waiting ones, until the hold keeps the oldest. An entry's order number, given at
 * hand-over, stays with it through the queues. A path from TakeNext has to come back through
 * Finish, or its entry goes on counting against the maximum.
 */
#include "collector/capture/FileStore.h"

#include <algorithm>
#include <filesystem>

#include "collector/capture/CompressFile.h"

FileStore::FileStore(std::string channel, std::uint32_t maxFiles, GiveUpFn giveUp, Hold hold)
    : maxFiles_(maxFiles),
      giveUp_(std::move(giveUp)),
      hold_(std::move(hold)),
      logger_(std::move(channel)) {}

void FileStore::Store(const std::string& path) {
  Enqueue(path);
  if (path.ends_with(".gz")) {
    return;
  }
  // The file taken is the oldest waiting one, which is path only when none waited before it. With
  // a maximum of 0 and no hold, Enqueue has already pruned path and nothing is left to take.
  if (auto next = TakeNext()) {
    std::string compressed;
    const auto ec = CompressFile(*next, compressed);
    Finish(*next, ec);
  }
}

void FileStore::Enqueue(const std::string& path) {
  if (path.ends_with(".gz")) {
    // A ".gz" handed over twice in a row is counted once; only the newest stored entry is
    // compared.
    if (files_.empty() || files_.back().path != path) {
      Add(path);
    }
    return;
  }
  waiting_.push_back({nextOrder_++, path});
  Prune();
}

std::optional<std::string> FileStore::TakeNext() {
  if (waiting_.empty()) {
    return std::nullopt;
  }
  compressing_.push_back(std::move(waiting_.front()));
  waiting_.pop_front();
  return compressing_.back().path;
}

void FileStore::Finish(const std::string& path, std::error_code ec) {
  const auto it = std::find_if(compressing_.begin(), compressing_.end(),
                               [&path](const Entry& entry) { return entry.path == path; });
  if (it == compressing_.end()) {
    return;
  }
  // Taken out of the compressing queue before Insert, whose Prune would otherwise count the file
  // twice and might delete one too many.
  Entry entry = std::move(*it);
  compressing_.erase(it);
  if (ec) {
    PYLO_LOG(logger_, kError) << "Cannot compress file: `" << path << "`: " << ec.message() << ".";
    // The original stays and counts against the bound.
    Insert(std::move(entry));
    return;
  }
  ++compressed_;
  entry.path = path + ".gz";
  Insert(std::move(entry));
  RemoveFile(path);
}

void FileStore::Add(const std::string& path) {
  files_.push_back({nextOrder_++, path});
  Prune();
}

void FileStore::Insert(Entry entry) {
  // Compressions may end out of order; keep the stored files oldest first.
  const auto it = std::upper_bound(
      files_.begin(), files_.end(), entry.order,
      [](std::uint64_t order, const Entry& stored) { return order < stored.order; });
  files_.insert(it, std::move(entry));
  Prune();
}

void FileStore::Prune() {
  // Files being compressed cannot go; the caller keeps their number within the maximum.
  while (files_.size() + waiting_.size() + compressing_.size() > maxFiles_) {
    std::deque<Entry>& entries = !files_.empty() ? files_ : waiting_;
    if (entries.empty()) break;
    // Judged anew in each round, since every deletion lowers the held bytes: with a maximum of 3
    // and 5 unheld files, two rounds delete two files.
    const Verdict verdict = Judge(entries.front().path);
    if (verdict == Verdict::kKept) break;
    ++pruned_;
    Drop(entries, verdict);
  }
}

void FileStore::Drop(std::deque<Entry>& entries, Verdict verdict) {
  const std::string path = std::move(entries.front().path);
  const bool waiting = &entries == &waiting_;
  entries.pop_front();
  if (verdict != Verdict::kGoes) {
    hold_.lost(path, verdict == Verdict::kBelowReserve ? HoldLimit::kReserve : HoldLimit::kBytes);
  }
  if (waiting && giveUp_) giveUp_(path);
  RemoveFile(path);
}

bool FileStoreHold::BelowReserve() const {
  if (reserveBytes == 0 || !freeBytes) return false;
  // Free space that cannot be told does not count as below the reserve.
  const std::optional<std::uint64_t> free = freeBytes();
  return free && *free < reserveBytes;
}

FileStore::Verdict FileStore::Judge(const std::string& oldest) const {
  if (!hold_.unsent || !hold_.unsent(oldest)) return Verdict::kGoes;
  // Every file after an unsent one is unsent too: the reader takes them in order.
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto* entries : {&files_, &compressing_, &waiting_}) {
    for (const Entry& entry : *entries) {
      if (!hold_.unsent(entry.path)) continue;
      const auto size = std::filesystem::file_size(entry.path, ec);
      // A file whose size cannot be read adds nothing to the sum.
      if (!ec) bytes += size;
    }
  }
  if (bytes > hold_.maxBytes) return Verdict::kPastBytes;
  return hold_.BelowReserve() ? Verdict::kBelowReserve : Verdict::kKept;
}

void FileStore::RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) {
    PYLO_LOG(logger_, kError) << "Cannot remove file: `" << path << "`: " << ec.message() << ".";
  }
}

std::deque<std::string> FileStore::GetFiles() const {
  std::deque<std::string> paths;
  for (const auto& entry : files_) {
    paths.push_back(entry.path);
  }
  return paths;
}
