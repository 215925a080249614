#include "collector/intake/SpanFileSinkService.h"

#include <exception>
#include <filesystem>

#include "collector/runtime/Counter.h"

SpanFileSinkService::SpanFileSinkService(std::uint64_t maxFileSize, NewFileFn newFile,
                                         StoreFn store, std::chrono::microseconds flushInterval,
                                         CaptureSyncPolicy sync)
    : maxFileSize_(maxFileSize),
      newFile_(std::move(newFile)),
      store_(std::move(store)),
      flushInterval_(flushInterval),
      sync_(sync) {
  PYLO_LOG(logger_, kInfo) << "Span capture max file size: " << maxFileSize_ << ".";
  FlushFile();
  OpenFile();
  if (sync_.when == CaptureSync::kInterval) {
    PostDelayed(sync_.interval, [this] { SyncEveryInterval(); });
  }
}

void SpanFileSinkService::Write(Scap::Format format, std::shared_ptr<const Buffer> buffer,
                                std::uint16_t length) {
  // Records go over in batches, so a busy writer is not woken per datagram.
  // No bound of its own: every queued record holds a pool buffer, so the
  // pool bounds it.
  records_.Push(Record{format, std::move(buffer), length});
}

void SpanFileSinkService::WriteAll(Scap::Format format,
                                   const std::vector<ReceivedDatagram>& datagrams) {
  received_.PushEach(datagrams, [format](const ReceivedDatagram& datagram) {
    return Record{format, datagram.buffer, datagram.length};
  });
}

void SpanFileSinkService::WriteContinued(Scap::Format format,
                                         const std::vector<ReceivedDatagram>& pieces,
                                         Written written) {
  auto told = written ? std::make_shared<Written>(std::move(written)) : nullptr;
  const bool waited = told != nullptr;
  std::size_t index = 0;
  records_.PushEach(
      pieces,
      [&](const ReceivedDatagram& piece) {
        const bool last = ++index == pieces.size();
        // Told with the last piece: the payload is whole in the file then.
        return Record{format, piece.buffer, piece.length, last ? std::uint8_t{0} : Scap::kContinued,
                      last ? std::move(told) : nullptr};
      },
      waited);
}

void SpanFileSinkService::WriteRecords(std::vector<Record>& records) {
  for (std::size_t begin = 0; begin < records.size();) {
    // A run of records as one gathered write, ending early at the one that
    // takes the file past its maximum (a continued payload stays whole in
    // one file).
    pieces_.clear();
    std::uint64_t size = currentSize_;
    bool full = false;
    std::size_t end = begin;
    while (end < records.size() && pieces_.size() < Scap::FileSink::kGatherRecords && !full) {
      const Record& record = records[end++];
      pieces_.push_back({record.format, record.flags, record.buffer->data(), record.length});
      size += record.length + Scap::kRecordHeaderSize;
      currentPayloads_ += (record.flags & Scap::kContinued) == 0 ? 1 : 0;
      full = size > maxFileSize_ && (record.flags & Scap::kContinued) == 0;
    }
    std::error_code ec;
    if (sink_) {
      const std::uint64_t written = sink_->WriteRecords(pieces_, ec);
      currentSize_ += written;
      bytesWritten_ += written;
    } else {
      ec = std::make_error_code(std::errc::io_error);
    }
    if (ec) {
      PYLO_LOG(logger_, kError) << "Write error: `" << currentPath_ << "`: " << ec.message();
      std::terminate();
    }
    unsynced_ = true;
    if (sync_.when == CaptureSync::kWrite) {
      SyncFile();
    }
    // Back to the pool now, not after the whole batch; the callers waiting
    // for these records told now, not after the whole batch either.
    for (; begin < end; ++begin) {
      Record& record = records[begin];
      record.buffer.reset();
      if (record.written) {
        (*record.written)();
        record.written.reset();
      }
    }
    if (full) {
      // What the interval has not synced yet of the finished file: the
      // timer syncs only the file being written.
      if (sync_.when == CaptureSync::kInterval) {
        HandSync();
      }
      StoreFile();
      store_(currentPath_, currentPayloads_);
      OpenFile();
    }
  }
  AddOwned(counters_.records, records.size());
  counters_.bytes.store(bytesWritten_, std::memory_order_relaxed);
}

void SpanFileSinkService::RunWriter() {
  Run();
  if (sync_.when != CaptureSync::kNone && unsynced_) {
    SyncFile();
  }
  StoreFile();
}

void SpanFileSinkService::StopAfterQueued() {
  // Records still gathering for their timer are taken here, so the stop
  // comes after every record written before the call.
  Post([this] {
    records_.DrainNow();
    received_.DrainNow();
    Stop();
  });
}

void SpanFileSinkService::OpenFile() {
  currentSize_ = 0;
  currentPayloads_ = 0;
  currentPath_ = newFile_();
  sink_ = std::make_unique<Scap::FileSink>();
  if (auto ec = sink_->Create(currentPath_)) {
    PYLO_LOG(logger_, kError) << "OpenFile error: `" << currentPath_ << "`: " << ec.message();
    std::terminate();
  }
  if (sync_.when != CaptureSync::kNone) {
    // Its name on the disk too: a synced file that a crash leaves without
    // its directory entry is as lost as one never synced.
    const std::string directory = std::filesystem::path(currentPath_).parent_path().string();
    const auto start = std::chrono::steady_clock::now();
    Synced(Scap::SyncDirectory(directory.empty() ? "." : directory), directory, start);
  }
}

void SpanFileSinkService::SyncFile() {
  const auto start = std::chrono::steady_clock::now();
  Synced(sink_ ? sink_->Sync() : std::make_error_code(std::errc::io_error), currentPath_, start);
  unsynced_ = false;
}

void SpanFileSinkService::HandSync() {
  if (!unsynced_ || !sink_) return;
  unsynced_ = false;
  std::shared_ptr<Scap::FileSink::SyncHandle> handle = sink_->MakeSyncHandle();
  syncer_.Post([this, handle, path = currentPath_] {
    const auto start = std::chrono::steady_clock::now();
    Synced(handle->Sync(), path, start);
  });
}

void SpanFileSinkService::Synced(const std::error_code& ec, const std::string& what,
                                 std::chrono::steady_clock::time_point start) {
  if (ec) {
    // What the kernel could not write it may have dropped: the file has a
    // hole that nothing could find.
    PYLO_LOG(logger_, kError) << "Sync error: `" << what << "`: " << ec.message();
    std::terminate();
  }
  // Two threads count under the interval policy: the writer its
  // directory's syncs, the sync thread the file's.
  counters_.syncs.fetch_add(1, std::memory_order_relaxed);
  counters_.syncNanoseconds.fetch_add(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count()),
      std::memory_order_relaxed);
}

void SpanFileSinkService::SyncEveryInterval() {
  HandSync();
  PostDelayed(sync_.interval, [this] { SyncEveryInterval(); });
}

void SpanFileSinkService::FlushFile() {
  if (sink_) {
    // A failure stays sticky and ends the process at the next record.
    sink_->Flush();
    // Records written into a removed file (or directory) would be lost
    // without a trace, and without a size limit for ever.
    if (sink_->IsRemoved()) {
      PYLO_LOG(logger_, kError) << "Capture file `" << currentPath_
                                << "` was removed while in use (is its directory gone?).";
      std::terminate();
    }
  }
  PostDelayed(flushInterval_, [this] { FlushFile(); });
}

void SpanFileSinkService::StoreFile() {
  if (!sink_) {
    return;
  }
  if (auto ec = sink_->Flush()) {
    PYLO_LOG(logger_, kError) << "StoreFile error: `" << currentPath_ << "`: " << ec.message();
  }
  sink_.reset();
}
