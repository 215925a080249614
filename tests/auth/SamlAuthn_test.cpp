#include "auth/SamlAuthnHandlers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "auth/CryptoVerifier.h"
#include "collector/runtime/Service.h"
#include "sorn/core/data/DataValue.h"
#include "tests/auth/AuthTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace AuthTest;

using Sorn::Core::AsyncActivation;
using Sorn::Core::ExecutionContext;
using Sorn::Data::DataValue;

// One fixture and one proxy serving its signing certificate for the suite.
class SamlAuthnTest : public AuthTest::TokenSuite {
 protected:
  void SetUp() override { proxy_->SetMode("good"); }

  std::shared_ptr<CertificateCache> MakeCache(CertificateCache::Settings settings = {}) {
    return CertificateCache::Create(proxy_->Port(), mainLoop_, settings);
  }
  static int Fetches() { return proxy_->Stats()["discovery"]; }

  static std::shared_ptr<AsyncActivation> BearerCall(const std::string& token,
                                                     const char* scheme = kSamlBearerScheme) {
    auto context = std::make_shared<ExecutionContext>();
    auto& security = context->GetSecurityContext();
    security[kSchemeIdKey] = Text(scheme);
    security[kSamlTokenKey] = Text(token);
    return AsyncActivation::Create(context);
  }
  static std::shared_ptr<AsyncActivation> HokCall(const std::string& token) {
    auto activation = AsyncActivation::Create(std::make_shared<ExecutionContext>());
    auto& values = activation->GetRequestValues();
    values[kSchemeIdKey] = kSamlHokScheme;
    values[kSamlHokTokenKey] = token;
    values[kSamlHokTokenAlgorithmKey] = "RS256";
    return activation;
  }
  static Sorn::Core::SecurityContextValue Text(const std::string& text) {
    Sorn::Core::SecurityContextValue value;
    value = text;
    return value;
  }

  // The handler's answer; the callback must have run before Authenticate returned.
  static std::shared_ptr<const DataValue> Answer(Sorn::Authn::AuthnHandler& handler,
                                                 std::shared_ptr<AsyncActivation> activation) {
    std::optional<std::shared_ptr<const DataValue>> answer;
    handler.Authenticate(std::move(activation),
                         [&](std::shared_ptr<const DataValue> value) { answer = value; });
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(nullptr);
  }

  static std::string Field(const std::shared_ptr<const DataValue>& result, const char* name) {
    Sorn::BaseMessageList messages;
    Sorn::Data::DataValuePtr field;
    auto compound = std::dynamic_pointer_cast<const Sorn::Data::CompoundValue>(result);
    if (!compound || !compound->GetField(name, field, messages)) return "<missing>";
    if (auto text = std::dynamic_pointer_cast<const Sorn::Data::StringValue>(field)) {
      return text->GetValue();
    }
    if (auto flag = std::dynamic_pointer_cast<const Sorn::Data::BooleanValue>(field)) {
      return flag->GetValue() ? "true" : "false";
    }
    return "<other>";
  }

  static void ExpectUnauthenticated(const std::shared_ptr<const DataValue>& answer) {
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->GetType(), Sorn::Data::kTypeError);
    auto error = std::static_pointer_cast<const Sorn::Data::ErrorValue>(answer);
    EXPECT_EQ(error->GetName(), "com.morvex.sorn.std.errors.unauthenticated");
    Sorn::BaseMessageList messages;
    Sorn::Data::DataValuePtr type;
    ASSERT_TRUE(error->GetField("error_type", type, messages));
  }

  Service mainLoop_;
};

TEST_F(SamlAuthnTest, BearerResultNamesTheSubjectAndTheAdministratorGroup) {
  SamlBearerHandler handler(MakeCache(), SamlTokenToDataValue);
  struct Case {
    const char* token;
    const char* username;
    const char* administrator;
  };
  // bob's only group differs from the administrators' in letter case.
  for (const Case& c :
       {Case{"admin-bearer", "alice", "true"}, Case{"user-bearer", "bob", "false"}}) {
    const auto result = Answer(handler, BearerCall(fixture_->Token(c.token)));
    ASSERT_NE(result, nullptr) << c.token;
    ASSERT_EQ(result->GetType(), Sorn::Data::kTypeStructure) << c.token;
    EXPECT_EQ(std::static_pointer_cast<const Sorn::Data::StructValue>(result)->GetName(),
              "SamlToken");
    EXPECT_EQ(Field(result, "username"), c.username);
    EXPECT_EQ(Field(result, "domain"), "example.com");
    EXPECT_EQ(Field(result, "isAdministrator"), c.administrator);
  }
}

TEST_F(SamlAuthnTest, CallsWithoutTheHandlersEntriesAreNotHandled) {
  auto cache = MakeCache();
  SamlBearerHandler bearer(cache, SamlTokenToDataValue);
  SamlHokHandler hok(cache, SamlTokenToDataValue);
  const int fetches = Fetches();
  auto empty = AsyncActivation::Create(std::make_shared<ExecutionContext>());
  EXPECT_EQ(Answer(bearer, empty), nullptr);
  EXPECT_EQ(Answer(hok, empty), nullptr);
  EXPECT_EQ(Answer(bearer, AsyncActivation::Create(nullptr)), nullptr);
  // The bearer scheme without a token; a token under another scheme.
  auto noToken = BearerCall("");
  noToken->GetExecutionContext()->GetSecurityContext().erase(kSamlTokenKey);
  EXPECT_EQ(Answer(bearer, noToken), nullptr);
  EXPECT_EQ(Answer(bearer, BearerCall(fixture_->Token("admin-bearer"), kSamlHokScheme)), nullptr);
  // Holder-of-key entries without the algorithm entry.
  auto noAlgorithm = HokCall(fixture_->Token("admin-hok-rsa"));
  noAlgorithm->GetRequestValues().erase(kSamlHokTokenAlgorithmKey);
  EXPECT_EQ(Answer(hok, noAlgorithm), nullptr);
  EXPECT_EQ(Fetches(), fetches);
}

TEST_F(SamlAuthnTest, ChangedTokenAndWrongConfirmationAreUnauthenticated) {
  auto cache = MakeCache();
  SamlBearerHandler bearer(cache, SamlTokenToDataValue);
  SamlHokHandler hok(cache, SamlTokenToDataValue);

  std::string changed = fixture_->Token("admin-bearer");
  changed.replace(changed.find("alice@"), 5, "alicf");
  ExpectUnauthenticated(Answer(bearer, BearerCall(changed)));

  // A holder-of-key token proves nothing without its request signature, and
  // the holder-of-key handler takes only tokens with that confirmation. Both
  // tokens are valid, so no refresh is asked for.
  const int fetches = Fetches();
  ExpectUnauthenticated(Answer(bearer, BearerCall(fixture_->Token("admin-hok-rsa"))));
  ExpectUnauthenticated(Answer(hok, HokCall(fixture_->Token("admin-bearer"))));
  EXPECT_EQ(Fetches(), fetches);

  const auto result = Answer(hok, HokCall(fixture_->Token("admin-hok-ec")));
  EXPECT_EQ(Field(result, "username"), "alice");
  EXPECT_EQ(Field(result, "isAdministrator"), "true");
}

TEST_F(SamlAuthnTest, UnknownSignerIsRefusedAtOnceAndFetchedForTheNextCall) {
  proxy_->SetMode("nokeys");
  auto cache = MakeCache();
  ASSERT_TRUE(cache->GetCertificates().empty());
  SamlBearerHandler bearer(cache, SamlTokenToDataValue);

  // The signer appeared after the last fetch: the call does not wait for the
  // proxy, the cache's thread fetches, and the next call passes.
  proxy_->SetMode("good");
  const uint64_t ended = cache->FetchesEnded();
  ExpectUnauthenticated(Answer(bearer, BearerCall(fixture_->Token("admin-bearer"))));
  ASSERT_TRUE(Testing::WaitUntil([&] { return cache->FetchesEnded() > ended; }));
  EXPECT_EQ(Field(Answer(bearer, BearerCall(fixture_->Token("admin-bearer"))), "username"),
            "alice");

  // More tokens of a signer the proxy does not serve, right after: no
  // further fetch within the spacing.
  const int fetches = Fetches();
  for (int i = 0; i < 5; ++i) {
    ExpectUnauthenticated(Answer(bearer, BearerCall(fixture_->Token("unknown-signer-bearer"))));
  }
  EXPECT_EQ(Fetches(), fetches);
}

// With the API loop's timers, a call whose signer is unknown waits for the
// fetch it asked for and is answered as the fetch found; the loop serves
// other work meanwhile, the wait is bounded, and a call for which no fetch is
// coming is refused at once.
TEST_F(SamlAuthnTest, UnknownSignerWaitsForTheFetchWithinTheSameCall) {
  proxy_->SetMode("nokeys");
  auto cache = MakeCache();
  ASSERT_TRUE(cache->GetCertificates().empty());
  Service api;
  SamlBearerHandler bearer(cache, SamlTokenToDataValue);
  bearer.SetSignerWait(std::make_shared<SignerFetchWait>(cache, api));
  // Runs the API loop until the handler answered (at most 20 s).
  const auto answerOn = [&](const std::string& token, bool* servedMeanwhile = nullptr) {
    std::optional<std::shared_ptr<const DataValue>> answer;
    bearer.Authenticate(BearerCall(token), [&](std::shared_ptr<const DataValue> value) {
      answer = value;
      api.Stop();
    });
    if (answer) return answer;
    if (servedMeanwhile) api.Post([&] { *servedMeanwhile = !answer; });
    const auto deadline = api.CreateTimer(std::chrono::seconds(20), [&] { api.Stop(); });
    api.Run();
    return answer;
  };

  proxy_->SetMode("good");
  bool served = false;
  auto answer = answerOn(fixture_->Token("admin-bearer"), &served);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Field(*answer, "username"), "alice");
  EXPECT_TRUE(served);

  // Within the spacing, with no fetch in progress, nothing is coming: refused
  // before Authenticate returned.
  std::optional<std::shared_ptr<const DataValue>> atOnce;
  bearer.Authenticate(BearerCall(fixture_->Token("unknown-signer-bearer")),
                      [&](std::shared_ptr<const DataValue> value) { atOnce = value; });
  ASSERT_TRUE(atOnce);
  ExpectUnauthenticated(*atOnce);

  // A proxy that never answers: the call is refused at the bound, long
  // before the fetch's own deadline.
  CertificateCache::Settings settings;
  settings.requestSpacing = std::chrono::microseconds(0);
  auto slow = MakeCache(settings);
  SamlBearerHandler waiting(slow, SamlTokenToDataValue);
  waiting.SetSignerWait(
      std::make_shared<SignerFetchWait>(slow, api, std::chrono::milliseconds(300)));
  proxy_->SetMode("silent");
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::shared_ptr<const DataValue>> bounded;
  waiting.Authenticate(BearerCall(fixture_->Token("unknown-signer-bearer")),
                       [&](std::shared_ptr<const DataValue> value) {
                         bounded = value;
                         api.Stop();
                       });
  EXPECT_FALSE(bounded);
  const auto deadline = api.CreateTimer(std::chrono::seconds(20), [&] { api.Stop(); });
  api.Run();
  ASSERT_TRUE(bounded);
  ExpectUnauthenticated(*bounded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  proxy_->SetMode("good");
}

TEST_F(SamlAuthnTest, OnlyAnUnknownSignerAsksForAFetch) {
  CertificateCache::Settings settings;
  settings.requestSpacing = std::chrono::microseconds(0);
  for (const char* mode : {"good", "nokeys"}) {
    SCOPED_TRACE(mode);
    proxy_->SetMode(mode);
    auto cache = MakeCache(settings);
    SamlBearerHandler bearer(cache, SamlTokenToDataValue);
    SamlVerifyKeyExtractor extract(cache);
    std::string changed = fixture_->Token("admin-bearer");
    changed.replace(changed.find("alice@"), 5, "alicf");
    // Malformed, or a changed token of the known signer: refused, no fetch
    // (with no certificate at all, neither gets as far as its signer).
    const uint64_t ended = cache->FetchesEnded();
    for (const std::string& token : {std::string("<garbage/>"), std::string(), changed}) {
      ExpectUnauthenticated(Answer(bearer, BearerCall(token)));
      EXPECT_EQ(extract(token), "");
    }
    EXPECT_EQ(cache->FetchesEnded(), ended);
    // The unknown signer's token asks, through the handler and the key extractor.
    for (int i = 0; i < 2; ++i) {
      const uint64_t before = cache->FetchesEnded();
      if (i == 0) {
        ExpectUnauthenticated(Answer(bearer, BearerCall(fixture_->Token("unknown-signer-bearer"))));
      } else {
        EXPECT_EQ(extract(fixture_->Token("unknown-signer-bearer")), "");
      }
      EXPECT_TRUE(Testing::WaitUntil([&] { return cache->FetchesEnded() > before; }));
    }
  }
}

TEST_F(SamlAuthnTest, KeyExtractorGivesTheConfirmationKeyOnly) {
  auto cache = MakeCache();
  SamlVerifyKeyExtractor extract(cache);
  const std::string rsa = extract(fixture_->Token("admin-hok-rsa"));
  const std::string ec = extract(fixture_->Token("admin-hok-ec"));
  ASSERT_FALSE(rsa.empty());
  ASSERT_FALSE(ec.empty());
  Sorn::BaseMessageList messages;
  Sorn::Security::Openssl::Dsig::CryptoVerifierFactory factory;
  EXPECT_NE(factory.Create("RS256", rsa, messages), nullptr);
  EXPECT_NE(factory.Create("ES256", ec, messages), nullptr);
  EXPECT_EQ(factory.Create("RS256", ec, messages), nullptr);
  EXPECT_EQ(extract(fixture_->Token("admin-bearer")), "");
  EXPECT_EQ(extract("<not a token/>"), "");
}

}  // namespace
