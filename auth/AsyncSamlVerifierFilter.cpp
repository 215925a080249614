/*
 * Lets a signed holder-of-key call through once, and answers the other signed calls with the same
 * Unauthenticated error. Invoke hands the call to Check, which validates the timestamp, gets the
 * key from the token, rewrites the security context to its signed form and serializes the request
 * straight into a DigestingVerifier. That object feeds the same bytes to the signature check and
 * to a SHA-256 digest, so the digest names exactly what was verified. AcceptOnce then looks the
 * digest up in the shared replay store and attaches a pending record to the activation.
 * ReplayRecorder, further down the chain, takes that record off and stores it, so the two links
 * must share one store and run in this order.
 */
#include "auth/AsyncSamlVerifierFilter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "auth/SamlAuthnHandlers.h"
#include "sorn/binding/StdErrors.h"
#include "sorn/core/call/RequestId.h"
#include "sorn/core/common/DateTime.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/protocol/JsonApiRequestSerializer.h"

namespace Sorn::Security::Filters {
namespace {

// GetSecurityMessageTemplate returns these texts as they stand; a placeholder such as {1} is not
// filled in there.
constexpr std::pair<std::string_view, std::string_view> kCatalog[] = {
    {"sorn.security.saml.token.missing", "Missing SAML token"},
    {"sorn.security.saml.private.key.missing", "Missing private key"},
    {"sorn.security.authentication.required", "Authentication required"},
    {"sorn.security.saml.token.missing.parameter", "Missing parameter: {1}"},
};

// The first three name entries of the security context, created and expires are fields of the
// timestamp's map, and value is a field of the signature's map, beside the token.
constexpr char kSignatureKey[] = "signature";
constexpr char kTimestampKey[] = "timestamp";
constexpr char kSignatureAlgorithmKey[] = "signatureAlgorithm";
constexpr char kCreated[] = "created";
constexpr char kExpires[] = "expires";
constexpr char kValue[] = "value";
// What the holder-of-key handler is told, whatever the request used: it only
// checks that the entry is present.
constexpr char kForwardedAlgorithm[] = "RS256";
// Both limits are in bytes and apply to text the caller chose, which would otherwise set the
// length of a log line.
constexpr std::size_t kMaxLoggedAlgorithm = 64;
constexpr std::size_t kMaxLoggedId = 128;

int64_t SystemNow() { return DateTime::Now().seconds; }

// Null when the entry is absent. The pointer leads into the context itself, so it must not be used
// after that entry is erased; Check copies what it needs before it rewrites the context.
const Core::SecurityContextValue* Effective(const Core::ExecutionContext::SecurityContext& context,
                                            const char* key) {
  const auto it = context.find(key);
  return it == context.end() ? nullptr : &it->second.Get();
}

// Outside input in a log line: bounded.
std::string Bounded(const std::string& text, std::size_t limit) {
  // The suffix comes on top of the limit: with a limit of 128, a text of 200 bytes becomes its
  // first 128 bytes followed by "... (200 bytes)".
  if (text.size() <= limit) return text;
  return text.substr(0, limit) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Passes the signed bytes on to the request's verifier and digests them,
// after the key, with SHA-256: the digest names what was signed and by whom.
// The signature bytes would not do: some schemes give several valid
// signatures (or encodings of one) for the same text.
class DigestingVerifier final : public Dsig::Verifier {
 public:
  DigestingVerifier(Dsig::VerifierPtr inner, const std::string& key)
      : inner_(std::move(inner)), context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    // ok_ stays false after the first OpenSSL failure: later Digest calls do nothing and Final
    // returns an empty string, which AcceptOnce refuses. A failed digest therefore never lets a
    // call pass unrecorded.
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
    // The key's length first, so that no key and text can pass for another pair.
    const std::string length = std::to_string(key.size()) + ":";
    // Key "ab" with text "c" is digested as "2:abc", key "a" with text "bc" as "1:abc"; without
    // the length both would give the same digest.
    Digest(length.data(), length.size());
    Digest(key.data(), key.size());
  }

  void Update(const char* bytes, std::size_t length) override {
    // Both consumers must get the same bytes in the same order, or the digest would name something
    // other than the text that was verified.
    inner_->Update(bytes, length);
    Digest(bytes, length);
  }
  bool Verify(const std::string& signature, BaseMessageList& messages) override {
    // The result is the inner verifier's alone. A digest failure does not show here but later, as
    // an empty Final.
    return inner_->Verify(signature, messages);
  }

  // Empty when OpenSSL failed.
  std::string Final() {
    // To be called once, after the last Update, since it finishes the OpenSSL context. The result
    // is raw bytes, not hex, and may contain zero bytes, hence the explicit size.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) return {};
    return std::string(reinterpret_cast<const char*>(digest), size);
  }

 private:
  void Digest(const char* bytes, std::size_t length) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes, length) == 1;
  }

  Dsig::VerifierPtr inner_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
  bool ok_ = false;
};

// Every refusal: Unauthenticated with "sorn.security.authentication.required".
void RefuseUnauthenticated(Core::ResultCallback& cb) {
  // The answer is the same whatever went wrong, so the caller does not learn which check failed;
  // the reason goes to the log and the counters.
  const BaseMessageList messages{
      BaseMessage("sorn.security.authentication.required",
                  GetSecurityMessageTemplate("sorn.security.authentication.required"), {})};
  const std::shared_ptr<const Data::ErrorValue> base =
      Std::MakeError<Com::Morvex::Sorn::Std::Errors::Unauthenticated>();
  // The ready-made error is const, so its name and fields are copied into a new one that can take
  // the messages. Without a ready-made error the name is spelled out here and the fields are left
  // empty.
  std::shared_ptr<Data::ErrorValue> error = Data::ErrorValue::Create(
      base ? base->GetName() : std::string("com.morvex.sorn.std.errors.unauthenticated"));
  if (base) {
    for (const auto& [name, value] : base->GetFields()) error->SetField(name, value);
  }
  Data::DataValuePtr messageValue;
  BaseMessageList conversion;
  // If the conversion fails, the error is still sent, just without its "messages" field: the
  // callback has to be answered either way.
  if (Data::BaseMessagesToValue(messages, messageValue, conversion)) {
    error->SetField("messages", messageValue);
  }
  Core::InvokeResultCb(cb, Core::MethodResult::CreateError(std::move(error)), Progress::Final());
}

// "[AsyncSamlVerifierFilter] " + what + ". RequestId: ..." at error level;
// false when the line was left out to keep within the rate bound.
bool WriteRefusalLine(Log::Logger* logger, Log::LineLimiter& limiter, const std::string& what,
                      const std::string& requestId, const Core::MethodIdentifier& method) {
  // The number of lines left out is reported just before the next line that is admitted, so a gap
  // in the log can be recognised as one.
  uint64_t suppressed = 0;
  if (!limiter.Admit(suppressed)) return false;
  if (suppressed > 0) {
    SORN_LOG(logger, 4) << "[AsyncSamlVerifierFilter] " << suppressed
                        << " refusal lines were left out.";
  }
  SORN_LOG(logger, 4) << "[AsyncSamlVerifierFilter] " << what
                      << ". RequestId: " << Bounded(requestId, kMaxLoggedId)
                      << " Method:" << method.GetFullName();
  return true;
}

// SHA-256 of the key text: the key's name in the replay store.
ReplayStore::Digest KeyDigest(const std::string& key) {
  ReplayStore::Digest digest{};
  unsigned int size = 0;
  // A failure gives a value-initialised digest, which AcceptOnce tests for and refuses instead of
  // using it as a key's name.
  if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return {};
  }
  return digest;
}

// The line of a store's refusal, and the reason it is counted under.
bool RefuseRecord(ReplayStore::Outcome outcome, TokenRefusal& reason, std::string& what) {
  // True means refuse. A full key and a full store share one reason and one line, so the log does
  // not tell them apart.
  switch (outcome) {
    case ReplayStore::Outcome::kRecorded:
      return false;
    case ReplayStore::Outcome::kReplayed:
      reason = TokenRefusal::kReplayed;
      what = "Signature replayed";
      return true;
    case ReplayStore::Outcome::kKeyFull:
    case ReplayStore::Outcome::kStoreFull:
      reason = TokenRefusal::kSignatureStoreFull;
      what = "Signature store full";
      return true;
  }
  // Reached for a value outside the enumerators: the call is refused, with the reason and text the
  // caller had set beforehand.
  return true;
}

}  // namespace

std::string GetSecurityMessageTemplate(std::string_view id) {
  for (const auto& [known, text] : kCatalog) {
    if (known == id) return std::string(text);
  }
  return "Unknown message.";
}

std::streamsize VerifierStreambuf::xsputn(const char* bytes, std::streamsize count) {
  // Update returns nothing, so the stream is told that all bytes were taken; whether they were the
  // right ones shows only in Verify.
  verifier_->Update(bytes, static_cast<std::size_t>(count));
  return count;
}

// No put area is ever set, so single characters written to the stream arrive here one at a time.
// An eof argument carries no byte and is answered with success.
VerifierStreambuf::int_type VerifierStreambuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char byte = traits_type::to_char_type(c);
  verifier_->Update(&byte, 1);
  // Any value but eof means success; a constant avoids returning a raw char, where the byte 0xFF
  // could be taken for eof on platforms with signed char.
  return 1;
}

std::shared_ptr<AsyncSamlVerifierFilter> AsyncSamlVerifierFilter::Create(
    Core::AsyncApiProviderPtr next, Dsig::VerifierFactoryPtr factory, KeyExtractor keyExtractor,
    std::shared_ptr<Log::Logger> logger, std::shared_ptr<ReplayStore> replays) {
  // The filter must be owned by a shared_ptr, because Check calls shared_from_this when a call has
  // to wait for its signer.
  return std::make_shared<AsyncSamlVerifierFilter>(std::move(next), std::move(factory),
                                                   std::move(keyExtractor), std::move(logger),
                                                   kClockTolerance, &SystemNow, std::move(replays));
}

AsyncSamlVerifierFilter::AsyncSamlVerifierFilter(Core::AsyncApiProviderPtr next,
                                                 Dsig::VerifierFactoryPtr factory,
                                                 KeyExtractor keyExtractor,
                                                 std::shared_ptr<Log::Logger> logger,
                                                 int64_t clockTolerance, int64_t (*now)(),
                                                 std::shared_ptr<ReplayStore> replays)
    : next_(std::move(next)),
      factory_(std::move(factory)),
      keyExtractor_(std::move(keyExtractor)),
      logger_(std::move(logger)),
      clockTolerance_(clockTolerance),
      now_(now),
      replays_(std::move(replays)) {}

std::shared_ptr<Core::ExecutionContext> AsyncSamlVerifierFilter::CopyCtx(
    const std::shared_ptr<const Core::ExecutionContext>& context) {
  // A null context gives an empty copy, not a null one. The copied entries carry plain values
  // without their wrapped ones, and the source is left as it is.
  auto copy = std::make_shared<Core::ExecutionContext>();
  if (!context) return copy;
  CopyOriganlEntries(
      context->GetApplicationContext(), copy->GetApplicationContext(),
      [](const Core::WrapT& entry) { return !entry.wrapped || !entry.value.empty(); });
  CopyOriganlEntries(context->GetSecurityContext(), copy->GetSecurityContext(),
                     [](const Core::SecurityContextWrappedEntry& entry) {
                       // An entry without a wrapped value is kept even when its plain value is
                       // empty. With one, the wrapped value's kind decides which plain field must
                       // be filled: a wrapped text beside an empty plain text is dropped, a
                       // wrapped map beside a filled plain map is kept.
                       if (!entry.wrapped) return true;
                       switch (entry.wrapped->kind) {
                         case Core::SecurityContextValue::kText:
                           return !entry.value.text.empty();
                         case Core::SecurityContextValue::kMap:
                           return !entry.value.map.empty();
                         default:
                           return false;
                       }
                     });
  return copy;
}

void AsyncSamlVerifierFilter::Refuse(Core::ResultCallback& cb) const { RefuseUnauthenticated(cb); }

bool AsyncSamlVerifierFilter::LogFailure(TokenRefusal reason, const std::string& what,
                                         const std::string& requestId,
                                         const Core::MethodIdentifier& method) {
  // Counted before the rate bound is asked, so the counters stay exact even while lines are being
  // left out.
  TokenRefusalLog::Process().Count(reason);
  return LogLine(what, requestId, method);
}

bool AsyncSamlVerifierFilter::LogLine(const std::string& what, const std::string& requestId,
                                      const Core::MethodIdentifier& method) {
  return WriteRefusalLine(logger_.get(), limiter_, what, requestId, method);
}

bool AsyncSamlVerifierFilter::TimestampHolds(const Core::SecurityContextValue& timestamp,
                                             int64_t& until) const {
  // A timestamp that is no map, lacks a field or does not parse is refused just like an expired
  // one. The value of until counts only when the result is true.
  if (timestamp.kind != Core::SecurityContextValue::kMap) return false;
  const auto created = timestamp.map.find(kCreated);
  const auto expires = timestamp.map.find(kExpires);
  if (created == timestamp.map.end() || expires == timestamp.map.end()) return false;
  DateTime from;
  DateTime to;
  if (!DateTime::Parse(created->second, from) || !DateTime::Parse(expires->second, to)) {
    return false;
  }
  // Compared as instants, whatever zone each is written in. The window may
  // not be longer than the clock tolerance, so a signed request cannot be
  // replayed for longer than that.
  if (from.seconds >= to.seconds || to.seconds - from.seconds > clockTolerance_) return false;
  const int64_t now = now_();
  // With a tolerance of 600, created 1000 and expires 1300 hold from 400 to 1900, both ends
  // included, and until is 1900. The replay record has to last that long: forgotten at 1300, the
  // same request could pass again for another 600 seconds.
  until = to.seconds + clockTolerance_;
  return from.seconds - clockTolerance_ <= now && now <= until;
}

bool AsyncSamlVerifierFilter::AcceptOnce(const std::string& key, const std::string& digest,
                                         int64_t until, Core::AsyncActivation& activation,
                                         const std::string& requestId,
                                         const Core::MethodIdentifier& method) {
  ReplayStore::Digest signed_{};
  const ReplayStore::Digest keyName = KeyDigest(key);
  // The size is checked before the copy below, which writes into an array of fixed size. An empty
  // digest from a failed Final ends here too.
  if (digest.size() != signed_.size() || keyName == ReplayStore::Digest{}) {
    // Not told apart from a replay, so not accepted.
    LogFailure(TokenRefusal::kSignatureStoreFull, "Signature not recorded", requestId, method);
    return false;
  }
  std::copy(digest.begin(), digest.end(), signed_.begin());
  TokenRefusal reason = TokenRefusal::kReplayed;
  std::string what;
  // This looks the request up without recording it. A call refused later in the chain, by
  // authentication or authorisation, thus takes no room in the store.
  if (RefuseRecord(replays_->Check(keyName, signed_, now_()), reason, what)) {
    LogFailure(reason, what, requestId, method);
    return false;
  }
  // Key name, digest and expiry travel with the call as one request value, which ReplayRecorder
  // reads back with ReadPending.
  activation.GetRequestValues()[kReplayRecordKey] = ReplayStore::Pending(keyName, signed_, until);
  return true;
}

void AsyncSamlVerifierFilter::Invoke(Core::MethodIdentifierPtr methodId,
                                     std::shared_ptr<const Data::DataValue> input,
                                     Core::AsyncActivationPtr activation, Core::ResultCallback cb) {
  // True allows one wait for an unknown signer; the repeated check passes false.
  Check(std::move(methodId), std::move(input), std::move(activation), std::move(cb), true);
}

void AsyncSamlVerifierFilter::Check(Core::MethodIdentifierPtr methodId,
                                    std::shared_ptr<const Data::DataValue> input,
                                    Core::AsyncActivationPtr activation, Core::ResultCallback cb,
                                    bool mayWait) {
  // Without an activation or a context there is no scheme, and the call is passed on. Past the
  // scheme test below, activation and context are therefore known to be non-null.
  const std::shared_ptr<Core::ExecutionContext> context =
      activation ? activation->GetExecutionContext() : nullptr;
  const Core::SecurityContextValue* scheme =
      context ? Effective(context->GetSecurityContext(), kSchemeIdKey) : nullptr;
  if (!scheme || scheme->text != kSamlHokScheme) {
    next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
    return;
  }
  std::string requestId;
  // The id is part of the text that is serialized for the signature and of each log line, so a
  // call without one is refused here, with neither a line nor a count.
  if (!Core::GetRequestId(activation->GetRequestValues(), requestId)) {
    Refuse(cb);
    return;
  }
  // This is the call's own context, not a copy: the rewriting further down is also what the next
  // link sees.
  auto& security = context->GetSecurityContext();
  const Core::SecurityContextValue* signature = Effective(security, kSignatureKey);
  const Core::SecurityContextValue* timestampEntry = Effective(security, kTimestampKey);
  const Core::SecurityContextValue* algorithmEntry = Effective(security, kSignatureAlgorithmKey);
  if (!signature || !timestampEntry || !algorithmEntry) {
    LogFailure(TokenRefusal::kMalformed, "Invalid security context", requestId, *methodId);
    Refuse(cb);
    return;
  }
  // Copies, because the entries these pointers lead to are erased or overwritten before the values
  // are used for the last time.
  const Core::SecurityContextValue timestamp = *timestampEntry;
  const std::string algorithm = algorithmEntry->text;
  int64_t until = 0;
  // Judged before the token is read, so a stale request costs no key extraction and starts no
  // certificate fetch.
  if (!TimestampHolds(timestamp, until)) {
    LogFailure(TokenRefusal::kOutsideValidity, "Invalid timestamp", requestId, *methodId);
    Refuse(cb);
    return;
  }
  // Only the presence of both fields is tested; what they contain is judged by the key extractor
  // and the verifier.
  const auto token = signature->map.find(kSamlTokenKey);
  const auto value = signature->map.find(kValue);
  if (signature->kind != Core::SecurityContextValue::kMap || token == signature->map.end() ||
      value == signature->map.end()) {
    LogFailure(TokenRefusal::kMalformed, "Invalid Signature entry", requestId, *methodId);
    Refuse(cb);
    return;
  }
  // Both texts outlive the signature entry: the value is verified, and the token handed on, after
  // that entry has been erased.
  const std::string tokenText = token->second;
  const std::string signatureValue = value->second;

  TokenRefusal why = TokenRefusal::kMalformed;
  const std::string key = keyExtractor_(tokenText, why);
  // Nothing of the call has been changed yet: after the fetch it is checked
  // again from the start (the timestamp too).
  if (key.empty() && why == TokenRefusal::kUnknownSigner && mayWait && signerWait_ &&
      signerWait_->Await([self = shared_from_this(), methodId, input, activation, cb] {
        // With false, a signer still unknown after the fetch is refused instead of waiting again.
        // The lambda copies its arguments, since the call goes on below with the originals when
        // Await returns false, and holding self keeps the filter alive until it runs.
        self->Check(methodId, input, activation, cb, false);
      })) {
    // The callback has not been answered at this point; the repeated check does that.
    return;
  }
  if (key.empty()) {
    // The token itself was refused: say why, which the next line cannot.
    TokenRefusalLog::Process().Refused(why, requestId, methodId->GetFullName());
  }
  // Collects the verifier's messages, which are neither logged nor sent to the caller.
  BaseMessageList discarded;
  const Dsig::VerifierPtr checker = factory_->Create(algorithm, key, discarded);
  if (!checker) {
    // A key that the algorithm cannot use (an EC key with RS256) is a bad
    // signature; no key at all was counted above with the token's reason.
    const std::string what = "Invalid algorithm/key. Algorithm: [" +
                             Bounded(algorithm, kMaxLoggedAlgorithm) + "] Key: [" + key + "]";
    if (key.empty()) {
      LogLine(what, requestId, *methodId);
    } else {
      LogFailure(TokenRefusal::kBadSignature, what, requestId, *methodId);
    }
    Refuse(cb);
    return;
  }

  // The request as it was signed: the signature itself removed, the other
  // entries as sent. Setting a value leaves a wrapped value in place.
  Core::SecurityContextValue text;
  text = kSamlHokScheme;
  security[kSchemeIdKey].value = text;
  // From here on the signature pointer must not be used. The links after this one do not see the
  // entry either.
  security.erase(kSignatureKey);
  // Erasing first also drops a wrapped timestamp, so the entry set next is a plain value and
  // CopyCtx keeps it.
  security.erase(kTimestampKey);
  security[kTimestampKey].value = timestamp;
  text = algorithm;
  security[kSignatureAlgorithmKey].value = text;

  // The serializer writes through VerifierStreambuf into this object, so the request is verified
  // and digested as it is produced, without being held in memory as one text. The canonical
  // context has to be taken after the rewriting above, or the signature would be checked against
  // the wrong text.
  const auto verifier = std::make_shared<DigestingVerifier>(checker, key);
  const std::shared_ptr<const Core::ExecutionContext> canonical = CopyCtx(context);
  std::shared_ptr<const Data::ErrorValue> ignored;
  Protocol::Json::JsonApiRequestSerializer<Protocol::Json::Secure> writer;
  writer.Serialize(requestId, methodId, input, canonical,
                   ORange(std::make_shared<VerifierStreambuf>(verifier)), ignored);
  if (!verifier->Verify(signatureValue, discarded)) {
    const bool logged =
        LogFailure(TokenRefusal::kBadSignature, "Signature mismatch", requestId, *methodId);
    // The request is serialized a second time only if the refusal line was admitted and the logger
    // opens a record at this level, so a flood of bad signatures does not double the work.
    if (auto record = logged && logger_ ? logger_->Open(1) : nullptr) {
      // Secret input values are masked: this text goes to a log file.
      auto buffer = std::make_shared<std::stringbuf>();
      // Where the input holds secret values, this masked text differs from the bytes that were
      // verified, so it cannot be used to recompute the signature.
      Protocol::Json::JsonApiRequestSerializer<Protocol::Json::Masked> masked;
      masked.Serialize(requestId, methodId, input, canonical, ORange(buffer), ignored);
      record->Stream() << "[AsyncSamlVerifierFilter] Cannonical Message: "
                       << Bounded(buffer->str(), kMaxLoggedText);
    }
    Refuse(cb);
    return;
  }
  // Comes after Verify, so requests with a bad signature never reach the replay store. AcceptOnce
  // has already logged and counted its refusal; only the answer is left to give.
  if (!AcceptOnce(key, verifier->Final(), until, *activation, requestId, *methodId)) {
    Refuse(cb);
    return;
  }
  // Set only once every check has passed: a refused call does not get the entries that the
  // authentication handler reads.
  auto& values = activation->GetRequestValues();
  values[kSchemeIdKey] = kSamlHokScheme;
  values[kSamlHokTokenKey] = tokenText;
  values[kSamlHokTokenAlgorithmKey] = kForwardedAlgorithm;
  next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
}

ReplayRecorder::ReplayRecorder(Core::AsyncApiProviderPtr next, std::shared_ptr<ReplayStore> replays,
                               std::shared_ptr<Log::Logger> logger, int64_t (*now)())
    : next_(std::move(next)),
      replays_(std::move(replays)),
      logger_(std::move(logger)),
      now_(now ? now : &SystemNow) {}

void ReplayRecorder::Invoke(Core::MethodIdentifierPtr methodId,
                            std::shared_ptr<const Data::DataValue> input,
                            Core::AsyncActivationPtr activation, Core::ResultCallback cb) {
  // Calls of other schemes carry no record, because the filter attaches one only to a request it
  // has verified.
  if (!activation || !activation->GetRequestValues().contains(kReplayRecordKey)) {
    next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
    return;
  }
  auto& values = activation->GetRequestValues();
  const auto record = values.find(kReplayRecordKey);
  ReplayStore::Digest key{};
  ReplayStore::Digest digest{};
  int64_t until = 0;
  // Must come before the erase, which destroys the text being read. The record is then removed
  // whatever the outcome, so later links do not see it.
  const bool read = ReplayStore::ReadPending(record->second, key, digest, until);
  values.erase(record);
  // These apply when the record cannot be read, since Record is then not called; otherwise
  // RefuseRecord replaces them for each refusal it knows.
  TokenRefusal reason = TokenRefusal::kReplayed;
  std::string what = "Signature not recorded";
  // Another call with the same request may have been recorded while this
  // one was being authenticated.
  if (!read || RefuseRecord(replays_->Record(key, digest, until, now_()), reason, what)) {
    std::string requestId;
    // The result is not needed: the id serves only the log line, and the call is refused in any
    // case.
    Core::GetRequestId(values, requestId);
    // A record that could not be read is counted like a digest that could not be made in
    // AcceptOnce: as not stored, not as a replay.
    TokenRefusalLog::Process().Count(read ? reason : TokenRefusal::kSignatureStoreFull);
    WriteRefusalLine(logger_.get(), limiter_, what, requestId, *methodId);
    RefuseUnauthenticated(cb);
    return;
  }
  next_->Invoke(std::move(methodId), std::move(input), std::move(activation), std::move(cb));
}

}  // namespace Sorn::Security::Filters
