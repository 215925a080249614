/*
 * Two macro lists drive everything here: one row a state, and one FAMILY followed by its SAMPLE
 * rows a metric. The metrics list takes its state samples from the state list, and the struct of
 * counters is expanded from the metrics list, so a state's gauge is a field like the other counts.
 * The enumeration and the lookup table come from the same state list in the same order, which lets
 * an enumerator's value serve as the index of its gauge. A new state is therefore one new row,
 * with no second place to keep in step.
 */
#pragma once

// What the forwarder counts, declared once: the struct its thread (and the
// capture store's, for lost files) writes, the families on /metrics and
// their rows in docs/metrics.md.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sorn/metrics/Family.h"

namespace Forward {

// What the forwarder is doing, each state named once: its enumerator, its
// gauge in Counters (1 while the forwarder is in it, else 0) and the label
// value on /metrics. X(S, enumerator, member, value): S passes a caller's
// macro through.
#define PYLO_FORWARD_STATES(X, S)            \
  X(S, kStarting, stateStarting, "starting") \
  X(S, kOk, stateOk, "ok")                   \
  X(S, kWaiting, stateWaiting, "waiting")    \
  X(S, kHeld, stateHeld, "held")             \
  X(S, kDown, stateDown, "down")
// Turns a state row into a SAMPLE row: with kOk it gives SAMPLE(stateOk, kCount, "ok"), the
// enumerator dropped. Unlike the two helpers below it stays defined, because the metrics list
// names it and is expanded only where that list is used.
#define PYLO_FORWARD_STATE_SAMPLE(SAMPLE, enumerator, member, value) SAMPLE(member, kCount, value)

// A SAMPLE belongs to the FAMILY above it, so the order of rows matters. A family whose label name
// is empty has a single sample with an empty value. The first argument of a SAMPLE becomes a field
// name, so it must be unique across all families, not just its own. oldestUnsent is marked
// kNanoseconds although its family is named in seconds.
#define PYLO_FORWARD_METRICS(FAMILY, SAMPLE)                                                      \
  FAMILY("pylo_forward_spans_total", kCounter, "result",                                          \
         "Captured spans the forwarder has dealt with, by result.",                               \
         "result: sent (acknowledged by the backend), rejected (refused by the backend: a "       \
         "non-retryable answer, a record of a request refused whole, or a partial success), "     \
         "lost (in a capture file deleted unsent: past \"/forward/maxBacklogBytes\", below the "  \
         "disk's reserve, or deleted or replaced by anything else; or past the cut of a capture " \
         "file cut short: a torn last record, a damaged .gz), refused_by_decoder (never sent: "   \
         "the service's decoder refuses them)")                                                   \
  SAMPLE(spansSent, kCount, "sent")                                                               \
  SAMPLE(spansRejected, kCount, "rejected")                                                       \
  SAMPLE(spansLost, kCount, "lost")                                                               \
  SAMPLE(spansRefused, kCount, "refused_by_decoder")                                              \
  FAMILY("pylo_forward_requests_total", kCounter, "result",                                       \
         "Export requests sent to the backend, by answer.",                                       \
         "result: sent, partial (partial success), rejected (not retryable), failed (retryable: " \
         "tried again), unauthorized (the backend refuses the credentials: held and tried "       \
         "again), split (refused whole: sent again as its two halves)")                           \
  SAMPLE(requestsSent, kCount, "sent")                                                            \
  SAMPLE(requestsPartial, kCount, "partial")                                                      \
  SAMPLE(requestsRejected, kCount, "rejected")                                                    \
  SAMPLE(requestsFailed, kCount, "failed")                                                        \
  SAMPLE(requestsUnauthorized, kCount, "unauthorized")                                            \
  SAMPLE(requestsSplit, kCount, "split")                                                          \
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
  SAMPLE(oldestUnsent, kNanoseconds, "")                                                          \
  FAMILY("pylo_forward_state", kGauge, "state",                                                   \
         "What the forwarder is doing: 1 for its state, 0 for the others.",                       \
         "state: starting (the backend not tried yet), ok (the backend reached), waiting (a "     \
         "request waits to be tried again), held (the backend refuses the credentials: the "      \
         "spans wait in capture), down (the backend cannot be reached; no request waits)")        \
  PYLO_FORWARD_STATES(PYLO_FORWARD_STATE_SAMPLE, SAMPLE)

// Written by the forwarder's thread and the capture store's, read by any.
struct Counters {
  // The fields come from the SAMPLE rows, those of the states included; StateGauge relies on the
  // latter being 64-bit atomics.
  PYLO_METRIC_MEMBERS(PYLO_FORWARD_METRICS)
};

// The S argument is left empty in this use and the next, since neither produces samples; the comma
// at the end separates the rows.
#define PYLO_FORWARD_STATE_ENUMERATOR(S, enumerator, member, value) enumerator,
// Values follow the rows from 0, kStarting, to 4, kDown. Giving an enumerator a value of its own
// would break the indexing in StateGauge.
enum class ForwardState : std::uint8_t { PYLO_FORWARD_STATES(PYLO_FORWARD_STATE_ENUMERATOR, ) };
#undef PYLO_FORWARD_STATE_ENUMERATOR

// A state's gauge.
inline std::atomic<std::uint64_t>& StateGauge(Counters& counters, ForwardState state) {
// Gives a pointer to member, not an address, so that one constant table fits whichever Counters
// object is passed.
#define PYLO_FORWARD_STATE_GAUGE(S, enumerator, member, value) &Counters::member,
  // The array's size and element type are deduced from the rows: a state field of another type
  // than the rest would not compile.
  static constexpr std::array kGauges{PYLO_FORWARD_STATES(PYLO_FORWARD_STATE_GAUGE, )};
#undef PYLO_FORWARD_STATE_GAUGE
  // For kWaiting the index is 2, which picks stateWaiting. The index is not checked, so the state
  // must be one of the enumerators. Only this gauge is returned and no other is cleared: a change
  // of state takes two writes, the old gauge to 0 and the new one to 1, and a reader between them
  // can see neither or both set.
  return counters.*kGauges[static_cast<std::size_t>(state)];
}

}  // namespace Forward
