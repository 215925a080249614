#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "collector/capture/FileStore.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
#include "collector/runtime/Service.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/metrics/Family.h"

// Owns the capture directory: names every new capture file spans-N.scap, N
// counting on from the highest number found at start, and keeps the finished
// files on its own loop (the capture-store thread), which hands compression
// to a few threads of its own. Every capture file its loop has taken counts
// against max(maxFileNum, 2), the one being written included, whether it is
// compressed or still waiting (HandOver says which one may be on its way,
// not counted yet): when files arrive faster than they are compressed, the
// oldest waiting ones are deleted uncompressed, and a warning
// (at most one per interval) says how many datagrams were given up. Files
// left by an earlier run are stored at start. With a hold (a forwarder),
// files it has not read yet stay past the bound, up to the hold's bytes and
// while the file system keeps its reserve free, and the compression threads
// count each file's records and spans for it as they compress it.
class SpanFileStoreService : public Service {
 public:
  // What the constructor would end the start with for the directory, or the
  // first capture file's opening after it (empty: nothing), found by trying
  // as this process: a missing folder made and removed, a file made and
  // removed in an existing one. `pylo --check-config` and the start's own
  // check before any component is made.
  static std::string DirectoryFault(const std::string& directory);

 public:
  // Main thread. Checks or creates the directory and lists it; a directory
  // that cannot be used ends the process. compressThreads 0: a default from
  // the machine's cores; never more than the files the store may hold.
  // durableCompressions: a compressed copy is on its disk before its
  // original goes (a strict capture sync policy).
  SpanFileStoreService(std::string directory, std::uint32_t maxFileNum,
                       unsigned compressThreads = 0,
                       std::chrono::microseconds giveUpWarningInterval = std::chrono::minutes(1),
                       FileStore::Hold hold = {}, bool durableCompressions = false);
  ~SpanFileStoreService();

  // Capture-writer thread (main thread while the writer is constructed).
  // Returns the path of the next capture file; a number whose file (or its
  // ".gz") already exists is skipped, and the counter never wraps. Numbers
  // go on from the highest found at start, or the hold's floor if higher.
  std::string NewFile();
  // Any thread: queues the file on the store's own loop, where it counts
  // against the bound at once and waits for a compression thread.
  void Store(std::string path);
  // Another thread than the store's own, while the store's loop runs: Store,
  // after waiting until the file handed over before counts against the
  // bound. The capture writer hands its files over this way: a writer faster
  // than the store's loop cannot leave more than one finished file on disk
  // that nothing counts yet, and a writer that is not never waits for the
  // loop (which may be deleting a large file: it held the writer, and with it
  // every pool buffer, for up to 10 ms per file). `payloads`: the datagrams
  // and bodies the writer put in the file, which a give-up reports.
  void HandOver(std::string path, std::uint64_t payloads);

  // Any thread: the hold has let go of files (the forwarder read them), which
  // the bound may now take.
  void Release();

  // Own loop: no file waits for or is in compression.
  bool IsIdle() const;

  // Another thread than the store's own, while the store's loop runs, at a
  // clean stop (the process then ends without destructors): cuts the
  // compressions in progress short and returns once every compression
  // thread has ended and the results of those that finished are handled. So
  // no partial ".gz" is left, nor a file both compressed and not; an
  // interrupted file stays uncompressed for the next start. Nothing is
  // compressed after it.
  void StopCompressions();

  // Written by the store's own loop, read by any thread.
  // Files handed over by the writer, compressed, deleted beyond the bound,
  // and waiting for a compression thread.
#define PYLO_CAPTURE_STORE_METRICS(FAMILY, SAMPLE)                                         \
  FAMILY("pylo_capture_files_finished_total", kCounter, "",                                \
         "Capture files finished by the writer.")                                          \
  SAMPLE(filesFinished, kCount, "")                                                        \
  FAMILY("pylo_capture_files_compressed_total", kCounter, "", "Capture files compressed.") \
  SAMPLE(filesCompressed, kCount, "")                                                      \
  FAMILY("pylo_capture_files_deleted_total", kCounter, "",                                 \
         "Capture files deleted to keep the configured number.",                           \
         "the number is \"/spanCapture/maxFileNum\"")                                      \
  SAMPLE(filesDeleted, kCount, "")                                                         \
  FAMILY("pylo_capture_compressions_waiting", kGauge, "",                                  \
         "Finished capture files waiting for compression.")                                \
  SAMPLE(waiting, kCount, "")
  struct Counters {
    PYLO_METRIC_MEMBERS(PYLO_CAPTURE_STORE_METRICS)
  };
  const Counters& GetCounters() const { return counters_; }
  const std::string& GetDirectory() const { return directory_; }

  // The quoted form of a path in log lines: "a&"b" for a"b (& escapes " and &).
  static std::string QuotePath(const std::string& path);

 private:
  std::string FileName(std::int64_t number) const;
  // Start-up: cuts a torn last record (shown first to the hold when the
  // file is unsent); removes a file without a valid header (false: nothing
  // left to store).
  bool Repair(const std::string& path, const FileStore::Hold& hold);
  void StartCompressions();
  // A compression thread: compresses the file, and with a hold that counts,
  // counts it on the way (facts set, unless the compression was cut short).
  std::error_code Compress(const std::string& path, std::string& compressed,
                           std::optional<Scap::FileFacts>& facts);
  void PublishCounters();
  void GiveUp(const std::string& path);
  void WarnGivenUp();

  std::int64_t counter_ = 0;  // number of the last capture file named
  std::string directory_;
  const bool durableCompressions_;
  FileStore store_;  // own loop only
  // Its callables as the store's loop and the compression threads call them.
  const FileStore::Hold hold_;
  Counters counters_;
  Logger logger_{"SpanFileStoreService"};
  unsigned compressThreads_;
  unsigned compressing_ = 0;  // own loop only
  // Files given up since the last warning; own loop only.
  std::chrono::microseconds giveUpWarningInterval_;
  std::optional<std::chrono::steady_clock::time_point> lastGiveUpWarning_;
  bool giveUpWarningPending_ = false;
  std::uint64_t givenUpFiles_ = 0;
  std::uint64_t givenUpDatagrams_ = 0;
  // The payloads of each handed-over file until it is compressed or given
  // up; own loop only, at most the bound's files. Counting them by reading
  // a given-up file back took the store's loop a read of every such file
  // (8 MiB at 1-8 KB datagrams, tens of files a second in a burst the
  // compressions lag), on the cores the intake's threads need.
  std::unordered_map<std::string, std::uint64_t> handedPayloads_;
  // The compression threads ("pylo-compress") run this loop until the
  // destructor lets go of the work guard and waits for their ends, while
  // what their jobs use still lives.
  boost::asio::io_context compressors_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> compressorWork_;
  std::vector<LoopEnd> compressorEnds_;
  std::atomic<bool> stopping_{false};  // read by the compressions
  // A file handed over is not counted yet.
  Sorn::Mutex handOverMutex_;
  Sorn::CondVar handOverCounted_;
  bool handOverPending_ GUARDED_BY(handOverMutex_) = false;
};
