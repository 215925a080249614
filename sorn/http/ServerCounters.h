#pragma once

// What a server counts for its admin metrics: connections opened and closed
// by reason, calls by result, and whether it listens. Written by the
// server's own thread (and the limiter's callers), read by any thread
// without a lock on the server's path except the call table's, which only
// the end of a call takes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorn/core/common/Mutex.h"
#include "sorn/metrics/Family.h"

namespace Sorn::Transport::PicoHttp {

class ServerCounters {
 public:
  // Distinct results kept; later ones are counted as kOtherResult.
  static constexpr std::size_t kMaxResults = 64;
  static constexpr std::string_view kOtherResult = "other";

  // Closed by the server past a head or body deadline (closedDeadline), to
  // make room at the connection cap or past the bound of queued answer
  // bytes (closedLimit); every other end (closedPeer): the peer closed,
  // asked to close, or sent a request the server refused. The open
  // connections are those opened less those closed; the calls come from
  // Calls().
#define PYLO_API_SERVER_METRICS(FAMILY, SAMPLE)                                              \
  FAMILY("pylo_api_connections_opened_total", kCounter, "", "API connections accepted.")     \
  SAMPLE(opened, kCount, "")                                                                 \
  FAMILY("pylo_api_connections_closed_total", kCounter, "reason",                            \
         "API connections closed, by reason.",                                               \
         "reason: deadline (past a deadline), limit (to make room at the connection cap or " \
         "past the bound of queued answers), peer (the client closed or asked to, or sent "  \
         "what was refused)")                                                                \
  SAMPLE(closedDeadline, kCount, "deadline")                                                 \
  SAMPLE(closedLimit, kCount, "limit")                                                       \
  SAMPLE(closedPeer, kCount, "peer")                                                         \
  FAMILY("pylo_api_connections_open", kGauge, "", "API connections open.")                   \
  FAMILY("pylo_api_calls_total", kCounter, "result",                                         \
         "API calls answered, by result (ok or the error's name).",                          \
         "at most 64 names, then \"other\"")                                                 \
  FAMILY("pylo_api_answer_bytes_waiting", kGauge, "",                                        \
         "Answer bytes queued and not yet taken by API clients.")                            \
  SAMPLE(answerBytesQueued, kCount, "")
  PYLO_METRIC_MEMBERS(PYLO_API_SERVER_METRICS)
  std::atomic<bool> listening{false};

  // "ok" or the name of the error a call ended with.
  void CountCall(std::string_view result);
  // Every result with its count, by name.
  std::vector<std::pair<std::string, std::uint64_t>> Calls() const;

 private:
  mutable Sorn::Mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> calls_ GUARDED_BY(mutex_);
};

}  // namespace Sorn::Transport::PicoHttp
