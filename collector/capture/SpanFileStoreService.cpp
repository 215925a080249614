#include "collector/capture/SpanFileStoreService.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "collector/capture/CaptureTally.h"
#include "collector/capture/CompressFile.h"
#include "collector/capture/ListDirectory.h"
#include "collector/capture/ScapFormat.h"
#include "collector/runtime/Counter.h"
#include "collector/runtime/FolderProbe.h"
#include "collector/runtime/LoopThread.h"
#include "sorn/core/common/Mutex.h"

namespace {

constexpr const char* kPrefix = "spans";
constexpr const char* kSuffix = ".scap";
constexpr int kCompressorNice = 19;

std::uint32_t TotalFiles(std::uint32_t maxFileNum) {
  return std::max<std::uint32_t>(maxFileNum, 2);
}

unsigned CompressThreads(unsigned requested, std::uint32_t maxFileNum) {
  // Compression at level 9 is far slower than writing; a few threads raise
  // the intake that is kept whole, while leaving cores to the intake itself.
  unsigned threads = requested;
  if (threads == 0) {
    threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  }
  // A file being compressed cannot be given up: their number stays within the
  // bound, leaving room for one waiting file where the bound allows it.
  const std::uint64_t files = TotalFiles(maxFileNum) - 1;
  return static_cast<unsigned>(
      std::min<std::uint64_t>(threads, std::max<std::uint64_t>(files - 1, 1)));
}

// Compression is the one job of the daemon that can take whole cores for
// seconds. Its threads run at the lowest priority, so that on a busy host the
// receiving, capturing and decoding threads never wait behind it for a CPU (a
// late receiver loses datagrams; a late compression only lets files wait,
// within the store's bound). Nice 19 alone was not enough: a receiving thread
// that woke on a processor running a compression waited out the compression's
// slice (milliseconds, on a kernel that lets the running thread reach its
// slice's end), tens of milliseconds in every hundred at a burst's start, and
// the socket's queue ran over. Under SCHED_IDLE a waking thread takes the
// processor at once. The nice value stays for a host that refuses the policy.
// A failure only costs that.
void LowerCompressorPriority() {
  SetCallingThreadNice(kCompressorNice);
  SetCallingThreadIdle();
}

// The whole records of a capture file (a torn last one is not counted).
std::uint64_t CountRecords(const std::string& path) {
  const auto tally = Scap::TallyFile(path);
  return tally ? tally->Records() : 0;
}

}  // namespace

std::string SpanFileStoreService::DirectoryFault(const std::string& directory) {
  namespace fs = std::filesystem;
  // No path at all: the store's making of it fails, as any folder's would.
  if (directory.empty()) return "Failed to create directory " + QuotePath(directory);
  std::error_code ec;
  const auto status = fs::status(directory, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      return "`" + QuotePath(directory) + "` is not a directory. " +
             "Cannot store span capture (.scap) files it it.";
    }
    // The first capture file would fail to open, after every door opened.
    if (const int error = FolderWriteError(FolderProbe(directory.c_str()), false); error != 0) {
      return "Cannot write in directory " + QuotePath(directory) + ": " + std::strerror(error) +
             ". Cannot store span capture (.scap) files it it.";
    }
    return {};
  }
  if (status.type() != fs::file_type::not_found) {
    return "Cannot examine directory `" + QuotePath(directory) + "`: " + ec.message() + ".";
  }
  // One level is made: the parent must be a folder the service may write.
  fs::path parent = fs::path(directory).parent_path();
  if (parent.empty()) parent = ".";
  if (!fs::is_directory(parent, ec) ||
      FolderWriteError(FolderProbe(directory.c_str()), true) != 0) {
    return "Failed to create directory " + QuotePath(directory);
  }
  return {};
}

SpanFileStoreService::SpanFileStoreService(std::string directory, std::uint32_t maxFileNum,
                                           unsigned compressThreads,
                                           std::chrono::microseconds giveUpWarningInterval,
                                           FileStore::Hold hold, bool durableCompressions)
    : directory_(std::move(directory)),
      durableCompressions_(durableCompressions),
      store_(
          "SpanFileStore", TotalFiles(maxFileNum) - 1,
          [this](const std::string& path) { GiveUp(path); }, hold),
      hold_(hold),
      compressThreads_(CompressThreads(compressThreads, maxFileNum)),
      giveUpWarningInterval_(giveUpWarningInterval),
      compressorWork_(boost::asio::make_work_guard(compressors_)) {
  for (unsigned i = 0; i < compressThreads_; ++i) {
    compressorEnds_.push_back(StartLoopThread("pylo-compress", [this] {
      LowerCompressorPriority();
      compressors_.run();
    }));
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(directory_, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      PYLO_LOG(logger_, kError) << "`" << QuotePath(directory_) << "` is not a directory. "
                                << "Cannot store span capture (.scap) files it it.";
      std::terminate();
    }
  } else if (status.type() == fs::file_type::not_found) {
    fs::create_directory(directory_, ec);
    if (!fs::is_directory(directory_, ec)) {
      PYLO_LOG(logger_, kError) << "Failed to create directory " << QuotePath(directory_);
      std::terminate();
    }
  } else {
    PYLO_LOG(logger_, kError) << "Cannot examine directory `" << QuotePath(directory_)
                              << "`: " << ec.message() << ".";
    std::terminate();
  }

  const auto files = ListDirectory(directory_, kPrefix, ec, kSuffix);
  if (ec) {
    PYLO_LOG(logger_, kError) << "Cannot list directory `" << QuotePath(directory_)
                              << "`: " << ec.message() << ".";
    std::terminate();
  }
  // Only the newest files fit: the older ones would be pruned once stored, so
  // they go now instead of taking compression time (and the bound) from the
  // newer ones. Oldest first, so the previous run's last file is stored last.
  const std::size_t keep = TotalFiles(maxFileNum) - 1;
  const std::size_t drop = files.size() > keep ? files.size() - keep : 0;
  // Held files past the count on a file system below its reserve go at
  // once, before the capture writer opens its first file: a start on a full
  // disk must not end the process (and the next start) at that first write.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const bool unsent = hold.unsent && hold.unsent(files[i].path);
    if (i < drop && unsent && hold.BelowReserve()) {
      hold.lost(files[i].path, HoldLimit::kReserve);
      store_.RemoveFile(files[i].path);
      // Files held for the forwarder are stored; the bound then takes what
      // the hold does not keep, counting it.
    } else if (i < drop && !unsent) {
      store_.RemoveFile(files[i].path);
    } else if (Repair(files[i].path, hold)) {
      Store(files[i].path);
    }
  }
  PYLO_LOG(logger_, kInfo) << "Using span capture directory: `" << directory_
                           << "`, max number of span capture files: " << TotalFiles(maxFileNum)
                           << ".";
  counter_ = std::max<std::int64_t>(files.empty() ? 0 : files.back().number, hold.numberFloor);
}

bool SpanFileStoreService::Repair(const std::string& path, const FileStore::Hold& hold) {
  if (path.ends_with(".gz")) {
    return true;
  }
  // A run that ended abruptly (killed, crashed, disk full) may have left a
  // torn last record or not even a whole header.
  const Scap::RecordTally layout = Scap::TallyFile(path).value_or(Scap::RecordTally());
  if (!layout.ValidHeader()) {
    PYLO_LOG(logger_, kWarning) << "Capture file `" << path
                                << "` has no valid header; it is removed.";
    store_.RemoveFile(path);
    return false;
  }
  if (layout.WholeBytes() < layout.Bytes()) {
    // Its spans were accepted and will never be sent: the forwarder counts
    // them lost before the bytes go.
    if (hold.torn && hold.unsent && hold.unsent(path)) {
      std::string torn(layout.Bytes() - layout.WholeBytes(), '\0');
      std::ifstream in(path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(layout.WholeBytes()));
      in.read(torn.data(), static_cast<std::streamsize>(torn.size()));
      torn.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
      hold.torn(path, torn);
    }
    std::error_code ec;
    std::filesystem::resize_file(path, layout.WholeBytes(), ec);
    if (ec) {
      PYLO_LOG(logger_, kError) << "Cannot cut the torn last record of capture file `" << path
                                << "`: " << ec.message() << ".";
    } else {
      PYLO_LOG(logger_, kWarning) << "Capture file `" << path << "` ended in a torn record: "
                                  << layout.Bytes() - layout.WholeBytes() << " byte(s) cut.";
    }
  }
  return true;
}

std::string SpanFileStoreService::FileName(std::int64_t number) const {
  std::string name = kPrefix;
  name.append("-").append(std::to_string(number)).append(kSuffix);
  return (std::filesystem::path(directory_) / name).string();
}

std::string SpanFileStoreService::NewFile() {
  namespace fs = std::filesystem;
  // Past the largest number nothing is left to name: stop at once rather
  // than wrap onto, or reuse, names whose files may still exist.
  if (counter_ == std::numeric_limits<std::int64_t>::max()) {
    PYLO_LOG(logger_, kError) << "OpenFile error: `" << FileName(counter_)
                              << "`: " << std::make_error_code(std::errc::file_exists).message();
    std::terminate();
  }
  while (counter_ < std::numeric_limits<std::int64_t>::max()) {
    ++counter_;
    const auto path = FileName(counter_);
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found &&
        fs::symlink_status(path + ".gz", ec).type() == fs::file_type::not_found) {
      return path;
    }
  }
  return FileName(counter_);
}

SpanFileStoreService::~SpanFileStoreService() {
  // Compressions queued or in progress end first; their results are never
  // handled.
  compressorWork_.reset();
  for (const auto& end : compressorEnds_) {
    end.Wait();
  }
}

void SpanFileStoreService::Store(std::string path) {
  // The job runs on this object's own loop, which dies with it. One job per
  // finished capture file, and the writer finishes a file only after it has
  // written maxFileSize bytes into it, so the queue grows no faster than the disk.
  Post([this, path = std::move(path)] {
    store_.Enqueue(path);
    AddOwned(counters_.filesFinished);
    StartCompressions();
  });
}

void SpanFileStoreService::HandOver(std::string path, std::uint64_t payloads) {
  {
    Sorn::MutexLock lock(handOverMutex_);
    while (handOverPending_) {
      handOverCounted_.Wait(handOverMutex_);
    }
    handOverPending_ = true;
  }
  Post([this, path = std::move(path), payloads] {
    // Before the bound may give the file up.
    handedPayloads_[path] = payloads;
    if (hold_.finished) hold_.finished(path, payloads);
    store_.Enqueue(path);
    AddOwned(counters_.filesFinished);
    {
      Sorn::MutexLock lock(handOverMutex_);
      handOverPending_ = false;
    }
    handOverCounted_.NotifyAll();
    StartCompressions();
  });
}

void SpanFileStoreService::Release() {
  Post([this] {
    store_.Prune();
    PublishCounters();
  });
}

bool SpanFileStoreService::IsIdle() const {
  return compressing_ == 0 && store_.GetWaitingCount() == 0;
}

void SpanFileStoreService::StopCompressions() {
  stopping_ = true;
  compressorWork_.reset();
  for (const auto& end : compressorEnds_) {
    end.Wait();
  }
  // A compression that ended before the stop reached it has posted its
  // result (the original's removal) to this loop: it runs before this job.
  std::promise<void> handled;
  Post([&handled] { handled.set_value(); });
  handled.get_future().wait();
}

void SpanFileStoreService::PublishCounters() {
  counters_.filesCompressed.store(store_.GetCompressedCount(), std::memory_order_relaxed);
  counters_.filesDeleted.store(store_.GetPrunedCount(), std::memory_order_relaxed);
  counters_.waiting.store(store_.GetWaitingCount(), std::memory_order_relaxed);
}

void SpanFileStoreService::StartCompressions() {
  while (compressing_ < compressThreads_ && !stopping_) {
    auto next = store_.TakeNext();
    if (!next) {
      break;
    }
    ++compressing_;
    boost::asio::post(compressors_, [this, path = std::move(*next)] {
      std::string compressed;
      std::optional<Scap::FileFacts> facts;
      const auto ec = Compress(path, compressed, facts);
      Post([this, path, ec, facts = std::move(facts)] {
        --compressing_;
        handedPayloads_.erase(path);
        // Told before the original goes, so that a reader never meets the
        // file uncounted once it is stored.
        if (facts) hold_.counted(*facts);
        // A compression cut short by the stop is no failure: the original
        // stays for the next start, and the process is ending.
        if (ec != std::errc::operation_canceled) {
          store_.Finish(path, ec);
        }
        StartCompressions();
      });
    });
  }
  PublishCounters();
}

std::error_code SpanFileStoreService::Compress(const std::string& path, std::string& compressed,
                                               std::optional<Scap::FileFacts>& facts) {
  if (!hold_.counted || !hold_.countSpans || path.ends_with(".gz")) {
    return CompressFile(path, compressed, &stopping_, {}, durableCompressions_);
  }
  // The file is read once, for both: its records counted as they go by.
  Scap::RecordTally tally(hold_.countSpans);
  const auto plain = Scap::IdentityOf(path);
  const auto ec = CompressFile(
      path, compressed, &stopping_,
      [&tally](const unsigned char* data, std::size_t size) { tally.Feed(data, size); },
      durableCompressions_);
  if (ec == std::errc::operation_canceled || !plain) return ec;
  if (ec) {
    // Stored as it is: counted from a reading of its own.
    auto read = Scap::TallyFile(path, hold_.countSpans);
    if (!read) return ec;
    tally = std::move(*read);
  }
  facts = Scap::FileFacts{
      .path = path, .records = tally.Records(), .spans = tally.Spans(), .identity = *plain};
  return ec;
}

void SpanFileStoreService::GiveUp(const std::string& path) {
  ++givenUpFiles_;
  // Files of an earlier run were not handed over: only they are read.
  if (const auto handed = handedPayloads_.find(path); handed != handedPayloads_.end()) {
    givenUpDatagrams_ += handed->second;
    handedPayloads_.erase(handed);
  } else {
    givenUpDatagrams_ += CountRecords(path);
  }
  if (giveUpWarningPending_) {
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!lastGiveUpWarning_ || now - *lastGiveUpWarning_ >= giveUpWarningInterval_) {
    WarnGivenUp();
    return;
  }
  // One line per interval at most: the count waits for the interval's end.
  giveUpWarningPending_ = true;
  PostDelayed(std::chrono::duration_cast<std::chrono::microseconds>(*lastGiveUpWarning_ +
                                                                    giveUpWarningInterval_ - now),
              [this] { WarnGivenUp(); });
}

void SpanFileStoreService::WarnGivenUp() {
  PYLO_LOG(logger_, kWarning) << "Span capture files arrive faster than they are compressed: "
                              << givenUpFiles_ << " waiting file(s) removed uncompressed, "
                              << givenUpDatagrams_ << " datagram(s) given up.";
  lastGiveUpWarning_ = std::chrono::steady_clock::now();
  giveUpWarningPending_ = false;
  givenUpFiles_ = 0;
  givenUpDatagrams_ = 0;
}

std::string SpanFileStoreService::QuotePath(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') {
      quoted += '&';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}
