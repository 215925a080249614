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

namespace Sorn::Transport::PicoHttp {

class ServerCounters {
 public:
  // Distinct results kept; later ones are counted as kOtherResult.
  static constexpr std::size_t kMaxResults = 64;
  static constexpr std::string_view kOtherResult = "other";

  std::atomic<std::uint64_t> opened{0};
  // Closed by the server past a head or body deadline.
  std::atomic<std::uint64_t> closedDeadline{0};
  // Closed by the server to make room at the connection cap, or past the
  // bound of queued answer bytes.
  std::atomic<std::uint64_t> closedLimit{0};
  // Every other end: the peer closed, asked to close, or sent a request the
  // server refused.
  std::atomic<std::uint64_t> closedPeer{0};
  std::atomic<bool> listening{false};
  // Answer bytes queued and not yet taken by the peers.
  std::atomic<std::uint64_t> answerBytesQueued{0};

  // "ok" or the name of the error a call ended with.
  void CountCall(std::string_view result);
  // Every result with its count, by name.
  std::vector<std::pair<std::string, std::uint64_t>> Calls() const;

 private:
  mutable Sorn::Mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> calls_ GUARDED_BY(mutex_);
};

}  // namespace Sorn::Transport::PicoHttp
