#pragma once

// Why the API refused a call's credentials, named once: the log line of
// each refusal and, later, a metrics family count by these reasons.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "collector/runtime/Logger.h"
#include "sorn/core/common/LineLimiter.h"

// X(enumerator, text in the log line)
#define PYLO_TOKEN_REFUSALS(X)                                            \
  X(kNoToken, "no token")                                                 \
  X(kMalformed, "malformed token or security context")                    \
  X(kBadSignature, "bad signature")                                       \
  X(kUnknownSigner, "unknown signer")                                     \
  X(kOutsideValidity, "expired or not yet valid")                         \
  X(kWrongConfirmation, "subject confirmation does not match the scheme") \
  X(kNotAdministrator, "not an administrator")                            \
  X(kReplayed, "replayed request signature")                              \
  X(kSignatureStoreFull, "too many signed requests remembered")

enum class TokenRefusal : std::uint8_t {
#define PYLO_TOKEN_REFUSAL_ENUMERATOR(name, text) name,
  PYLO_TOKEN_REFUSALS(PYLO_TOKEN_REFUSAL_ENUMERATOR)
#undef PYLO_TOKEN_REFUSAL_ENUMERATOR
};

inline constexpr std::size_t kTokenRefusalCount = 0
#define PYLO_TOKEN_REFUSAL_ONE(name, text) +1
    PYLO_TOKEN_REFUSALS(PYLO_TOKEN_REFUSAL_ONE)
#undef PYLO_TOKEN_REFUSAL_ONE
    ;

// The reason's text ("bad signature").
const char* TokenRefusalText(TokenRefusal reason);

// The process's refusals: counted by reason, and logged on the channel
// "TokenRefusal" at warning level as
//   Call refused: <reason>. RequestId: <id> Method: <method>
// (" Method: ..." only when the reporter knows it)
// with the request id cut at 128 bytes and control bytes escaped, never
// any part of the token. At most 20 lines per 10 s; the next line let
// through says how many were left out. Any thread.
class TokenRefusalLog {
 public:
  // The one the API's handlers and filters report to.
  static TokenRefusalLog& Process();

  // Counts the refusal and logs its line (method may be empty).
  void Refused(
      TokenRefusal reason, const std::string& requestId, const std::string& method,
      Sorn::Log::LineLimiter::Clock::time_point now = Sorn::Log::LineLimiter::Clock::now());
  // Counts a refusal whose line its reporter logged itself.
  void Count(TokenRefusal reason);
  std::uint64_t Total(TokenRefusal reason) const;

 private:
  Logger logger_{"TokenRefusal"};
  Sorn::Log::LineLimiter limiter_{20, std::chrono::seconds(10)};
  std::array<std::atomic<std::uint64_t>, kTokenRefusalCount> totals_{};
};
