/*
 * Runs signed holder-of-key calls through the signature filter and checks which are forwarded,
 * which are refused and what is logged. A Call supplies both the canonical text that is signed and
 * the activation and input that arrive, so a test causes a mismatch by changing one side only. The
 * fixture chains the filter to a recorder and then to a provider that keeps the activations it
 * gets; filter and recorder share one replay store. A refusal comes back through the callback,
 * while a forwarded call leaves the result null. Tests that need another cache, store or clock
 * rebuild the filter, because it gets these when it is made.
 */
#include "auth/AsyncSamlVerifierFilter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/CryptoVerifier.h"
#include "auth/SamlAuthnHandlers.h"
#include "collector/runtime/Service.h"
#include "sorn/core/call/RequestId.h"
#include "sorn/core/common/DateTime.h"
#include "sorn/core/data/DataValue.h"
#include "tests/auth/AuthTestSupport.h"

namespace {

using namespace AuthTest;

using Sorn::Core::AsyncActivation;
using Sorn::Core::ExecutionContext;
using Sorn::Core::SecurityContextValue;
using Sorn::Security::Filters::AsyncSamlVerifierFilter;
using Sorn::Security::Filters::ReplayRecorder;
using Sorn::Security::Filters::ReplayStore;

// Framework log records as (level, text).
class RecordingLogger : public Sorn::Log::Logger {
 public:
  struct Line {
    unsigned level;
    std::string text;
  };
  std::unique_ptr<Sorn::Log::LogRecord> Open(unsigned level) override {
    return std::make_unique<Record>(*this, level);
  }
  std::vector<Line> lines;

 private:
  class Record : public Sorn::Log::LogRecord {
   public:
    Record(RecordingLogger& owner, unsigned level) : owner_(owner), level_(level) {}
    // The line is added when the record is destroyed, once all its text has been streamed; an open
    // record is not in lines yet. The owner is held by reference, so the logger must outlive its
    // records.
    ~Record() override { owner_.lines.push_back({level_, stream_.str()}); }
    std::ostream& Stream() override { return stream_; }

   private:
    RecordingLogger& owner_;
    unsigned level_;
    std::ostringstream stream_;
  };
};

int64_t Now() { return Sorn::DateTime::Now().seconds; }

const char kService[] = "com.morvex.stats.provider.queries";
const char kMethod[] = "execute";
// Must stay equal to kService, a dot and kMethod, since the expected log lines end with it. The
// canonical text below spells out both ids again as literals.
const char kMethodName[] = "com.morvex.stats.provider.queries.execute";

// Cache, store, logger and filter are new for each test, but the fixture and the proxy belong to
// the whole suite. A test that changes the proxy's mode therefore has to set it back.
class AsyncSamlVerifierFilterTest : public AuthTest::TokenSuite {
 protected:
  void SetUp() override {
    cache_ = CertificateCache::Create(proxy_->Port(), mainLoop_);
    // The recorder and the filter get the same store: what the recorder notes at the inner end of
    // the chain is what the filter finds when the same signature comes again.
    filter_ = AsyncSamlVerifierFilter::Create(
        std::make_shared<ReplayRecorder>(next_, replays_, logger_),
        std::make_shared<Sorn::Security::Openssl::Dsig::CryptoVerifierFactory>(),
        SamlVerifyKeyExtractor(cache_), logger_, replays_);
  }

  // A holder-of-key call as the request reader and the HTTP layer leave it:
  // the request id in the activation, the entries in the security context.
  struct Call {
    std::string requestId = "req-7";
    std::string token;
    std::string algorithm = "RS256";
    // By default the window is 70 s long, from 10 s ago to 60 s ahead, well inside the limit of
    // 600 s. The strings go unchanged into both the signed text and the security context.
    std::string created = Stamp(Now() - 10, true);
    std::string expires = Stamp(Now() + 60, true);
    std::string queryId = "q-1";
  };

  // The canonical text, written out here independently of the request writer.
  static std::string Canonical(const Call& c) {
    // There are no spaces, and the keys stand in alphabetical order at each level, for example id,
    // jsonrpc, method, params. The token and the signature value are left out, as a signature
    // cannot cover itself. One byte of difference from the filter's own text makes a correctly
    // signed call fail.
    return std::string(R"({"id":")") + c.requestId +
           R"(","jsonrpc":"2.0","method":"invoke","params":{"ctx":{"appCtx":{"opId":"op-1"},)"
           R"("securityCtx":{"schemeId":"com.morvex.sorn.std.security.saml_hok_token",)"
           R"("signatureAlgorithm":")" +
           c.algorithm + R"(","timestamp":{"created":")" + c.created + R"(","expires":")" +
           c.expires + R"("}}},"input":{"STRUCTURE":{"operation-input":{"query_id":")" + c.queryId +
           R"("}}},"operationId":"execute","serviceId":"com.morvex.stats.provider.queries"}})";
  }

  // The signature is a separate argument so that a test can attach one made with another key or
  // for other contents. queryId is not used here; it arrives through Input.
  std::shared_ptr<AsyncActivation> Activation(const Call& c, const std::string& signature) {
    auto context = std::make_shared<ExecutionContext>();
    context->GetApplicationContext()["opId"] = std::string("op-1");
    auto& security = context->GetSecurityContext();
    security[kSchemeIdKey] = Text(kSamlHokScheme);
    security["signatureAlgorithm"] = Text(c.algorithm);
    security["timestamp"] = Map({{"created", c.created}, {"expires", c.expires}});
    security["signature"] = Map({{"samlToken", c.token}, {"value", signature}});
    auto activation = AsyncActivation::Create(context);
    // An empty id leaves the request values without one, which is how a test gets a call with no
    // request id.
    if (!c.requestId.empty()) Sorn::Core::SetRequestId(activation->GetRequestValues(), c.requestId);
    return activation;
  }

  // The structure name and the field name must match the STRUCTURE part of the canonical text.
  static std::shared_ptr<const Sorn::Data::DataValue> Input(const std::string& queryId) {
    auto input = Sorn::Data::StructValue::Create("operation-input");
    input->SetField("query_id", Sorn::Data::StringValue::Create(queryId));
    return input;
  }

  // Runs the filter; the refusal, if any, must arrive before Invoke returns.
  Sorn::Core::MethodResultPtr Run(const std::shared_ptr<AsyncActivation>& activation,
                                  const std::string& queryId = "q-1") {
    // Null means that nobody refused, not that the call arrived: the recording provider drops its
    // callback. Tests therefore look at next_->calls as well. The callback writes to this local by
    // reference, so it must not run after Run has returned.
    Sorn::Core::MethodResultPtr result;
    filter_->Invoke(Sorn::Core::MethodIdentifier::Create(
                        Sorn::Core::InterfaceIdentifier::Create(kService), kMethod),
                    Input(queryId), activation,
                    [&](Sorn::Core::MethodResultPtr r, Sorn::Progress,
                        Sorn::Core::ResultContinuation) { result = std::move(r); });
    return result;
  }

  // The digest is not derived from c.algorithm, so a caller that sets RS512 must pass sha512 too.
  // The defaults fit the default RS256.
  std::string Signed(const Call& c, const std::string& key = "client-rsa.key",
                     const std::string& digest = "sha256") {
    return fixture_->Sign(fixture_->Path(key), Canonical(c), digest);
  }

  // ASSERT macros need a void function, and they leave only this function: after a failure here
  // the calling test goes on.
  static void ExpectRefused(const Sorn::Core::MethodResultPtr& result) {
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->GetError(), nullptr);
    EXPECT_EQ(result->GetError()->GetName(), "com.morvex.sorn.std.errors.unauthenticated");
    Sorn::BaseMessageList ignored;
    Sorn::Data::DataValuePtr messages;
    ASSERT_TRUE(result->GetError()->GetField("messages", messages, ignored));
    auto list = std::dynamic_pointer_cast<const Sorn::Data::ListValue>(messages);
    // This has to stop the check rather than just report, because front() on an empty list is
    // undefined.
    ASSERT_TRUE(list && list->size() == 1);
    Sorn::Data::DataValuePtr id;
    ASSERT_TRUE(std::static_pointer_cast<const Sorn::Data::CompoundValue>(list->front())
                    ->GetField("id", id, ignored));
    EXPECT_EQ(std::static_pointer_cast<const Sorn::Data::StringValue>(id)->GetValue(),
              "sorn.security.authentication.required");
    Sorn::Data::DataValuePtr type;
    // Only the presence of the field is checked, not its value.
    EXPECT_TRUE(result->GetError()->GetField("error_type", type, ignored));
  }

  // Compared byte for byte with what the filter logs, including the missing space after "Method:".
  // The default id is that of a default Call.
  std::string ErrorLine(const std::string& what, const std::string& requestId = "req-7") const {
    return "[AsyncSamlVerifierFilter] " + what + ". RequestId: " + requestId +
           " Method:" + kMethodName;
  }
  // Keeps the order of writing, so tests can match lines to calls by position. Refusals are
  // expected at level 4, the checked text at level 1.
  std::vector<std::string> Lines(unsigned level) const {
    std::vector<std::string> out;
    for (const auto& line : logger_->lines) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }

  // Members are destroyed in reverse order: the filter, whose key extractor was given the cache,
  // goes first, and this loop, which the cache was created with, goes last.
  Service mainLoop_;
  std::shared_ptr<CertificateCache> cache_;
  std::shared_ptr<RecordingProvider> next_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<ReplayStore> replays_ = std::make_shared<ReplayStore>();
  std::shared_ptr<AsyncSamlVerifierFilter> filter_;
};

TEST_F(AsyncSamlVerifierFilterTest, RequestSignedWithTheConfirmationKeyIsForwarded) {
  struct Case {
    const char* token;
    const char* key;
    const char* algorithm;
    const char* digest;
  };
  // The key must be the one the token confirms, and the digest the one the algorithm names. The
  // rows cover two digests with an RSA key and one with an EC key.
  for (const Case& c : {Case{"admin-hok-rsa", "client-rsa.key", "RS256", "sha256"},
                        Case{"admin-hok-rsa", "client-rsa.key", "RS512", "sha512"},
                        Case{"admin-hok-ec", "client-ec.key", "ES256", "sha256"}}) {
    SCOPED_TRACE(c.algorithm);
    Call call;
    call.token = fixture_->Token(c.token);
    call.algorithm = c.algorithm;
    // Without this, calls[0] below would still be the first row's call.
    next_->calls.clear();
    EXPECT_EQ(Run(Activation(call, Signed(call, c.key, c.digest))), nullptr);
    ASSERT_EQ(next_->calls.size(), 1u);
    const auto& activation = next_->calls[0];
    // The filter hands the scheme, the token and an algorithm on in the request values, and takes
    // the used signature out of the security context. The timestamp stays there.
    const auto& values = activation->GetRequestValues();
    EXPECT_EQ(values.at(kSchemeIdKey), kSamlHokScheme);
    EXPECT_EQ(values.at(kSamlHokTokenKey), call.token);
    EXPECT_EQ(values.at(kSamlHokTokenAlgorithmKey), "RS256");  // whatever was used
    const auto& security = activation->GetExecutionContext()->GetSecurityContext();
    EXPECT_FALSE(security.contains("signature"));
    EXPECT_EQ(security.at("timestamp").Get().map.at("created"), call.created);
  }
  // A signature that holds leaves no trace in the log, not even the canonical text at debug level.
  EXPECT_TRUE(logger_->lines.empty());
}

TEST_F(AsyncSamlVerifierFilterTest, OtherSchemesPassUnchanged) {
  // The empty string stands for a call without any scheme entry.
  for (const char* scheme : {kSamlBearerScheme, ""}) {
    auto context = std::make_shared<ExecutionContext>();
    if (*scheme) context->GetSecurityContext()[kSchemeIdKey] = Text(scheme);
    // A plain text here would be refused as an invalid entry under the holder-of-key scheme;
    // passing shows that the filter does not look at it for other schemes.
    context->GetSecurityContext()["signature"] = Text("anything");
    auto activation = AsyncActivation::Create(context);
    EXPECT_EQ(Run(activation), nullptr);
    EXPECT_TRUE(activation->GetRequestValues().empty());
    EXPECT_TRUE(context->GetSecurityContext().contains("signature"));
  }
  EXPECT_EQ(next_->calls.size(), 2u);
}

TEST_F(AsyncSamlVerifierFilterTest, WrongKeyOrChangedInputIsASignatureMismatch) {
  Call call;
  call.token = fixture_->Token("admin-hok-rsa");
  ExpectRefused(Run(Activation(call, Signed(call, "stranger-rsa.key"))));
  // Signed correctly, but the input that arrives differs in one byte.
  ExpectRefused(Run(Activation(call, Signed(call)), "q-2"));
  EXPECT_TRUE(next_->calls.empty());
  EXPECT_EQ(Lines(4), (std::vector<std::string>{ErrorLine("Signature mismatch"),
                                                ErrorLine("Signature mismatch")}));
  // The debug line shows what was checked.
  const auto debug = Lines(1);
  ASSERT_EQ(debug.size(), 2u);
  // The filter builds its text from the input that arrived, so the second debug line must show q-2
  // although q-1 was signed.
  Call changed = call;
  changed.queryId = "q-2";
  EXPECT_EQ(debug[1], "[AsyncSamlVerifierFilter] Cannonical Message: " + Canonical(changed));
}

TEST_F(AsyncSamlVerifierFilterTest, AlgorithmMustFitTheKey) {
  Call call;
  call.token = fixture_->Token("admin-hok-ec");
  // The refusal line quotes the key in the extractor's form, so the expected text is computed from
  // the token. It must be taken before the token is replaced below.
  const std::string key = SamlVerifyKeyExtractor(cache_)(call.token);
  // The algorithm is still the default RS256. The call is refused for the pairing itself, so the
  // log does not speak of a signature mismatch.
  ExpectRefused(Run(Activation(call, Signed(call, "client-ec.key"))));  // RS256 over EC
  call.token = fixture_->Token("admin-bearer");  // no confirmation key at all
  ExpectRefused(Run(Activation(call, Signed(call))));
  EXPECT_EQ(Lines(4), (std::vector<std::string>{
                          ErrorLine("Invalid algorithm/key. Algorithm: [RS256] Key: [" + key + "]"),
                          ErrorLine("Invalid algorithm/key. Algorithm: [RS256] Key: []")}));
  EXPECT_TRUE(next_->calls.empty());
}

TEST_F(AsyncSamlVerifierFilterTest, TimestampMustHoldNowWithinAShortWindow) {
  // A fixed clock: 2030-01-01T00:00:30Z.
  filter_->SetClock([] { return int64_t{1893456030}; });
  const std::string created = "2030-01-01T00:10:00Z";
  struct Case {
    std::string created;
    std::string expires;
    bool valid;
  };
  // To pass, created must lie before expires, with at most 600 s between them, and now may be at
  // most 600 s past expires. For example, 00:10:00 to 00:20:00 is exactly 600 s and passes, while
  // one second more fails. On the early side the rows show only that 570 s is tolerated.
  const std::vector<Case> cases = {
      {created, "2030-01-01T00:20:00Z", true},   // 570 s before created: within tolerance
      {created, "2030-01-01T00:20:01Z", false},  // window of 601 s
      {created, created, false},                 // empty window
      {"2030-01-01T00:00:00Z", "2029-12-31T23:59:59Z", false},
      // The same instants in other zones: compared as times, not as texts.
      {"2030-01-01T01:10:00+01:00", "2029-12-31T19:20:00-05:00", true},
      {"2029-12-31T23:45:00Z", "2029-12-31T23:50:30Z", true},   // 600 s after expires
      {"2029-12-31T23:45:00Z", "2029-12-31T23:50:29Z", false},  // 601 s after expires
      {"not a time", "2030-01-01T00:20:00Z", false},
  };
  Call call;
  call.token = fixture_->Token("admin-hok-rsa");
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created + " " + c.expires);
    // The timestamp is part of the signed text, so each row needs its own signature. The rows
    // naming the same instants in other zones also differ as text, so they are not taken for
    // replays.
    call.created = c.created;
    call.expires = c.expires;
    const auto result = Run(Activation(call, Signed(call)));
    if (c.valid) {
      EXPECT_EQ(result, nullptr);
    } else {
      ExpectRefused(result);
      ++refused;
    }
  }
  // One line per refusal and none at this level for the rows that pass. The count comes from the
  // loop, so rows can be added freely.
  EXPECT_EQ(Lines(4), std::vector<std::string>(refused, ErrorLine("Invalid timestamp")));
}

TEST_F(AsyncSamlVerifierFilterTest, MalformedEntriesAreRefusedWithTheirLines) {
  Call call;
  call.token = fixture_->Token("admin-hok-rsa");
  const std::string signature = Signed(call);
  // Makes a fresh activation and changes it after signing, so each case has exactly one broken
  // entry and the edits do not add up.
  auto edit = [&](auto change) {
    auto activation = Activation(call, signature);
    change(activation->GetExecutionContext()->GetSecurityContext());
    return activation;
  };
  using Security = ExecutionContext::SecurityContext;
  ExpectRefused(Run(edit([](Security& s) { s.erase("timestamp"); })));
  ExpectRefused(Run(edit([](Security& s) { s.erase("signatureAlgorithm"); })));
  ExpectRefused(Run(edit([](Security& s) { s["timestamp"] = Text("2030-01-01T00:10:00Z"); })));
  ExpectRefused(Run(edit([](Security& s) { s["signature"] = Text("abc"); })));
  ExpectRefused(Run(edit([](Security& s) { s["signature"].value.map.erase("value"); })));
  // A missing entry and one of the wrong shape are told apart: no timestamp at all makes the
  // security context invalid, a timestamp given as text makes the timestamp invalid.
  EXPECT_EQ(Lines(4),
            (std::vector<std::string>{
                ErrorLine("Invalid security context"), ErrorLine("Invalid security context"),
                ErrorLine("Invalid timestamp"), ErrorLine("Invalid Signature entry"),
                ErrorLine("Invalid Signature entry")}));
  // Without a request id: refused, and nothing is logged.
  logger_->lines.clear();
  call.requestId.clear();
  ExpectRefused(Run(Activation(call, signature)));
  EXPECT_TRUE(logger_->lines.empty());
  EXPECT_TRUE(next_->calls.empty());
}

// An entry can hold a value, a wrapped value or both. The copy keeps the value and drops the
// wrapped one; an entry with only a wrapped value disappears, whether that is a text or a map.
TEST_F(AsyncSamlVerifierFilterTest, ContextCopyKeepsPlainValuesOnly) {
  auto context = std::make_shared<ExecutionContext>();
  auto& app = context->GetApplicationContext();
  app["plain"] = std::string("p");
  app["overridden"].value = "v";
  app["overridden"].wrapped = "w";
  app["onlyWrapped"].wrapped = "w";
  auto& security = context->GetSecurityContext();
  security["text"] = Text("t");
  security["wrappedText"].value = Text("v");
  security["wrappedText"].wrapped = Text("w");
  security["emptyUnderText"].wrapped = Text("w");
  security["emptyUnderMap"].wrapped = Map({{"k", "v"}});
  security["mapUnderMap"].value = Map({{"a", "b"}});
  security["mapUnderMap"].wrapped = Map({{"k", "v"}});
  const auto copy = AsyncSamlVerifierFilter::CopyCtx(context);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : copy->GetApplicationContext()) {
    EXPECT_FALSE(entry.wrapped);
    keys.push_back(key + "=" + entry.value);
  }
  for (const auto& [key, entry] : copy->GetSecurityContext()) {
    EXPECT_FALSE(entry.wrapped);
    // Text and map size are joined, so one string shows both: "text" gives t0, and the map with
    // one pair and no text gives 1.
    keys.push_back(key + "=" + entry.value.text + std::to_string(entry.value.map.size()));
  }
  // Application entries come first, then security entries, each in key order. The three keys that
  // had only a wrapped value are missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"overridden=v", "plain=p", "mapUnderMap=1", "text=t0",
                                            "wrappedText=v0"}));
}

}  // namespace

namespace {

// FakeNow is passed as a plain function and cannot capture, so its time lives at namespace scope.
// The value outlasts a test, so a test must set it before use.
int64_t fakeNow = 0;
int64_t FakeNow() { return fakeNow; }

TEST_F(AsyncSamlVerifierFilterTest, SignedRequestIsAcceptedOnceWithinItsWindow) {
  Call call;
  call.token = fixture_->Token("admin-hok-rsa");
  const std::string signature = Signed(call);
  EXPECT_EQ(Run(Activation(call, signature)), nullptr);
  // The very same request again, and again with the signature's base64 in
  // another (still decodable) form: refused, the first stays accepted.
  ExpectRefused(Run(Activation(call, signature)));
  ExpectRefused(Run(Activation(call, signature + "\n")));
  EXPECT_EQ(next_->calls.size(), 1u);
  // A client that retries signs again, with a new timestamp.
  call.created = Stamp(Now() - 9, true);
  EXPECT_EQ(Run(Activation(call, Signed(call))), nullptr);
  EXPECT_EQ(next_->calls.size(), 2u);
  const auto lines = Lines(4);
  // Only the line for the exact repeat is pinned; the wording for the other base64 form is left
  // open.
  ASSERT_GE(lines.size(), 1u);
  EXPECT_EQ(lines[0], ErrorLine("Signature replayed"));
}

// A holder-of-key call whose token's signer the cache does not know yet
// waits (on the API loop, bounded) for the fetch it asked for and passes
// within the same call.
TEST_F(AsyncSamlVerifierFilterTest, UnknownSignerWaitsForTheFetchAndPassesInTheSameCall) {
  // Creating a cache fetches at once, so the proxy must already be in this mode for the cache to
  // start without certificates.
  proxy_->SetMode("nokeys");
  cache_ = CertificateCache::Create(proxy_->Port(), mainLoop_);
  ASSERT_TRUE(cache_->GetCertificates().empty());
  Service api;
  // Stops the loop when a call gets through, so a passing test ends at once instead of at the
  // deadline. It does not answer, so the callback can report only a refusal.
  class Stopping : public Sorn::Core::AsyncApiProvider {
   public:
    explicit Stopping(Service& loop) : loop_(loop) {}
    std::string GetName() const override { return "Stopping"; }
    void Invoke(Sorn::Core::MethodIdentifierPtr, std::shared_ptr<const Sorn::Data::DataValue>,
                Sorn::Core::AsyncActivationPtr, Sorn::Core::ResultCallback) override {
      ++calls;
      loop_.Stop();
    }
    int calls = 0;

   private:
    Service& loop_;
  };
  const auto next = std::make_shared<Stopping>(api);
  // The filter from SetUp extracts keys through the old cache, so it has to be rebuilt around the
  // new one.
  filter_ = AsyncSamlVerifierFilter::Create(
      std::make_shared<ReplayRecorder>(next, replays_, logger_),
      std::make_shared<Sorn::Security::Openssl::Dsig::CryptoVerifierFactory>(),
      SamlVerifyKeyExtractor(cache_), logger_, replays_);
  filter_->SetSignerWait(std::make_shared<SignerFetchWait>(cache_, api));
  // Set after the cache came up empty and before the call, so that the fetch the call asks for
  // finds the signer.
  proxy_->SetMode("good");
  Call call;
  call.token = fixture_->Token("admin-hok-rsa");
  Sorn::Core::MethodResultPtr refused;
  bool answered = false;
  filter_->Invoke(
      Sorn::Core::MethodIdentifier::Create(Sorn::Core::InterfaceIdentifier::Create(kService),
                                           kMethod),
      Input("q-1"), Activation(call, Signed(call)),
      [&](Sorn::Core::MethodResultPtr r, Sorn::Progress, Sorn::Core::ResultContinuation) {
        answered = true;
        refused = std::move(r);
        api.Stop();
      });
  // Before the loop runs, the call is neither refused nor forwarded: it is waiting.
  EXPECT_FALSE(answered);
  EXPECT_EQ(next->calls, 0);
  // Ends the loop after 20 s if neither a refusal nor a forwarded call does, so a lost call fails
  // the checks below instead of hanging.
  const auto deadline = api.CreateTimer(std::chrono::seconds(20), [&] { api.Stop(); });
  api.Run();
  EXPECT_FALSE(answered) << (refused ? refused->GetError()->GetName() : "");
  EXPECT_EQ(next->calls, 1);
  EXPECT_EQ(replays_->Size(), 1u);
}

// Each key has its own room: one that filled it is refused alone, until its
// requests expire; the whole store is bounded as well.
TEST_F(AsyncSamlVerifierFilterTest, AFullKeyQuotaRefusesThatKeyOnlyUntilItsRequestsExpire) {
  // Starts from the real time because a Call stamps its default window with the real clock.
  fakeNow = Now();
  // Starts over with an empty store. Filter and recorder must read the same fake clock, or they
  // would disagree on which entries have expired.
  const auto make = [&](std::size_t quota, std::size_t capacity) {
    replays_ = std::make_shared<ReplayStore>(quota, capacity);
    filter_ = std::make_shared<AsyncSamlVerifierFilter>(
        std::make_shared<ReplayRecorder>(next_, replays_, logger_, &FakeNow),
        std::make_shared<Sorn::Security::Openssl::Dsig::CryptoVerifierFactory>(),
        SamlVerifyKeyExtractor(cache_), logger_, 600, &FakeNow, replays_);
  };
  make(2, 100);
  Call rsa;
  rsa.token = fixture_->Token("admin-hok-rsa");
  Call ec;
  ec.token = fixture_->Token("admin-hok-ec");
  ec.algorithm = "ES256";
  // A new request id alone changes the signed text, so these calls do not count as replays. The
  // key is chosen by the address of the argument, so pass rsa or ec itself; a copy of ec would be
  // signed with the RSA key.
  auto send = [&](Call& call, const std::string& requestId) {
    call.requestId = requestId;
    const bool isEc = &call == &ec;
    return Run(Activation(call, isEc ? Signed(call, "client-ec.key") : Signed(call)));
  };
  EXPECT_EQ(send(rsa, "r-1"), nullptr);
  EXPECT_EQ(send(rsa, "r-2"), nullptr);
  ExpectRefused(send(rsa, "r-3"));
  EXPECT_EQ(Lines(4), std::vector<std::string>{ErrorLine("Signature store full", "r-3")});
  // Another key is not held up by the first one's calls.
  EXPECT_EQ(send(ec, "e-1"), nullptr);
  EXPECT_EQ(replays_->Keys(), 2u);
  // Once their timestamp stopped holding, the first two are forgotten.
  fakeNow += 60 + 600 + 1;
  rsa.created = Stamp(fakeNow - 10, true);
  rsa.expires = Stamp(fakeNow + 60, true);
  // The id refused earlier passes now: a refusal for lack of room leaves nothing behind that
  // blocks it.
  EXPECT_EQ(send(rsa, "r-3"), nullptr);
  // These are r-1, r-2, e-1 and the second r-3.
  EXPECT_EQ(next_->calls.size(), 4u);

  // The whole store: three entries, whoever holds them.
  make(2, 3);
  rsa.created = ec.created = Stamp(fakeNow - 10, true);
  rsa.expires = ec.expires = Stamp(fakeNow + 60, true);
  EXPECT_EQ(send(rsa, "r-4"), nullptr);
  EXPECT_EQ(send(rsa, "r-5"), nullptr);
  EXPECT_EQ(send(ec, "e-2"), nullptr);
  // This would be only the second entry of the EC key, within its quota of 2. It is refused
  // because the two RSA entries and e-2 already fill the store's three places.
  ExpectRefused(send(ec, "e-3"));
  EXPECT_EQ(replays_->Size(), 3u);
}

// A call refused further in (by authentication or the authorisation) takes
// no room: only the recorder behind them records.
TEST_F(AsyncSamlVerifierFilterTest, OnlyCallsThatPassTheChainAreRecorded) {
  // Drops the call without answering, so Run returns null; here that shows only that the filter
  // let the call through.
  class Refusing : public Sorn::Core::AsyncApiProvider {
   public:
    std::string GetName() const override { return "Refusing"; }
    void Invoke(Sorn::Core::MethodIdentifierPtr, std::shared_ptr<const Sorn::Data::DataValue>,
                Sorn::Core::AsyncActivationPtr, Sorn::Core::ResultCallback) override {}
  };
  filter_ = AsyncSamlVerifierFilter::Create(
      std::make_shared<Refusing>(),
      std::make_shared<Sorn::Security::Openssl::Dsig::CryptoVerifierFactory>(),
      SamlVerifyKeyExtractor(cache_), logger_, replays_);
  Call call;
  call.token = fixture_->Token("admin-hok-rsa");
  const std::string signature = Signed(call);
  // The same signature passes three times, since this chain has no recorder to note it and
  // checking alone leaves no entry.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Run(Activation(call, signature)), nullptr);
  EXPECT_EQ(replays_->Size(), 0u);
  // Through the recorder it is recorded once, and the same again refused there
  // even when the filter let both through (two calls in flight at once).
  ReplayRecorder recorder(next_, replays_, logger_);
  // Both activations go through the filter before either is recorded, which puts them in the state
  // of two calls in flight.
  auto first = Activation(call, signature);
  auto second = Activation(call, signature);
  EXPECT_EQ(Run(first), nullptr);
  EXPECT_EQ(Run(second), nullptr);
  const auto method = Sorn::Core::MethodIdentifier::Create(
      Sorn::Core::InterfaceIdentifier::Create(kService), kMethod);
  Sorn::Core::MethodResultPtr results[2];
  // Order matters: the first call is recorded and forwarded, and its result stays null because
  // next_ does not answer. The second then finds the entry and is stopped before next_.
  recorder.Invoke(method, Input("q-1"), first,
                  [&](Sorn::Core::MethodResultPtr r, Sorn::Progress,
                      Sorn::Core::ResultContinuation) { results[0] = std::move(r); });
  recorder.Invoke(method, Input("q-1"), second,
                  [&](Sorn::Core::MethodResultPtr r, Sorn::Progress,
                      Sorn::Core::ResultContinuation) { results[1] = std::move(r); });
  EXPECT_EQ(results[0], nullptr);
  ExpectRefused(results[1]);
  EXPECT_EQ(replays_->Size(), 1u);
  EXPECT_EQ(next_->calls.size(), 1u);
}

}  // namespace
