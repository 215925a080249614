// Cost of authenticating one small API call in the provider chain, against
// a call that carries no token (what introspection calls cost there).
//   none     no token: the three links look and pass the call on
//   bearer   an administrator's xmlsec1-signed bearer token
//   hok      a holder-of-key call signed with the client's RSA-2048 key (each
//            call a request of its own, signed beforehand: the chain accepts
//            a signed request once)
//   token    one token validation alone (parse, c14n, RSA verify; key
//            resolver kept from the previous call)
//   hoktoken one holder-of-key token validation alone
//   certkey  the public key text of the client's certificate alone (the
//            chain keeps it per certificate)
//   resolver making the key resolver over the cached certificates alone
//   request  one request-signature verification alone (RSA verify)
// Rounds interleave the kinds; each prints per-call CPU time as
// min/median/max over the rounds and the ratios of the medians to "none".
// Timings never fail the run. Needs python3, openssl and xmlsec1.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "api/AuthChain.h"
#include "auth/CryptoVerifier.h"
#include "auth/SamlAuthnHandlers.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/core/call/RequestId.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/DateTime.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/protocol/JsonApiRequestSerializer.h"
#include "tests/auth/JwksServer.h"
#include "tests/auth/TokenFixture.h"

namespace {

using Sorn::Core::AsyncActivation;
using Sorn::Core::ExecutionContext;
using Sorn::Core::SecurityContextValue;

constexpr int kRounds = 11;
constexpr int kPerRound = 100;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class Answering : public Sorn::Core::AsyncApiProvider {
 public:
  std::string GetName() const override { return "Answering"; }
  void Invoke(Sorn::Core::MethodIdentifierPtr, std::shared_ptr<const Sorn::Data::DataValue>,
              Sorn::Core::AsyncActivationPtr activation, Sorn::Core::ResultCallback cb) override {
    if (!activation->GetAuthnResult() && activation->GetRequestValues().count("expect")) {
      std::fprintf(stderr, "call arrived unauthenticated\n");
      std::exit(1);
    }
    Sorn::Core::InvokeResultCb(
        cb, Sorn::Core::MethodResult::CreateOutput(Sorn::Data::VoidValue::Create()),
        Sorn::Progress::Final());
  }
};

SecurityContextValue Text(const std::string& text) {
  SecurityContextValue value;
  value = text;
  return value;
}

std::string Stamp(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// RS256 over text with the PEM private key at path, in standard base64.
std::string SignRs256(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) std::exit(1);
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t size = 0;
  std::vector<unsigned char> signature;
  if (key == nullptr || context == nullptr ||
      EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size()) != 1) {
    std::exit(1);
  }
  signature.resize(size);
  if (EVP_DigestSign(context, signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
    std::exit(1);
  }
  signature.resize(size);
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return Sorn::Base64Encode(signature);
}

}  // namespace

int main() {
  InitProcessObjects();
  TokenFixture fixture;
  JwksServer proxy(true, {"--cert", fixture.Path("idp.pem")});
  Service mainLoop;
  ::Logger log("SornService");
  auto head = BuildAuthChain(std::make_shared<Answering>(), proxy.Port(), mainLoop, log);
  auto method = Sorn::Core::MethodIdentifier::Create(
      Sorn::Core::InterfaceIdentifier::Create("com.morvex.stats.provider.counters"), "list");
  auto input = Sorn::Data::StructValue::Create("operation-input");

  const std::string bearer = fixture.Token("admin-bearer");
  const std::string hokToken = fixture.Token("admin-hok-rsa");
  const int64_t now = Sorn::DateTime::Now().seconds;
  const std::string created = Stamp(now - 5);
  const std::string expires = Stamp(now + 590);

  // The signed holder-of-key context; the canonical text comes from the
  // request writer here (the tests check it byte for byte).
  auto hokContext = [&] {
    auto context = std::make_shared<ExecutionContext>();
    auto& security = context->GetSecurityContext();
    security[kSchemeIdKey] = Text(kSamlHokScheme);
    security["signatureAlgorithm"] = Text("RS256");
    security["timestamp"].value.kind = SecurityContextValue::kMap;
    security["timestamp"].value.map = {{"created", created}, {"expires", expires}};
    return context;
  };
  auto canonicalOf = [&](const std::string& requestId) {
    auto buffer = std::make_shared<std::stringbuf>();
    std::shared_ptr<const Sorn::Data::ErrorValue> ignored;
    Sorn::Protocol::Json::JsonApiRequestSerializer<Sorn::Protocol::Json::Secure>().Serialize(
        requestId, method, input, hokContext(), Sorn::ORange(buffer), ignored);
    return buffer->str();
  };
  const std::string canonical = canonicalOf("r");
  const std::string signature = fixture.Sign(fixture.Path("client-rsa.key"), canonical);
  // One request id and signature per holder-of-key call of the run.
  std::vector<std::pair<std::string, std::string>> signedCalls;
  for (int i = 0; i < kRounds * kPerRound; ++i) {
    const std::string requestId = "r" + std::to_string(i);
    signedCalls.emplace_back(requestId,
                             SignRs256(fixture.Path("client-rsa.key"), canonicalOf(requestId)));
  }
  std::size_t nextSigned = 0;
  const std::string key =
      SamlVerifyKeyExtractor(CertificateCache::Create(proxy.Port(), mainLoop))(hokToken);
  auto cache = CertificateCache::Create(proxy.Port(), mainLoop);
  TrustedKeys keys(cache);
  const std::string clientPem = TokenFixture::Read(fixture.Path("client-rsa.pem"));
  std::vector<unsigned char> clientCertificate;
  {
    std::string body;
    for (size_t at = 0, end; (end = clientPem.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = clientPem.substr(at, end - at);
      if (line.rfind("-----", 0) != 0) body += line;
    }
    std::string error;
    clientCertificate = Sorn::Base64Decode(body, error);
  }

  auto call = [&](std::shared_ptr<ExecutionContext> context, bool expect,
                  const std::string& requestId = "r") {
    auto activation = AsyncActivation::Create(std::move(context));
    Sorn::Core::SetRequestId(activation->GetRequestValues(), requestId);
    if (expect) activation->GetRequestValues()["expect"] = "1";
    bool answered = false;
    head->Invoke(method, input, activation,
                 [&](Sorn::Core::MethodResultPtr result, Sorn::Progress,
                     Sorn::Core::ResultContinuation) { answered = result && !result->GetError(); });
    if (!answered) {
      std::fprintf(stderr, "call refused\n");
      std::exit(1);
    }
  };
  std::map<std::string, std::function<void()>> kinds = {
      {"none", [&] { call(std::make_shared<ExecutionContext>(), false); }},
      {"bearer",
       [&] {
         auto context = std::make_shared<ExecutionContext>();
         context->GetSecurityContext()[kSchemeIdKey] = Text(kSamlBearerScheme);
         context->GetSecurityContext()[kSamlTokenKey] = Text(bearer);
         call(context, true);
       }},
      {"hok",
       [&] {
         auto context = hokContext();
         const auto& [requestId, value] = signedCalls.at(nextSigned++);
         auto& entry = context->GetSecurityContext()["signature"].value;
         entry.kind = SecurityContextValue::kMap;
         entry.map = {{"samlToken", hokToken}, {"value", value}};
         call(context, true, requestId);
       }},
      {"token",
       [&] {
         bool unknown = false;
         if (!ValidateSamlToken(keys, bearer, unknown)) std::exit(1);
       }},
      {"resolver",
       [&] {
         const auto certificates = cache->GetCertificates();
         const std::list<Saml::Xml::Security::SharedBytes> trusted(certificates.begin(),
                                                                   certificates.end());
         boost::intrusive_ptr<Saml::Xml::Security::KeyInfoResolver> resolver;
         Saml::Xml::Security::X509TrustSetKeyResolver::Create(trusted, resolver);
       }},
      {"hoktoken",
       [&] {
         bool unknown = false;
         if (!ValidateSamlToken(keys, hokToken, unknown)) std::exit(1);
       }},
      {"certkey",
       [&] {
         if (PublicKeyTextOf(clientCertificate).empty()) std::exit(1);
       }},
      {"request",
       [&] {
         Sorn::BaseMessageList messages;
         auto verifier =
             Sorn::Security::Openssl::Dsig::CryptoVerifierFactory().Create("RS256", key, messages);
         verifier->Update(canonical.data(), canonical.size());
         if (!verifier->Verify(signature, messages)) std::exit(1);
       }},
  };
  std::map<std::string, std::vector<double>> perCall;
  for (int round = 0; round < kRounds; ++round) {
    for (auto& [name, run] : kinds) {
      const double start = CpuSeconds();
      for (int i = 0; i < kPerRound; ++i) run();
      perCall[name].push_back((CpuSeconds() - start) / kPerRound * 1e6);
    }
  }
  std::map<std::string, double> median;
  for (auto& [name, times] : perCall) {
    std::sort(times.begin(), times.end());
    median[name] = times[times.size() / 2];
    std::printf("%-8s us/call min %9.2f median %9.2f max %9.2f  (%.0f calls/s)\n", name.c_str(),
                times.front(), median[name], times.back(), 1e6 / median[name]);
  }
  for (const char* name :
       {"bearer", "hok", "token", "hoktoken", "certkey", "resolver", "request"}) {
    std::printf("%s / none: %.1f\n", name, median[name] / median["none"]);
  }
  std::printf("hok / bearer: %.2f; (2 x hoktoken + request) / hok: %.2f\n",
              median["hok"] / median["bearer"],
              (2 * median["hoktoken"] + median["request"]) / median["hok"]);
  return 0;
}
