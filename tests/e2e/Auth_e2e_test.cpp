// Token authentication and the statistics API on the real service: a Python
// stand-in for the reverse proxy serves the token signer's certificate on
// "/edgerelay/httpPort" before pylo starts, tokens are signed by xmlsec1
// (tests/auth/make-token-fixture.sh), spans arrive over UDP, and calls go over
// HTTP. Every response is read back by tests/sorn/http/HttpResponses.py; the
// canonical text a holder-of-key client signs is built by Python's json, not
// by the service's own writer.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/Shell.h"
#include "tests/support/TaggedJson.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace HttpTest;
using namespace std::chrono_literals;
using nlohmann::json;
using PyloE2e::Harness;
using PyloE2e::kApiPort;
using PyloE2e::kUnauthenticated;

const std::string kExport = "com.morvex.pylo.farwind";
const std::string kUnauthorized = "com.morvex.sorn.std.errors.unauthorized";
const std::string kHokScheme = "com.morvex.sorn.std.security.saml_hok_token";
using StreamTest::ById;
using StreamTest::Input;
using StreamTest::IsoSeconds;
using StreamTest::kQueries;
using ::Testing::Invocations;
using ::Testing::kInvocations;
using ::Testing::Shell;
using ::Testing::Untag;

// The tagged input of queries.create: invocations of every (service, operation).
// The query lives longer than a slow run of a whole test, which lists it last.
json CreateInput() { return StreamTest::QueryCreate({{kInvocations}}); }

json Request(const std::string& id, const std::string& service, const std::string& operation,
             const json& input, const json& security) {
  return ::Testing::Request(service, operation, input, security, id);
}

// The compact text with sorted keys that Python's json writes for request.
std::string PythonCanonical(const json& request) {
  char path[] = "/tmp/canonical-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  ::close(fd);
  std::ofstream(path, std::ios::binary) << request.dump(2);
  const std::string text = Shell(
      std::string(
          "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])),"
          " sort_keys=True, separators=(\",\",\":\"), ensure_ascii=False))' ") +
      path);
  ::unlink(path);
  return text;
}

// One call on its own connection; the response as HttpResponses.py read it.
// took: how long the service took, from the request's send to the end of its
// answer.
json Exchange(const json& request, std::chrono::steady_clock::duration* took = nullptr) {
  const int fd = Connect(kApiPort);
  if (fd < 0) return {};
  const auto start = std::chrono::steady_clock::now();
  SendAll(fd, Post(request.dump(), "Connection: close\r\n"));
  const Received r = ReadToClose(fd);
  if (took) *took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  const json responses = Responses(r.bytes);
  if (!responses.is_array() || responses.size() != 1) return {{"raw", r.bytes}};
  return responses[0];
}

struct Answer {
  std::string error;  // the "sorn-error" header, "" when none
  json output;        // the untagged output of a successful call
  json response;      // as HttpResponses.py read it
};

Answer Send(const json& request, std::chrono::steady_clock::duration* took = nullptr) {
  Answer a;
  a.response = Exchange(request, took);
  if (!a.response.contains("json") || !a.response["json"].get<bool>()) return a;
  a.error = HeaderOf(a.response, "sorn-error");
  const json body = json::parse(a.response["body"].get<std::string>());
  if (body.contains("result") && body["result"].contains("output")) {
    a.output = Untag(body["result"]["output"]);
  }
  return a;
}

class AuthE2e : public PyloE2e::TokenE2e {
 protected:
  void SetUp() override {
    json config = Config();
    config["fileLog"]["level"] = "debug";
    Start(config);
  }

  // A holder-of-key call of operation with token, signed with key over the
  // canonical text (the request without its signature entry).
  static json Hok(const std::string& id, const std::string& operation, const json& input,
                  const std::string& token, const std::string& key,
                  const std::string& algorithm = "RS256",
                  std::time_t created = std::time(nullptr) - 5, std::string* canonical = nullptr) {
    json security = {
        {"schemeId", kHokScheme},
        {"signatureAlgorithm", algorithm},
        {"timestamp", {{"created", IsoSeconds(created)}, {"expires", IsoSeconds(created + 300)}}}};
    json request = Request(id, kQueries, operation, input, security);
    const std::string text = PythonCanonical(request);
    if (canonical) *canonical = text;
    request["params"]["ctx"]["securityCtx"]["signature"] = {
        {"samlToken", fixture_->Token(token)},
        {"value", fixture_->Sign(fixture_->Path(key), text)}};
    return request;
  }
};

TEST_F(AuthE2e, StatisticsOfUdpSpansNeedAnAdministratorsBearerToken) {
  ASSERT_TRUE(Harness::SendUdp(
      AgentDatagram::EmitBatch(AgentDatagram::BatchOf("web", {"get", "get", "put"}))));
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(AgentDatagram::BatchOf("db", {"get"}))));
  ASSERT_TRUE(pylo_.WaitForLineMatching(std::regex("processed: 2, dropped: 0\\.")));

  // No token: the administrator authorisation refuses every guarded interface.
  const json noInput = Input();
  const json exportInput = Input({{"instance", "none"}});
  struct Guarded {
    std::string service, operation;
    json input;
  };
  const std::vector<Guarded> guarded = {
      {kQueries, "create", CreateInput()},
      {"com.morvex.stats.provider.counters", "list", noInput},
      {kExport, "get", exportInput},
  };
  for (const auto& g : guarded) {
    const Answer anonymous = Send(Request("a-1", g.service, g.operation, g.input, nullptr));
    ASSERT_TRUE(anonymous.response.value("json", false)) << anonymous.response.dump();
    EXPECT_EQ(anonymous.error, kUnauthenticated) << g.service;
    const json body = json::parse(anonymous.response["body"].get<std::string>());
    EXPECT_TRUE(body["result"]["error"]["ERROR"].contains(kUnauthenticated)) << body.dump();
  }

  // Introspection needs no token.
  const Answer introspection =
      Send(Request("i-1", "com.morvex.sorn.std.introspection.provider", "get", Input(), nullptr));
  EXPECT_TRUE(introspection.response.value("json", false)) << introspection.response.dump();
  EXPECT_EQ(introspection.error, "");
  EXPECT_FALSE(introspection.output.is_null()) << introspection.response.dump();

  // The administrator's token: a query, executed with the sent spans' counts.
  const json admin = Admin();
  const Answer created = Send(Request("b-1", kQueries, "create", CreateInput(), admin));
  ASSERT_EQ(created.error, "") << created.response.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_FALSE(query.empty()) << created.response.dump();
  const Answer executed = Send(Request("b-2", kQueries, "execute", ById(query), admin));
  ASSERT_EQ(executed.error, "") << executed.response.dump();
  EXPECT_EQ(executed.output["query"], query);
  EXPECT_EQ(Invocations(executed.output),
            (std::map<std::string, double>{{"web/get", 2}, {"web/put", 1}, {"db/get", 1}}))
      << executed.response.dump();

  // The export interface is reached too: no export exists yet.
  const Answer exportGet = Send(Request("b-4", kExport, "get", exportInput, admin));
  EXPECT_EQ(exportGet.error, "com.morvex.sorn.std.errors.not_found") << exportGet.response.dump();

  // Tokens that do not make an administrator.
  std::string changed = fixture_->Token("admin-bearer");
  changed[changed.find("alice@") + 1] = 'x';
  struct Case {
    const char* name;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not an administrator", fixture_->Token("user-bearer"), kUnauthorized},
      {"one changed byte", changed, kUnauthenticated},
      {"holder-of-key token as bearer", fixture_->Token("admin-hok-rsa"), kUnauthenticated},
  };
  for (const auto& c : cases) {
    const Answer a = Send(Request("b-3", kQueries, "execute", ById(query), Bearer(c.token)));
    EXPECT_TRUE(a.response.value("json", false)) << c.name << a.response.dump();
    EXPECT_EQ(a.error, c.error) << c.name;
    EXPECT_TRUE(a.output.is_null()) << c.name;
  }
}

TEST_F(AuthE2e, HolderOfKeyCallsAreCheckedAgainstTheTokensKey) {
  const std::string method = " Method:" + kQueries + ".create";
  const std::string filter = "[AsyncSamlVerifierFilter] ";

  // Signed with the client's key: accepted, and the query is the administrator's.
  const Answer created =
      Send(Hok("h-1", "create", CreateInput(), "admin-hok-rsa", "client-rsa.key"));
  ASSERT_EQ(created.error, "") << created.response.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_FALSE(query.empty()) << created.response.dump();
  const Answer listed = Send(Hok("h-2", "list", Input(), "admin-hok-rsa", "client-rsa.key"));
  ASSERT_EQ(listed.error, "") << listed.response.dump();
  EXPECT_EQ(listed.output, json::array({query}));

  // The EC client's key as the service extracts it: its SubjectPublicKeyInfo.
  const std::string ecKey = Shell("openssl ec -in '" + fixture_->Path("client-ec.key") +
                                  "' -pubout -outform DER 2>/dev/null | base64 -w0");
  std::string canonical;
  struct Case {
    const char* name;
    json request;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"wrong key",
       Hok("h-3", "create", CreateInput(), "admin-hok-rsa", "stranger-rsa.key", "RS256",
           std::time(nullptr) - 5, &canonical),
       filter + "Signature mismatch. RequestId: h-3" + method},
      {"stale timestamp",
       Hok("h-4", "create", CreateInput(), "admin-hok-rsa", "client-rsa.key", "RS256",
           std::time(nullptr) - 3600),
       filter + "Invalid timestamp. RequestId: h-4" + method},
      {"RS256 over an EC key", Hok("h-5", "create", CreateInput(), "admin-hok-ec", "client-ec.key"),
       filter + "Invalid algorithm/key. Algorithm: [RS256] Key: [" + ecKey + "]. RequestId: h-5" +
           method},
  };
  for (const auto& c : cases) {
    const Answer a = Send(c.request);
    EXPECT_TRUE(a.response.value("json", false)) << c.name << a.response.dump();
    EXPECT_EQ(a.error, kUnauthenticated) << c.name;
    const json body = json::parse(a.response.value("body", std::string("null")), nullptr, false);
    EXPECT_NE(body.dump().find("sorn.security.authentication.required"), std::string::npos)
        << c.name << body.dump();
    EXPECT_TRUE(pylo_.WaitForLine(c.line)) << c.name << ": " << c.line;
  }
  // What the service verified is what Python's json wrote and the client signed.
  EXPECT_TRUE(pylo_.WaitForLine(filter + "Cannonical Message: " + canonical)) << canonical;
  // Refused calls created nothing.
  const Answer after = Send(Hok("h-6", "list", Input(), "admin-hok-rsa", "client-rsa.key"));
  EXPECT_EQ(after.output, json::array({query})) << after.response.dump();
}

TEST_F(AuthE2e, SignedRequestIsAcceptedOnce) {
  const json request = Hok("r-1", "create", CreateInput(), "admin-hok-rsa", "client-rsa.key");
  const Answer created = Send(request);
  ASSERT_EQ(created.error, "") << created.response.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_FALSE(query.empty()) << created.response.dump();
  // The same signed request, sent again as a replaying attacker would.
  for (int i = 0; i < 2; ++i) {
    const Answer again = Send(request);
    EXPECT_EQ(again.error, kUnauthenticated) << again.response.dump();
  }
  EXPECT_TRUE(
      pylo_.WaitForLine("[AsyncSamlVerifierFilter] Signature replayed. RequestId: r-1 "
                        "Method:" +
                        kQueries + ".create"));
  // One query was created; a client that signs again is served.
  const Answer listed = Send(Hok("r-2", "list", Input(), "admin-hok-rsa", "client-rsa.key"));
  ASSERT_EQ(listed.error, "") << listed.response.dump();
  EXPECT_EQ(listed.output, json::array({query}));
}

// Each refused call is logged with its reason and request id, never with
// anything of its token.
TEST_F(AuthE2e, RefusalsAreLoggedWithTheirReason) {
  std::string changed = fixture_->Token("admin-bearer");
  changed[changed.find("alice@") + 1] = 'x';
  const std::string list = " Method: " + kQueries + ".list";
  struct Case {
    const char* id;
    json security;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"f-1", nullptr, "Call refused: no token. RequestId: f-1" + list},
      {"f-2", Bearer("<saml2:Assertion>alice@example.com</saml2:Assertion>"),
       "Call refused: malformed token or security context. RequestId: f-2"},
      {"f-3", Bearer(changed), "Call refused: bad signature. RequestId: f-3"},
      {"f-4", Bearer(fixture_->Token("unknown-signer-bearer")),
       "Call refused: unknown signer. RequestId: f-4"},
      {"f-5", Bearer(fixture_->Token("admin-hok-rsa")),
       "Call refused: subject confirmation does not match the scheme. RequestId: f-5"},
      {"f-6", Bearer(fixture_->Token("user-bearer")),
       "Call refused: not an administrator. RequestId: f-6" + list},
  };
  for (const auto& c : cases) {
    const Answer a = Send(Request(c.id, kQueries, "list", Input(), c.security));
    EXPECT_NE(a.error, "") << c.id;
    const auto line = pylo_.WaitForLine(c.line);
    ASSERT_TRUE(line) << c.line;
    EXPECT_NE(line->find(" warning pylo["), std::string::npos) << *line;
    EXPECT_NE(line->find("[Originator@4092 sub=TokenRefusal] "), std::string::npos) << *line;
  }
  // Refused with a signed request: the token's own reason before the filter's line.
  const Answer hok = Send(Hok("f-7", "list", Input(), "user-bearer", "client-rsa.key"));
  EXPECT_EQ(hok.error, kUnauthenticated);
  EXPECT_TRUE(pylo_.WaitForLine(
      "Call refused: subject confirmation does not match the scheme. RequestId: f-7" + list));
  for (const std::string& line : pylo_.Lines()) {
    EXPECT_EQ(line.find("alice@"), std::string::npos) << line;
    EXPECT_EQ(line.find("bob@"), std::string::npos) << line;
    EXPECT_EQ(line.find("saml2:"), std::string::npos) << line;
  }
}

// The certificate endpoint stalls (mode "stall": head sent, body never) or
// trickles a byte every 2 s (mode "trickle"), and an anonymous caller's token
// names a signer the service does not know, which asks for a fetch: that call
// waits for the fetch at most its bound (5 s) and is refused, and every other
// call is answered within a second meanwhile.
class SlowCertificateEndpointE2e : public AuthE2e,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(SlowCertificateEndpointE2e, CallsAreAnsweredWhileAFetchRuns) {
  proxy_->SetMode(GetParam());
  const int fetches = proxy_->Stats()["discovery"];
  const json junk = Bearer(fixture_->Token("unknown-signer-bearer"));
  auto timed = [](const json& request) {
    std::chrono::steady_clock::duration took{};
    Answer answer = Send(request, &took);
    return std::make_pair(answer, took);
  };
  auto waiting = std::async(std::launch::async,
                            [&] { return timed(Request("j-1", kQueries, "list", Input(), junk)); });
  // The fetch it asked for is under way.
  ASSERT_TRUE(Testing::WaitUntil([&] { return proxy_->Stats()["discovery"] == fetches + 1; }));
  for (int i = 0; i < 3; ++i) {
    const auto [listed, listedTime] = timed(Request("n-1", kQueries, "list", Input(), Admin()));
    EXPECT_EQ(listed.error, "") << listed.response.dump();
    EXPECT_LT(listedTime, 1s);
  }
  const auto [refused, refusedTime] = waiting.get();
  EXPECT_EQ(refused.error, kUnauthenticated) << refused.response.dump();
  EXPECT_LT(refusedTime, 7s);
  EXPECT_EQ(proxy_->Stats()["discovery"], fetches + 1);
}

// The service started while the proxy published no signer; the signer
// appears afterwards: the first call signed by it waits for the fetch it
// asks for and is served within that same call.
class SignerPublishedLaterE2e : public AuthE2e {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<JwksServer>(
        true, std::vector<std::string>{"--cert", fixture_->Path("idp.pem"), "--port",
                                       std::to_string(PyloE2e::kProxyPort)});
    proxy_->SetMode("nokeys");
    pylo_.Start(Config());
    ASSERT_TRUE(pylo_.WaitForLine(PyloE2e::kRunning));
    ASSERT_TRUE(pylo_.WaitForLine("Listening on: [::]:" + std::to_string(kApiPort)));
  }
};

TEST_F(SignerPublishedLaterE2e, ACallOfTheNewSignerIsServedInTheSameCall) {
  proxy_->SetMode("good");
  const Answer listed = Send(Request("p-1", kQueries, "list", Input(), Admin()));
  EXPECT_EQ(listed.error, "") << listed.response.dump();
  EXPECT_TRUE(pylo_.WaitForLine("Cached 1 certificates"));
}

INSTANTIATE_TEST_SUITE_P(StallOrTrickle, SlowCertificateEndpointE2e,
                         ::testing::Values("stall", "trickle"));

}  // namespace
