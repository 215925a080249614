#pragma once

// What the export's senders count for the admin metrics, one set per kind of
// sender (metrics, traces) for the life of the process, whatever exports come
// and go. Any thread.

#include <atomic>
#include <cstdint>

struct ExportCounters {
  std::atomic<std::uint64_t> linesSent{0};
  // Lines of buffers the collector did not take (connection or write failed).
  std::atomic<std::uint64_t> linesDropped{0};
  std::atomic<std::uint64_t> connectFailures{0};
  // Batches waiting for the sender, and dropped from the full queue.
  std::atomic<std::int64_t> batchesWaiting{0};
  std::atomic<std::uint64_t> batchesDropped{0};
};

ExportCounters& MetricsExportCounters();
ExportCounters& TraceExportCounters();

// What one TcpClient::Send did.
enum class SendResult {
  kSent,
  kNothing,  // an empty buffer
  kConnectFailed,
  kWriteFailed,
};
