#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collector/capture/CaptureSettings.h"
#include "collector/capture/ScapFileSink.h"
#include "collector/capture/ScapFormat.h"
#include "collector/intake/BufferPool.h"
#include "collector/runtime/Inbox.h"
#include "collector/runtime/Lane.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/metrics/Family.h"

// The capture writer: appends every datagram as a record to the current
// capture file on its own loop (the capture-writer thread), straight to the
// file's descriptor (a gathered writev per run of records), and once the
// records written exceed the maximum size hands the file to the store
// callable and opens the next one. A payload given with a Written callable
// (an OTLP body, whose answer waits for it) has it called once its records
// are in the file: the writev returned, so a killed process cannot lose
// them, and under the sync policy "write" they are on the disk as well.
// Any write or sync failure ends the process, before anything is told
// written: a capture file never continues past a hole.
class SpanFileSinkService : public Service {
 public:
  using Buffer = std::array<char, 65535>;
  using NewFileFn = std::function<std::string()>;
  // A finished file and the payloads it holds (a continued one counts once):
  // the store reports files it gives up by that count rather than reading
  // them back.
  using StoreFn = std::function<void(const std::string& path, std::uint64_t payloads)>;
  // Called once on the writer's thread, when the records are in the file.
  using Written = std::function<void()>;

  // Main thread, before the writer's thread runs. Opens the first capture
  // file at once (ending the process when it cannot). Every flushInterval
  // the writer checks that its file still has a name (the records never wait
  // in a buffer: the header is flushed when the file is made).
  SpanFileSinkService(std::uint64_t maxFileSize, NewFileFn newFile, StoreFn store,
                      std::chrono::microseconds flushInterval = std::chrono::seconds(5),
                      CaptureSyncPolicy sync = {});

  // Any thread (the UDP thread). Queues one record; the buffer is held, not
  // copied, until it is written. Records are written in call order.
  void Write(Scap::Format format, std::shared_ptr<const Buffer> buffer, std::uint16_t length);
  // One thread only, for the writer's whole life (the UDP thread): Write of
  // each datagram in order (the buffers are shared, not taken), through a
  // lane of its own that takes no lock the writer takes; the writer is
  // woken at most once for all of them.
  void WriteAll(Scap::Format format, const std::vector<ReceivedDatagram>& datagrams);
  // Any thread: one payload in pieces (each a full record's worth but the
  // last), as consecutive records of the format, each but the last flagged
  // Scap::kContinued. Queued under one lock, so no other record comes
  // between them, and the file is never finished between two of them.
  // written (may be empty) is called once they are in the file. A payload
  // with a caller waiting wakes the writer at once rather than gathering:
  // the bodies that come while it writes share its next write.
  void WriteContinued(Scap::Format format, const std::vector<ReceivedDatagram>& pieces,
                      Written written = {});

  // The capture-writer thread's body: runs the loop until stopped, then
  // flushes (under a sync policy, syncs) and closes the current file (it is
  // left for the next start to store).
  void RunWriter();
  // Under the sync policy "interval", the sync thread's body: the syncs the
  // writer's timer asks for run here, so that the writer never waits for
  // the disk (a sync of a second's writes took 20-70 ms, while datagrams
  // and answers queued behind it). Runs until the process ends, or StopSyncer.
  void RunSyncer() { syncer_.Run(); }
  void StopSyncer() { syncer_.Stop(); }
  // Any thread. Stops the loop after every record queued so far has been
  // written (gathering or not): the clean-shutdown path, once no more Write
  // calls can come.
  void StopAfterQueued();

  // Written by the writer's loop alone (the syncs by the sync thread too),
  // read by any thread.
#define PYLO_CAPTURE_WRITER_METRICS(FAMILY, SAMPLE)                                         \
  FAMILY("pylo_capture_records_total", kCounter, "", "Datagrams written to capture files.") \
  SAMPLE(records, kCount, "")                                                               \
  FAMILY("pylo_capture_written_bytes_total", kCounter, "",                                  \
         "Record bytes written to capture files, framing included.")                        \
  SAMPLE(bytes, kCount, "")                                                                 \
  FAMILY("pylo_capture_syncs_total", kCounter, "",                                          \
         "Syncs of capture files and their directory to the disk (the sync policy).")       \
  SAMPLE(syncs, kCount, "")                                                                 \
  FAMILY("pylo_capture_sync_seconds_total", kCounter, "", "Time the capture's syncs took.") \
  SAMPLE(syncNanoseconds, kNanoseconds, "")
  struct Counters {
    PYLO_METRIC_MEMBERS(PYLO_CAPTURE_WRITER_METRICS)
  };
  const Counters& GetCounters() const { return counters_; }

  // Own loop only (and the constructor).
  void OpenFile();
  void FlushFile();
  void StoreFile();

 private:
  struct Record {
    Scap::Format format;
    std::shared_ptr<const Buffer> buffer;
    std::uint16_t length;
    std::uint8_t flags = 0;
    // A pointer rather than the callable: every datagram's record is copied
    // through the UDP lane's ring, and this keeps it small.
    std::shared_ptr<Written> written = {};
  };
  void WriteRecords(std::vector<Record>& records);
  // Own loop: the file on its disk, or the process ends.
  void SyncFile();
  // Own loop: the file synced on the sync thread, if anything was written
  // since its last sync.
  void HandSync();
  void SyncEveryInterval();
  // Any thread: a sync of `what` that started at `start`, or its failure's
  // end of the process.
  void Synced(const std::error_code& ec, const std::string& what,
              std::chrono::steady_clock::time_point start);

  std::string currentPath_;
  std::uint64_t maxFileSize_;
  std::uint64_t currentSize_ = 0;  // record bytes in the current file, header excluded
  std::uint64_t currentPayloads_ = 0;
  std::vector<Scap::FileSink::RecordRef> pieces_;  // own loop: the run being written
  std::uint64_t bytesWritten_ = 0;  // own loop: published to counters_ per run of records
  Counters counters_;
  std::unique_ptr<Scap::FileSink> sink_;
  NewFileFn newFile_;
  StoreFn store_;
  std::chrono::microseconds flushInterval_;
  CaptureSyncPolicy sync_;
  bool unsynced_ = false;  // own loop: written since the last sync
  Service syncer_;         // "interval": the loop of the sync thread
  Logger logger_{"SpanFileSinkService"};
  // Woken per UDP drain, the writer spent a third of its time waking up:
  // records gather for a few milliseconds, or until about four write blocks
  // are waiting. The pool is far larger than what that holds back.
  static constexpr Inbox<Record>::Gather kGather{std::chrono::milliseconds(4), 64};
  // Records on their way from the other threads (Write, WriteContinued) and
  // from the UDP thread (WriteAll); declared last, so they go before
  // anything their consumer uses. The two keep each their own order: a
  // record of one may be written before an older one of the other.
  Inbox<Record> records_{*this, [this](std::vector<Record>& records) { WriteRecords(records); },
                         kGather};
  // While datagrams keep coming, the writer looks for more every gathering
  // interval on its own rather than being woken by the UDP thread (see Lane).
  Lane<Record> received_{*this, [this](std::vector<Record>& records) { WriteRecords(records); },
                         kGather, Lane<Record>::kDefaultCapacity, kGather.delay};
};
