// Tokens validated per second, and where the time goes. One ~5 KB
// xmlsec1-signed bearer assertion, judged with a fixed clock inside its
// window. Stages, each including the ones before it:
//   parse   the document step (secure expat parse into the DOM)
//   read    + the strict assertion reader (ds:Signature read, no crypto)
//   digest  + canonicalisation and SHA-256 of the referenced assertion
//   token1  the whole SamlToken::Create, 1 trusted certificate
//   token3  the whole SamlToken::Create, 3 trusted certificates (the
//           token's own certificate last)
// Rounds interleave the stages; each prints per-operation CPU time as
// min/median/max over the rounds. Timings never fail the run.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include "saml/Assertion.h"
#include "saml/SamlToken.h"
#include "saml/Signature.h"

namespace {

using namespace Saml;
using Xml::Security::KeyInfoResolver;
using Xml::Security::SharedBytes;

constexpr int kRounds = 15;
constexpr int kPerRound = 200;
constexpr int64_t kNow = 1893456060;  // inside the fixture's window

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(SAML_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SharedBytes Der(const std::string& name) {
  const std::string bytes = ReadFile(name);
  return std::make_shared<const Bytes>(bytes.begin(), bytes.end());
}

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

bool Read(const std::string& xml, bool digest) {
  Xml::NodePtr document;
  Xml::ElementNode* root = nullptr;
  ParseTokenDocument(xml, document, root);
  AssertionData data;
  ParseAssertion(NodeCursor(root, std::make_shared<SkipWsAndCommentsFilter>()), data);
  if (!digest) return true;
  std::list<Xml::Security::SignatureReferencePtr> references;
  data.signature->GetReferences(references);
  return references.front()->VerifyDigest();
}

struct Stage {
  const char* name;
  std::function<bool()> run;
  std::vector<double> micros = {};
};

}  // namespace

int main() {
  const std::string xml = ReadFile("token-bearer.xml");
  boost::intrusive_ptr<KeyInfoResolver> one, three;
  Xml::Security::X509TrustSetKeyResolver::Create({Der("idp.der")}, one);
  Xml::Security::X509TrustSetKeyResolver::Create(
      {Der("other.der"), Der("small.der"), Der("idp.der")}, three);
  const Clock clock = [] { return kNow; };
  std::vector<Stage> stages = {
      {"parse",
       [&] {
         Xml::NodePtr document;
         Xml::ElementNode* root = nullptr;
         ParseTokenDocument(xml, document, root);
         return root != nullptr;
       }},
      {"read", [&] { return Read(xml, false); }},
      {"digest", [&] { return Read(xml, true); }},
      {"token1", [&] { return SamlToken::Create(xml, *one, 600, clock) != nullptr; }},
      {"token3", [&] { return SamlToken::Create(xml, *three, 600, clock) != nullptr; }},
  };
  for (auto& stage : stages) {
    if (!stage.run()) {
      std::fprintf(stderr, "stage %s fails on the fixture\n", stage.name);
      return 1;
    }
  }
  for (int round = 0; round < kRounds; ++round) {
    for (auto& stage : stages) {
      const double start = CpuSeconds();
      for (int i = 0; i < kPerRound; ++i) stage.run();
      stage.micros.push_back((CpuSeconds() - start) / kPerRound * 1e6);
    }
  }
  std::printf("token of %zu bytes, us/op over %d rounds of %d\n", xml.size(), kRounds, kPerRound);
  std::vector<double> medians;
  for (auto& stage : stages) {
    std::sort(stage.micros.begin(), stage.micros.end());
    const double median = stage.micros[stage.micros.size() / 2];
    medians.push_back(median);
    std::printf("  %-7s min %8.1f  median %8.1f  max %8.1f\n", stage.name, stage.micros.front(),
                median, stage.micros.back());
  }
  std::printf(
      "split of token1 (medians): parse %.0f%%, read %.0f%%, c14n+digest %.0f%%, "
      "SignedInfo+RSA verify %.0f%%\n",
      100 * medians[0] / medians[3], 100 * (medians[1] - medians[0]) / medians[3],
      100 * (medians[2] - medians[1]) / medians[3], 100 * (medians[3] - medians[2]) / medians[3]);
  std::printf("tokens/s per core: %.0f with 1 certificate, %.0f with 3; ratio token3/token1 %.2f\n",
              1e6 / medians[3], 1e6 / medians[4], medians[4] / medians[3]);
  return 0;
}
