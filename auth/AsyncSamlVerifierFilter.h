#pragma once

// The outermost link of the API's provider chain. A call whose security
// context announces a SAML holder-of-key token must carry a timestamp that
// holds now, the token with a signature, and a signature algorithm; the
// signature must verify, with the public key of the token's holder-of-key
// certificate, over the request written again as a JSON-RPC request without
// its "signature" entry. A call that passes gets the activation entries the
// holder-of-key authentication handler reads; any failure answers the call
// with Unauthenticated ("sorn.security.authentication.required") before
// Invoke returns, unless the token's signer is not known yet and the call
// waits for the certificate fetch (SetSignerWait). Calls of other schemes
// pass unchanged. API thread only.
//
// A signed request is accepted once: what was signed and by which key is
// remembered (ReplayStore) until its timestamp stops holding, and the same
// again is refused ("Signature replayed"). The filter only checks; the
// ReplayRecorder placed after the administrator authorisation records, so
// that only calls that were authenticated and authorised take room. When the
// key's quota or the whole store is full, new signed requests of that key are
// refused ("Signature store full") rather than earlier ones forgotten, which
// would let those be replayed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>

#include "auth/ReplayStore.h"
#include "auth/detail/Dsig.h"
#include "auth/detail/TokenRefusal.h"
#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Log.h"

class SignerFetchWait;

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

class AsyncSamlVerifierFilter final : public Core::AsyncApiProvider,
                                      public std::enable_shared_from_this<AsyncSamlVerifierFilter> {
 public:
  // The key of the token's confirmation certificate; empty, with why, when
  // the token is refused.
  using KeyExtractor = std::function<std::string(const std::string& token, TokenRefusal& why)>;

  static constexpr int64_t kClockTolerance = 600;  // seconds
  // Longest canonical text written into the debug line after a mismatch.
  static constexpr std::size_t kMaxLoggedText = 16 * 1024;

  // replays: shared with the ReplayRecorder that next leads to.
  static std::shared_ptr<AsyncSamlVerifierFilter> Create(Core::AsyncApiProviderPtr next,
                                                         Dsig::VerifierFactoryPtr factory,
                                                         KeyExtractor keyExtractor,
                                                         std::shared_ptr<Log::Logger> logger,
                                                         std::shared_ptr<ReplayStore> replays);

  AsyncSamlVerifierFilter(Core::AsyncApiProviderPtr next, Dsig::VerifierFactoryPtr factory,
                          KeyExtractor keyExtractor, std::shared_ptr<Log::Logger> logger,
                          int64_t clockTolerance, int64_t (*now)(),
                          std::shared_ptr<ReplayStore> replays);

  std::string GetName() const override { return "AsyncSamlVerifierFilter"; }
  void Invoke(Core::MethodIdentifierPtr methodId, std::shared_ptr<const Data::DataValue> input,
              Core::AsyncActivationPtr activation, Core::ResultCallback cb) override;

  // The entries the canonical text is written from: plain values only; an
  // entry whose plain value is empty while its wrapped value counts is left out.
  static std::shared_ptr<Core::ExecutionContext> CopyCtx(
      const std::shared_ptr<const Core::ExecutionContext>& context);

  // For tests: the clock the timestamp is judged by (seconds since 1970).
  void SetClock(int64_t (*now)()) { now_ = now; }

  // A call whose token names a signer the cache does not know yet waits for
  // the fetch this starts, then is checked again; without one it is refused
  // at once.
  void SetSignerWait(std::shared_ptr<const SignerFetchWait> wait) { signerWait_ = std::move(wait); }

 private:
  void Check(Core::MethodIdentifierPtr methodId, std::shared_ptr<const Data::DataValue> input,
             Core::AsyncActivationPtr activation, Core::ResultCallback cb, bool mayWait);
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
  // False (with the refusal's line) when digest is remembered already or the
  // key's room is full; otherwise the record goes with the call to the recorder.
  bool AcceptOnce(const std::string& key, const std::string& digest, int64_t until,
                  Core::AsyncActivation& activation, const std::string& requestId,
                  const Core::MethodIdentifier& method);

  Core::AsyncApiProviderPtr next_;
  Dsig::VerifierFactoryPtr factory_;
  KeyExtractor keyExtractor_;
  std::shared_ptr<Log::Logger> logger_;
  int64_t clockTolerance_;
  int64_t (*now_)();
  // Clients can cause the refusal lines at will.
  Log::LineLimiter limiter_{20, std::chrono::seconds(10)};
  std::shared_ptr<ReplayStore> replays_;
  std::shared_ptr<const SignerFetchWait> signerWait_;
};

// Records the signed request that the filter let through, once the calls
// before it (authentication, the administrator authorisation) passed it; a
// request that became a replay or found its key's room full meanwhile is
// refused here, with the filter's lines. Calls without such a record pass
// unchanged. API thread only.
class ReplayRecorder final : public Core::AsyncApiProvider {
 public:
  ReplayRecorder(Core::AsyncApiProviderPtr next, std::shared_ptr<ReplayStore> replays,
                 std::shared_ptr<Log::Logger> logger, int64_t (*now)() = nullptr);

  std::string GetName() const override { return "ReplayRecorder"; }
  void Invoke(Core::MethodIdentifierPtr methodId, std::shared_ptr<const Data::DataValue> input,
              Core::AsyncActivationPtr activation, Core::ResultCallback cb) override;

 private:
  Core::AsyncApiProviderPtr next_;
  std::shared_ptr<ReplayStore> replays_;
  std::shared_ptr<Log::Logger> logger_;
  int64_t (*now_)();
  Log::LineLimiter limiter_{20, std::chrono::seconds(10)};
};

// The request value that carries the record from the filter to the recorder;
// only they set and read it.
inline constexpr char kReplayRecordKey[] = "signatureRecord";

}  // namespace Sorn::Security::Filters
