// SAML token verification cost against its physical floor.
//   Token: secure parse of a ~5 KB xmlsec1-signed assertion, reading its
//   ds:Signature, canonicalising and digesting the assertion and SignedInfo,
//   and the RSA-2048 verification (trust set built once, outside the loop).
//   Floor: OpenSSL's bare RSA-2048 verification of the same SHA-256 digest
//   of the same canonical SignedInfo.
// Rounds alternate between the two; each prints per-operation CPU time as
// min/median/max over the rounds, then the ratio of the medians. Timings
// never fail the run.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "saml/Canonicalizer.h"
#include "saml/Identifiers.h"
#include "saml/Signature.h"
#include "saml/XmlParser.h"

namespace {

using namespace Saml::Xml;
using namespace Saml::Xml::Security;

// 15 rounds of 200 make 3000 timed calls a side; the odd round count gives the median a true
// middle sample.
constexpr int kRounds = 15;
constexpr int kPerRound = 200;

std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(SAML_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CPU time of the whole process, so time spent off the processor is not counted; only the
// difference of two readings is used.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Builds handler, parser and document anew, so each timed call pays for its own parse; only the
// text and the resolver are carried from call to call.
bool VerifyToken(const std::string& xml, const KeyInfoResolver& resolver) {
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 30, 1 << 21, 64));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  NodePtr document;
  parser->Parse(xml, true, document);
  ElementNode* root = dynamic_cast<Document&>(*document).GetRootElement();
  ElementNode* signature = root->GetFirstChildElement(QName{kDsigNamespace, "Signature"});
  return SignatureImpl::Create(root, signature)->Verify(resolver, {"#_a1"});
}

// The inputs of the bare verification, worked out once by MakeFloor. The key is a raw pointer the
// struct does not free: copies share it, and main releases it.
struct Floor {
  EVP_PKEY* key = nullptr;
  Saml::Bytes digest;
  Saml::Bytes signature;

  bool Verify() const {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key, nullptr);
    // The operation must be initialised before its padding and digest type are set.
    // EVP_PKEY_verify takes the finished digest and hashes no message; 1 is its only success
    // value, 0 or a negative number a failure. A failing step skips the rest, yet the context is
    // still freed.
    const bool ok = EVP_PKEY_verify_init(context) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(context, signature.data(), signature.size(), digest.data(),
                                    digest.size()) == 1;
    EVP_PKEY_CTX_free(context);
    return ok;
  }
};

// Repeats the token's path up to the digest, outside the timed loops, so that Floor::Verify is
// left with the RSA step alone.
Floor MakeFloor(const std::string& xml, const SharedBytes& certificate) {
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 30, 1 << 21, 64));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  NodePtr document;
  parser->Parse(xml, true, document);
  ElementNode* root = dynamic_cast<Document&>(*document).GetRootElement();
  ElementNode* signature = root->GetFirstChildElement(QName{kDsigNamespace, "Signature"});
  ElementNode* signedInfo = signature->GetFirstChildElement("SignedInfo");
  Saml::StringWriter canonical;
  // The signature covers the canonical bytes of SignedInfo, not its text as it stands in the file,
  // so the digest is taken from these.
  C14NCanonicalizerExclusive().Canonicalize(
      NodeCursor(signedInfo, std::make_shared<AcceptAllNodesFilter>()), canonical);
  Floor floor;
  SignatureContext(signature->GetPrefix())
      .GetHashAlgorithm(kDigestSha256)
      ->CalcHash(canonical.GetString().data(), canonical.GetString().size(), floor.digest);
  std::string error;
  const auto* value = AsText(signature->GetFirstChildElement("SignatureValue")->GetFirstChild());
  floor.signature = Saml::Base64Decode(value->GetText(), error);
  const SharedBytes key = ExtractPublicKey(certificate);
  // d2i_PublicKey moves the pointer it is given past what it read, hence the separate cursor. With
  // nullptr as second argument it allocates a key, which the caller owns.
  const unsigned char* cursor = key->data();
  floor.key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(key->size()));
  return floor;
}

struct Stats {
  double min, median, max;
};

// Sorts its own copy and needs at least one value; of 15 the median is the one at index 7.
Stats Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main() {
  const std::string xml = ReadFile("signed.xml");
  const std::string der = ReadFile("idp.der");
  const auto certificate = std::make_shared<const Saml::Bytes>(der.begin(), der.end());
  boost::intrusive_ptr<KeyInfoResolver> resolver;
  X509TrustSetKeyResolver::Create({certificate}, resolver);
  const Floor floor = MakeFloor(xml, certificate);
  // The timed loops ignore the results, so both sides must succeed here first; otherwise a failure
  // path could be what gets measured.
  if (!VerifyToken(xml, *resolver) || !floor.Verify()) {
    std::fprintf(stderr, "fixture does not verify\n");
    return 1;
  }
  std::vector<double> token, bare;
  for (int round = 0; round < kRounds; ++round) {
    double start = CpuSeconds();
    for (int i = 0; i < kPerRound; ++i) VerifyToken(xml, *resolver);
    // Seconds for 200 calls become microseconds per call: 0.02 s gives 100.
    token.push_back((CpuSeconds() - start) / kPerRound * 1e6);
    start = CpuSeconds();
    for (int i = 0; i < kPerRound; ++i) floor.Verify();
    bare.push_back((CpuSeconds() - start) / kPerRound * 1e6);
  }
  const Stats t = Summarise(token);
  const Stats b = Summarise(bare);
  std::printf("token of %zu bytes: parse+c14n+verify  min %.1f  median %.1f  max %.1f us/op\n",
              xml.size(), t.min, t.median, t.max);
  std::printf("bare RSA-2048 verify of the digest:    min %.1f  median %.1f  max %.1f us/op\n",
              b.min, b.median, b.max);
  // A median of 125 us gives 8000 tokens per second.
  std::printf("ratio token/floor (medians): %.2f  (%.0f tokens/s per core)\n", t.median / b.median,
              1e6 / t.median);
  EVP_PKEY_free(floor.key);
  return 0;
}
