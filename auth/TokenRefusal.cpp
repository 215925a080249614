#include "auth/detail/TokenRefusal.h"

namespace {

constexpr const char* kTexts[] = {
#define PYLO_TOKEN_REFUSAL_TEXT(name, text) text,
    PYLO_TOKEN_REFUSALS(PYLO_TOKEN_REFUSAL_TEXT)
#undef PYLO_TOKEN_REFUSAL_TEXT
};

constexpr std::size_t kMaxLoggedId = 128;

}  // namespace

const char* TokenRefusalText(TokenRefusal reason) {
  return kTexts[static_cast<std::size_t>(reason)];
}

TokenRefusalLog& TokenRefusalLog::Process() {
  // Never destroyed: the API thread may report while the process ends.
  static TokenRefusalLog* const log = new TokenRefusalLog;
  return *log;
}

void TokenRefusalLog::Count(TokenRefusal reason) {
  totals_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t TokenRefusalLog::Total(TokenRefusal reason) const {
  return totals_[static_cast<std::size_t>(reason)].load(std::memory_order_relaxed);
}

void TokenRefusalLog::Refused(TokenRefusal reason, const std::string& requestId,
                              const std::string& method,
                              Sorn::Log::LineLimiter::Clock::time_point now) {
  Count(reason);
  std::uint64_t suppressed = 0;
  if (!limiter_.Admit(suppressed, now)) {
    return;
  }
  if (suppressed > 0) {
    PYLO_LOG(logger_, kWarning) << suppressed << " refusal lines were left out.";
  }
  const std::string id = requestId.size() <= kMaxLoggedId
                             ? requestId
                             : requestId.substr(0, kMaxLoggedId) + "... (" +
                                   std::to_string(requestId.size()) + " bytes)";
  PYLO_LOG(logger_, kWarning) << "Call refused: " << TokenRefusalText(reason)
                              << ". RequestId: " << id << (method.empty() ? "" : " Method: ")
                              << method;
}
