#pragma once

// The outermost link of the API's provider chain. A call whose security
// context announces a SAML holder-of-key token must carry a timestamp that
// holds now, the token with a signature, and a signature algorithm; the
// signature must verify, with the public key of the token's holder-of-key
// certificate, over the request written again as a JSON-RPC request without
// its "signature" entry. A call that passes gets the activation entries the
// holder-of-key authentication handler reads; any failure answers the call
// with Unauthenticated ("sorn.security.authentication.required") before
// Invoke returns. Calls of other schemes pass unchanged. API thread only.
//
// A signed request is accepted once: what was signed and by which key is
// remembered until its timestamp stops holding, and the same again is
// refused ("Signature replayed"). The memory is bounded; when it is full,
// new signed requests are refused ("Signature store full") rather than
// earlier ones forgotten, which would let those be replayed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <unordered_set>

#include "auth/Dsig.h"
#include "auth/TokenRefusal.h"
#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Log.h"

namespace Sorn::Security::Filters {

// The template of a "sorn.security.*" message id; "Unknown message." for others.
std::string GetSecurityMessageTemplate(std::string_view id);

// A stream buffer without a buffer of its own: every byte written reaches the
// verifier at once and in order.
class VerifierStreambuf final : public std::streambuf {
 public:
  explicit VerifierStreambuf(Dsig::VerifierPtr verifier) : verifier_(std::move(verifier)) {}

 protected:
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;
  int_type overflow(int_type c) override;

 private:
  Dsig::VerifierPtr verifier_;
};

// Copies every entry of source that accept admits, in key order, into target
// (keys already there are kept).
template <typename Map, typename Predicate>
void CopyOriganlEntries(const Map& source, Map& target, Predicate accept) {
  for (const auto& [key, entry] : source) {
    if (!accept(entry)) continue;
    typename Map::mapped_type plain;
    plain = entry.value;
    target.emplace_hint(target.end(), key, std::move(plain));
  }
}

class AsyncSamlVerifierFilter final : public Core::AsyncApiProvider {
 public:
  // The key of the token's confirmation certificate; empty, with why, when
  // the token is refused.
  using KeyExtractor = std::function<std::string(const std::string& token, TokenRefusal& why)>;

  static constexpr int64_t kClockTolerance = 600;  // seconds
  // Longest canonical text written into the debug line after a mismatch.
  static constexpr std::size_t kMaxLoggedText = 16 * 1024;
  // Accepted signed requests remembered at once. An entry is kept for at
  // most three clock tolerances (30 minutes), so this admits a sustained 50
  // signed requests a second; each entry costs about 100 bytes.
  static constexpr std::size_t kReplayCapacity = 100'000;

  static std::shared_ptr<AsyncSamlVerifierFilter> Create(Core::AsyncApiProviderPtr next,
                                                         Dsig::VerifierFactoryPtr factory,
                                                         KeyExtractor keyExtractor,
                                                         std::shared_ptr<Log::Logger> logger);

  AsyncSamlVerifierFilter(Core::AsyncApiProviderPtr next, Dsig::VerifierFactoryPtr factory,
                          KeyExtractor keyExtractor, std::shared_ptr<Log::Logger> logger,
                          int64_t clockTolerance, int64_t (*now)(),
                          std::size_t replayCapacity = kReplayCapacity);

  std::string GetName() const override { return "AsyncSamlVerifierFilter"; }
  void Invoke(Core::MethodIdentifierPtr methodId, std::shared_ptr<const Data::DataValue> input,
              Core::AsyncActivationPtr activation, Core::ResultCallback cb) override;

  // The entries the canonical text is written from: plain values only; an
  // entry whose plain value is empty while its wrapped value counts is left out.
  static std::shared_ptr<Core::ExecutionContext> CopyCtx(
      const std::shared_ptr<const Core::ExecutionContext>& context);

  // For tests: the clock the timestamp is judged by (seconds since 1970).
  void SetClock(int64_t (*now)()) { now_ = now; }

 private:
  void Refuse(Core::ResultCallback& cb) const;
  // Writes "[AsyncSamlVerifierFilter] " + what + ". RequestId: ..." at error
  // level; false when the line was left out to keep within the rate bound.
  // The refusal is counted under reason (TokenRefusalLog::Process()).
  bool LogFailure(TokenRefusal reason, const std::string& what, const std::string& requestId,
                  const Core::MethodIdentifier& method);
  // The line alone, for a refusal counted elsewhere.
  bool LogLine(const std::string& what, const std::string& requestId,
               const Core::MethodIdentifier& method);
  // until: the last second at which the timestamp still holds.
  bool TimestampHolds(const Core::SecurityContextValue& timestamp, int64_t& until) const;
  // Remembers digest until then; false (with the refusal's line) when it is
  // remembered already or the memory is full.
  bool AcceptOnce(const std::string& digest, int64_t until, const std::string& requestId,
                  const Core::MethodIdentifier& method);

  Core::AsyncApiProviderPtr next_;
  Dsig::VerifierFactoryPtr factory_;
  KeyExtractor keyExtractor_;
  std::shared_ptr<Log::Logger> logger_;
  int64_t clockTolerance_;
  int64_t (*now_)();
  // Clients can cause the refusal lines at will.
  Log::LineLimiter limiter_{20, std::chrono::seconds(10)};
  std::size_t replayCapacity_;
  // SHA-256 digests of (key, canonical text) of accepted requests, and the
  // same digests by the second after which their timestamp no longer holds.
  std::unordered_set<std::string> accepted_;
  std::multimap<int64_t, std::string> acceptedUntil_;
};

}  // namespace Sorn::Security::Filters
