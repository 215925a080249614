#pragma once

// What the export's senders count for the admin metrics, one set per kind of
// sender (metrics, traces) for the life of the process, whatever exports come
// and go. Any thread.

#include <atomic>
#include <cstdint>
#include <memory>

#include "sorn/metrics/Family.h"
#include "sorn/metrics/Source.h"

// Lines dropped: of buffers the collector did not take (connection or write
// failed). Batches waiting for the sender, and dropped from the full queue.
#define PYLO_EXPORT_METRICS(FAMILY, SAMPLE)                                                    \
  FAMILY("pylo_export_lines_sent_total", kCounter, "sender",                                   \
         "Farwind lines delivered to the collector, per sender.", "sender: metrics or traces") \
  SAMPLE(linesSent, kCount, "")                                                                \
  FAMILY("pylo_export_lines_dropped_total", kCounter, "sender",                                \
         "Farwind lines lost because the connection or the write failed, per sender.")         \
  SAMPLE(linesDropped, kCount, "")                                                             \
  FAMILY("pylo_export_connection_failures_total", kCounter, "sender",                          \
         "Failed connections to the collector, per sender.")                                   \
  SAMPLE(connectFailures, kCount, "")                                                          \
  FAMILY("pylo_export_batches_waiting", kGauge, "sender", "Span batches queued for a sender.") \
  SAMPLE(batchesWaiting, kSigned, "")                                                          \
  FAMILY("pylo_export_batches_dropped_total", kCounter, "sender",                              \
         "Span batches dropped from a sender's full queue.")                                   \
  SAMPLE(batchesDropped, kCount, "")
struct ExportCounters {
  PYLO_METRIC_MEMBERS(PYLO_EXPORT_METRICS)
};

ExportCounters& MetricsExportCounters();
ExportCounters& TraceExportCounters();

// Both senders' counters on /metrics, sender "metrics" then "traces".
std::shared_ptr<const Metrics::Source> MakeExportMetrics();

// What one TcpClient::Send did.
enum class SendResult {
  kSent,
  kNothing,  // an empty buffer
  kConnectFailed,
  kWriteFailed,
};
