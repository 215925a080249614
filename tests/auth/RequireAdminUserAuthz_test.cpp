// The administrator authorisation: guarded interfaces need an authentication
// result whose "isAdministrator" is the boolean true; refusals come later
// from the loop, never from inside Invoke; other interfaces pass unchanged.
#include "auth/RequireAdminUserAuthz.h"

#include <optional>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/adapters/ServiceEnqueuer.h"
#include "auth/LocalPeerAuthn.h"
#include "collector/runtime/Service.h"
#include "sorn/core/data/DataValue.h"
#include "tests/sorn/core/protocol/JsonTestSupport.h"

namespace {

using namespace JsonTest;
using Sorn::Core::MethodResultPtr;

// Records the calls that reach it and answers none of them.
class RecordingProvider : public Sorn::Core::AsyncApiProvider {
 public:
  std::string GetName() const override { return "Recording"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr methodId,
              std::shared_ptr<const Sorn::Data::DataValue>, Sorn::Core::AsyncActivationPtr,
              Sorn::Core::ResultCallback) override {
    // Stores the interface and method joined by a dot. The callback is dropped, so a call that
    // gets here shows up as zero answers in Outcome.
    reached.push_back(methodId->GetFullName());
  }
  std::vector<std::string> reached;
};

class RequireAdminUserAuthzTest : public ::testing::Test {
 protected:
  // Builds the chain under test: authz_ passes calls on to next_ and gets an enqueuer on loop_ for
  // its refusals. The guarded set holds four interface names, and tests use names inside and
  // outside it.
  RequireAdminUserAuthzTest() {
    RequireAdminUserAuthz::GuardedSet guarded;
    for (const char* id :
         {"com.morvex.stats.provider.counters", "com.morvex.stats.provider.queries",
          "com.morvex.stats.provider.stream", "com.morvex.pylo.farwind"}) {
      guarded.insert(Sorn::Core::InterfaceIdentifier::Create(id));
    }
    authz_ = std::make_shared<RequireAdminUserAuthz>(Sorn::Asio::MakeServiceEnqueuer(loop_),
                                                     std::move(guarded), next_);
  }

  // answeredInside tells whether the callback ran before Invoke returned, and answers counts its
  // runs including those from the loop.
  struct Outcome {
    bool answeredInside = false;
    int answers = 0;
    MethodResultPtr result;
  };

  // One call, then the loop's queued work.
  Outcome Invoke(const std::string& service, DataValuePtr authn,
                 std::optional<Sorn::Core::PeerCredentials> peer = std::nullopt,
                 Sorn::Core::AsyncApiProviderPtr head = nullptr,
                 Sorn::Core::AsyncActivationPtr* kept = nullptr) {
    // Each call gets its own activation, so no authentication result carries over from an earlier
    // one.
    auto activation =
        Sorn::Core::AsyncActivation::Create(std::make_shared<Sorn::Core::ExecutionContext>());
    activation->SetAuthnResult(std::move(authn));
    if (peer) activation->SetPeerCredentials(*peer);
    // Lets the caller look later at what a filter wrote into the activation.
    if (kept) *kept = activation;
    // Shared with the callback, which may be kept and run after this function has returned.
    auto outcome = std::make_shared<Outcome>();
    (head ? head : authz_)
        ->Invoke(Sorn::Core::MethodIdentifier::Create(
                     Sorn::Core::InterfaceIdentifier::Create(service), "m"),
                 Struct("operation-input", {}), activation,
                 [outcome](MethodResultPtr result, Sorn::Progress progress,
                           Sorn::Core::ResultContinuation next) {
                   ++outcome->answers;
                   outcome->result = std::move(result);
                   // An answer must be final: its progress is complete and no continuation
                   // follows.
                   EXPECT_EQ(progress.current, progress.max);
                   EXPECT_FALSE(next);
                 });
    // Must be taken before the loop is polled, since afterwards a queued answer could not be told
    // from an immediate one.
    outcome->answeredInside = outcome->answers > 0;
    auto& io = loop_.GetIoContext();
    // An io_context that ran out of work stays stopped, and poll would then do nothing; restart
    // makes a second Invoke in the same test work. poll runs what is ready and does not wait.
    io.restart();
    io.poll();
    return *outcome;
  }

  // A null argument leaves the field out altogether, which is a different case from a field that
  // is false.
  static DataValuePtr Token(DataValuePtr isAdministrator) {
    auto token = Struct("SamlToken", {{"username", Str("ann")}, {"domain", Str("example.org")}});
    if (isAdministrator) token->SetField("isAdministrator", isAdministrator);
    return token;
  }

  // Declared before authz_, so it is destroyed after the filter whose enqueuer was made from it.
  Service loop_;
  std::shared_ptr<RecordingProvider> next_ = std::make_shared<RecordingProvider>();
  std::shared_ptr<RequireAdminUserAuthz> authz_;
};

TEST_F(RequireAdminUserAuthzTest, RefusalsComeFromTheLoop) {
  EXPECT_EQ(authz_->GetName(), "AsyncAuthzFilter");
  struct Case {
    std::string label;
    std::string service;
    DataValuePtr authn;
    std::string error;
    std::string errorType;
  };
  // Without an authentication result the caller is unauthenticated; with one that does not prove
  // the administrator role, unauthorized. The text "true" and a bare Bool(true) check that neither
  // the wording nor a value outside a structure is enough.
  const std::vector<Case> cases{
      {"no authentication result", "com.morvex.stats.provider.queries", nullptr,
       "com.morvex.sorn.std.errors.unauthenticated", "UNAUTHENTICATED"},
      {"not an administrator", "com.morvex.stats.provider.counters", Token(Bool(false)),
       "com.morvex.sorn.std.errors.unauthorized", "UNAUTHORIZED"},
      {"no isAdministrator field", "com.morvex.stats.provider.stream", Token(nullptr),
       "com.morvex.sorn.std.errors.unauthorized", "UNAUTHORIZED"},
      {"the text \"true\"", "com.morvex.pylo.farwind", Token(Str("true")),
       "com.morvex.sorn.std.errors.unauthorized", "UNAUTHORIZED"},
      {"a result that is no structure", "com.morvex.pylo.farwind", Bool(true),
       "com.morvex.sorn.std.errors.unauthorized", "UNAUTHORIZED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto outcome = Invoke(c.service, c.authn);
    // The refusal has to be queued: a caller may not be ready for its callback while it is still
    // inside Invoke.
    EXPECT_FALSE(outcome.answeredInside);
    // The tests below read the result, so exactly one answer must have come.
    ASSERT_EQ(outcome.answers, 1);
    ASSERT_TRUE(outcome.result && outcome.result->IsError());
    const auto& error = outcome.result->GetError();
    EXPECT_EQ(error->GetName(), c.error);
    DataValuePtr field;
    Sorn::BaseMessageList ignored;
    ASSERT_TRUE(error->GetField("error_type", field, ignored));
    // Values are compared by their text form, so the optional wrapper around the error type has to
    // match too.
    EXPECT_EQ(field->ToString(), Opt(Str(c.errorType))->ToString());
    ASSERT_TRUE(error->GetField("messages", field, ignored));
    EXPECT_EQ(field->ToString(), List({}, 1)->ToString());
  }
  // No refused call may have slipped through to the next provider.
  EXPECT_TRUE(next_->reached.empty());
}

TEST_F(RequireAdminUserAuthzTest, AdministratorsAndOpenInterfacesPass) {
  // An administrator reaches every guarded interface; anyone reaches the
  // others, synchronously and unanswered by the filter.
  for (const char* service : {"com.morvex.stats.provider.queries", "com.morvex.pylo.farwind"}) {
    // Zero answers alone could also mean a lost call; the list of reached methods at the end rules
    // that out.
    const auto outcome = Invoke(service, Token(Bool(true)));
    EXPECT_EQ(outcome.answers, 0);
  }
  EXPECT_EQ(Invoke("com.morvex.sorn.std.introspection.provider", nullptr).answers, 0);
  // One letter longer than a guarded name: the match is on the whole identifier and not on a
  // prefix, so even a non-administrator passes.
  EXPECT_EQ(Invoke("com.morvex.stats.provider.queriesx", Token(Bool(false))).answers, 0);
  // The list also fixes the order and shows that each call arrived once.
  EXPECT_EQ(next_->reached, (std::vector<std::string>{
                                "com.morvex.stats.provider.queries.m", "com.morvex.pylo.farwind.m",
                                "com.morvex.sorn.std.introspection.provider.m",
                                "com.morvex.stats.provider.queriesx.m"}));
}

// The local socket's link before the same authorisation: the kernel's
// account of the caller makes it an administrator named after its uid; a
// call without it stays unauthenticated even with a token's result in hand.
TEST_F(RequireAdminUserAuthzTest, ALocalPeerIsAnAdministratorNamedAfterItsUid) {
  // The chain is now local, then authz_, then next_, so the peer link has to supply the result
  // that the authorisation asks for.
  const auto local = std::make_shared<LocalPeerAuthnFilter>(authz_);
  // Uid 0 has a name of its own, and 1000 is written out as a number.
  EXPECT_EQ(LocalPeerAuthnFilter::UserName(0), "local:root");
  EXPECT_EQ(LocalPeerAuthnFilter::UserName(1000), "local:uid-1000");

  Sorn::Core::AsyncActivationPtr activation;
  // No token is given here: whatever lets this call pass must come from the peer credentials,
  // whose first value is the uid 1000 seen in the name below.
  const auto passed = Invoke("com.morvex.stats.provider.queries", nullptr,
                             Sorn::Core::PeerCredentials{1000, 100, 42}, local, &activation);
  EXPECT_EQ(passed.answers, 0);
  EXPECT_EQ(next_->reached, std::vector<std::string>{"com.morvex.stats.provider.queries.m"});
  // The link leaves its result in the activation, which was kept for this check. The cast gives
  // null for anything but a structure, and the assertion then stops the test.
  const auto result =
      std::dynamic_pointer_cast<const Sorn::Data::StructValue>(activation->GetAuthnResult());
  ASSERT_TRUE(result);
  DataValuePtr field;
  Sorn::BaseMessageList ignored;
  ASSERT_TRUE(result->GetField("username", field, ignored));
  EXPECT_EQ(field->ToString(), Str("local:uid-1000")->ToString());
  ASSERT_TRUE(result->GetField("isAdministrator", field, ignored));
  EXPECT_EQ(field->ToString(), Bool(true)->ToString());

  // The reverse case: an administrator's token but no peer credentials.
  const auto refused = Invoke("com.morvex.pylo.farwind", Token(Bool(true)), std::nullopt, local);
  ASSERT_EQ(refused.answers, 1);
  // Unauthenticated, not unauthorized: behind this link the token that came with the call does not
  // count as an authentication result.
  EXPECT_EQ(refused.result->GetError()->GetName(), "com.morvex.sorn.std.errors.unauthenticated");
  // The one entry is the earlier call that passed, so the refused one did not get through.
  EXPECT_EQ(next_->reached.size(), 1u);
}

}  // namespace
