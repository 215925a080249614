/*
 * Tallies calls by result name under a mutex and hands readers a copy of the tally.
 */
#include "sorn/http/ServerCounters.h"

#include "sorn/core/common/Mutex.h"

namespace Sorn::Transport::PicoHttp {

void ServerCounters::CountCall(std::string_view result) {
  Sorn::MutexLock lock(mutex_);
  auto found = calls_.find(result);
  if (found == calls_.end()) {
    // With 64 names held, a new one lands on "other", the 65th entry, which try_emplace creates
    // once and then finds.
    const std::string_view key = calls_.size() < kMaxResults ? result : kOtherResult;
    found = calls_.try_emplace(std::string(key), 0).first;
  }
  ++found->second;
}

std::vector<std::pair<std::string, std::uint64_t>> ServerCounters::Calls() const {
  Sorn::MutexLock lock(mutex_);
  return {calls_.begin(), calls_.end()};
}

}  // namespace Sorn::Transport::PicoHttp
