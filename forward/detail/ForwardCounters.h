#pragma once

// What the forwarder counts, declared once: the struct its thread (and the
// capture store's, for lost files) writes, the families on /metrics and
// their rows in docs/metrics.md.

#include <atomic>
#include <cstdint>

#include "sorn/metrics/Family.h"

namespace Forward {

#define PYLO_FORWARD_METRICS(FAMILY, SAMPLE)                                                      \
  FAMILY("pylo_forward_spans_total", kCounter, "result",                                          \
         "Captured spans the forwarder has dealt with, by result.",                               \
         "result: sent (acknowledged by the backend), rejected (refused by the backend: a "       \
         "non-retryable answer or a partial success), lost (in a capture file deleted unsent: "   \
         "past \"/forward/maxBacklogBytes\", below the disk's reserve, or deleted or replaced "   \
         "by anything else; or past the cut of a capture file cut short: a torn last record, a "  \
         "damaged .gz), refused_by_decoder (never sent: the service's decoder refuses them)")     \
  SAMPLE(spansSent, kCount, "sent")                                                               \
  SAMPLE(spansRejected, kCount, "rejected")                                                       \
  SAMPLE(spansLost, kCount, "lost")                                                               \
  SAMPLE(spansRefused, kCount, "refused_by_decoder")                                              \
  FAMILY("pylo_forward_requests_total", kCounter, "result",                                       \
         "Export requests sent to the backend, by answer.",                                       \
         "result: sent, partial (partial success), rejected (not retryable), failed (retryable: " \
         "tried again)")                                                                          \
  SAMPLE(requestsSent, kCount, "sent")                                                            \
  SAMPLE(requestsPartial, kCount, "partial")                                                      \
  SAMPLE(requestsRejected, kCount, "rejected")                                                    \
  SAMPLE(requestsFailed, kCount, "failed")                                                        \
  FAMILY("pylo_forward_retries_total", kCounter, "",                                              \
         "Requests sent again after a retryable answer or failure.")                              \
  SAMPLE(retries, kCount, "")                                                                     \
  FAMILY("pylo_forward_backlog_bytes", kGauge, "",                                                \
         "Bytes of the capture files not forwarded yet, on disk.")                                \
  SAMPLE(backlogBytes, kCount, "")                                                                \
  FAMILY("pylo_forward_backlog_files", kGauge, "", "Capture files not forwarded yet.")            \
  SAMPLE(backlogFiles, kCount, "")                                                                \
  FAMILY("pylo_forward_oldest_unsent_seconds", kGauge, "",                                        \
         "Age of the oldest captured record not acknowledged by the backend yet.",                \
         "0 while nothing waits; at least the age of the finished capture file that holds it "    \
         "(its last write), else counted from when the forwarder read it")                        \
  SAMPLE(oldestUnsent, kNanoseconds, "")

// Written by the forwarder's thread and the capture store's, read by any.
struct Counters {
  PYLO_METRIC_MEMBERS(PYLO_FORWARD_METRICS)
};

}  // namespace Forward
