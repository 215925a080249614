/*
 * Sends bearer, holder-of-key and tokenless calls through the chain that BuildAuthChain puts in
 * front of a recording provider, and checks which of them arrive and with what authentication
 * result. Bearer and Hok each make an activation with its security context and request id, and Run
 * invokes the chain's head with one fixed method and input. A call that got through is found in
 * next_->calls, a refused one by the error in Run's result. Hok signs a text that must agree with
 * what Run sends, so the two change together.
 */
#include "api/AuthChain.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "auth/SamlAuthnHandlers.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/core/call/RequestId.h"
#include "sorn/core/common/DateTime.h"
#include "sorn/core/data/DataValue.h"
#include "tests/auth/AuthTestSupport.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace AuthTest;

using Sorn::Core::AsyncActivation;
using Sorn::Core::ExecutionContext;
using Sorn::Core::SecurityContextValue;

class AuthChainTest : public AuthTest::TokenSuite {
 protected:
  void SetUp() override { head_ = BuildAuthChain(next_, proxy_->Port(), mainLoop_, apiLog_); }

  // The callback writes to a local by reference, so it has to fire before Invoke returns. A null
  // return means no result was delivered, which is what the tests expect of a call that was passed
  // on.
  Sorn::Core::MethodResultPtr Run(std::shared_ptr<AsyncActivation> activation) {
    Sorn::Core::MethodResultPtr result;
    auto input = Sorn::Data::StructValue::Create("operation-input");
    head_->Invoke(
        Sorn::Core::MethodIdentifier::Create(
            Sorn::Core::InterfaceIdentifier::Create("com.morvex.stats.provider.counters"), "list"),
        input, std::move(activation),
        [&](Sorn::Core::MethodResultPtr r, Sorn::Progress, Sorn::Core::ResultContinuation) {
          result = std::move(r);
        });
    return result;
  }

  static std::shared_ptr<AsyncActivation> Bearer(const std::string& token) {
    auto context = std::make_shared<ExecutionContext>();
    context->GetSecurityContext()[kSchemeIdKey] = Text(kSamlBearerScheme);
    context->GetSecurityContext()[kSamlTokenKey] = Text(token);
    auto activation = AsyncActivation::Create(context);
    Sorn::Core::SetRequestId(activation->GetRequestValues(), "b-1");
    return activation;
  }

  // A holder-of-key call signed with key over the canonical text.
  static std::shared_ptr<AsyncActivation> Hok(const std::string& key) {
    // The validity window runs from 5 s ago to 120 s ahead, so the call is already valid when it
    // is checked and does not expire while the test runs.
    const int64_t now = Sorn::DateTime::Now().seconds;
    const std::string created = Stamp(now - 5);
    const std::string expires = Stamp(now + 120);
    // The signed text repeats the request id, scheme, algorithm, timestamps, input, operation and
    // service that the activation and Run supply. Changing one of them in one place only makes the
    // signature mismatch. The signature entry itself is not part of the text.
    const std::string canonical =
        R"({"id":"h-1","jsonrpc":"2.0","method":"invoke","params":{"ctx":{"appCtx":{},)"
        R"("securityCtx":{"schemeId":"com.morvex.sorn.std.security.saml_hok_token",)"
        R"("signatureAlgorithm":"RS256","timestamp":{"created":")" +
        created + R"(","expires":")" + expires +
        R"("}}},"input":{"STRUCTURE":{"operation-input":{}}},"operationId":"list",)"
        R"("serviceId":"com.morvex.stats.provider.counters"}})";
    auto context = std::make_shared<ExecutionContext>();
    auto& security = context->GetSecurityContext();
    security[kSchemeIdKey] = Text(kSamlHokScheme);
    security["signatureAlgorithm"] = Text("RS256");
    security["timestamp"].value.kind = SecurityContextValue::kMap;
    security["timestamp"].value.map = {{"created", created}, {"expires", expires}};
    security["signature"].value.kind = SecurityContextValue::kMap;
    // The token is the same whatever key signs, so a key other than the token's own gives a
    // genuine token with a signature that does not fit it.
    security["signature"].value.map = {{"samlToken", fixture_->Token("admin-hok-rsa")},
                                       {"value", fixture_->Sign(fixture_->Path(key), canonical)}};
    auto activation = AsyncActivation::Create(context);
    Sorn::Core::SetRequestId(activation->GetRequestValues(), "h-1");
    return activation;
  }

  // False also when there is no authentication result or it lacks the field, so a false alone does
  // not show that the caller was authenticated.
  static bool IsAdministrator(const Sorn::Core::AsyncActivationPtr& activation) {
    auto result =
        std::dynamic_pointer_cast<const Sorn::Data::StructValue>(activation->GetAuthnResult());
    Sorn::BaseMessageList messages;
    Sorn::Data::DataValuePtr field;
    if (!result || !result->GetField("isAdministrator", field, messages)) return false;
    return std::static_pointer_cast<const Sorn::Data::BooleanValue>(field)->GetValue();
  }

  Service mainLoop_;
  ::Logger apiLog_{"SornService"};
  std::shared_ptr<RecordingProvider> next_ = std::make_shared<RecordingProvider>();
  Sorn::Core::AsyncApiProviderPtr head_;
};

TEST_F(AuthChainTest, BearerAndHolderOfKeyCallsArriveAuthenticated) {
  EXPECT_EQ(head_->GetName(), "AsyncSamlVerifierFilter");
  EXPECT_EQ(Run(Bearer(fixture_->Token("admin-bearer"))), nullptr);
  EXPECT_EQ(Run(Bearer(fixture_->Token("user-bearer"))), nullptr);
  EXPECT_EQ(Run(Hok("client-rsa.key")), nullptr);
  // No token: passed on unauthenticated; the authorisation decides.
  EXPECT_EQ(Run(AsyncActivation::Create(std::make_shared<ExecutionContext>())), nullptr);
  ASSERT_EQ(next_->calls.size(), 4u);
  EXPECT_TRUE(IsAdministrator(next_->calls[0]));
  EXPECT_FALSE(IsAdministrator(next_->calls[1]));
  // Tells an authenticated plain user from a call without any result, since IsAdministrator is
  // false for both.
  EXPECT_NE(next_->calls[1]->GetAuthnResult(), nullptr);
  EXPECT_TRUE(IsAdministrator(next_->calls[2]));
  EXPECT_EQ(next_->calls[3]->GetAuthnResult(), nullptr);
}

TEST_F(AuthChainTest, RefusalsNeverReachTheInnerChain) {
  LogCapture log;
  std::string changed = fixture_->Token("admin-bearer");
  // Turns "alice@" into "axice@": the length stays the same, but the signed content no longer
  // matches.
  changed[changed.find("alice@") + 1] = 'x';
  for (const auto& activation :
       {Bearer(changed), Bearer(fixture_->Token("admin-hok-rsa")), Hok("stranger-rsa.key")}) {
    const auto result = Run(activation);
    ASSERT_NE(result, nullptr);
    ASSERT_NE(result->GetError(), nullptr);
    EXPECT_EQ(result->GetError()->GetName(), "com.morvex.sorn.std.errors.unauthenticated");
  }
  EXPECT_TRUE(next_->calls.empty());
  // The filter's lines go to the API service's channel at error level.
  bool found = false;
  // Only the holder-of-key call carries the id h-1; both bearer calls use b-1, so the line sought
  // belongs to the third refusal.
  for (const auto& line : log.Lines("SornService")) {
    found |= line.severity == kError &&
             line.message ==
                 "[AsyncSamlVerifierFilter] Signature mismatch. RequestId: h-1 "
                 "Method:com.morvex.stats.provider.counters.list";
  }
  EXPECT_TRUE(found);
}

}  // namespace
