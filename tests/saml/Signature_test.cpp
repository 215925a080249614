// XML signature verification against assertions signed by xmlsec1 (made at
// build time by make-fixtures.sh): genuine tokens verify; tampering,
// foreign keys, weak algorithms, wrapping shapes and unsupported structures
// are refused. Signing: what the library signs verifies here and with
// xmlsec1, and what it would refuse to verify it refuses to sign.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "saml/Identifiers.h"
#include "saml/Signature.h"
#include "saml/XmlParser.h"
#include "saml/detail/NodeCursor.h"
#include "saml/detail/SecurityExceptions.h"
#include "saml/detail/Warnings.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace SignatureCases {
namespace {

using namespace Saml::Xml;
using namespace Saml::Xml::Security;

// A file that cannot be opened gives an empty string, not an error, so a missing fixture shows up
// later as a failed search or comparison. Binary mode keeps the bytes exact, which signed XML and
// DER both need.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(SAML_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the DER bytes behind a shared pointer to const, the form in which the trust set, the
// KeyInfo setters and ExtractPublicKey take certificates.
SharedBytes Der(const std::string& name) {
  const std::string bytes = Fixture(name);
  return std::make_shared<const Saml::Bytes>(bytes.begin(), bytes.end());
}

// Changes the first occurrence and leaves later ones alone. Text that is not found fails the test
// at once; otherwise a case expecting "valid" could pass on an unchanged document after the
// fixtures were regenerated with another layout.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "fixture lacks: " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// Keeps the order of the names in the list it hands over, so a test can put the matching
// certificate second. A set without any usable certificate makes Create throw, as TrustSetCreation
// checks.
boost::intrusive_ptr<KeyInfoResolver> Trust(std::initializer_list<const char*> names) {
  std::list<SharedBytes> certificates;
  for (const char* name : names) certificates.push_back(Der(name));
  boost::intrusive_ptr<KeyInfoResolver> resolver;
  X509TrustSetKeyResolver::Create(certificates, resolver);
  return resolver;
}

// The token's road: secure parse, the ds:Signature child of the root, and
// verification requiring that the signature covers the root's own ID.
// Returns "valid", "invalid" or the message of the exception.
std::string Verify(const std::string& xml,
                   const boost::intrusive_ptr<KeyInfoResolver>& resolver = Trust({"idp.der"}),
                   bool requireRootId = true) {
  // The try spans parsing, reading the signature and verifying, so a refusal at any stage comes
  // back as its message and can be compared like a verdict. An exception that does not derive from
  // Saml::Exception escapes and fails the test.
  try {
    // The parser is built on a raw pointer to this handler. Declared first, the handler is
    // destroyed after the parser.
    boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 30, 1 << 21, 64));
    boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
    NodePtr document;
    parser->Parse(xml, true, document);
    ElementNode* root = dynamic_cast<Document&>(*document).GetRootElement();
    // Looks at direct children of the root and takes the first match: a signature nested deeper
    // gives "no signature", and with two siblings the first one is verified.
    ElementNode* signature = root->GetFirstChildElement(QName{kDsigNamespace, "Signature"});
    if (signature == nullptr) return "no signature";
    std::string id;
    root->GetAttribute("ID", id);
    const SignaturePtr parsed = SignatureImpl::Create(root, signature);
    std::set<std::string> expected;
    // The entry has the form of the reference's URI, so ID "_a1" becomes "#_a1". A reference with
    // the URI "" is expected to satisfy it too, as the signing cases show. With requireRootId
    // false the set stays empty, and a signature over some other element can then be "valid".
    if (requireRootId) expected.insert("#" + id);
    return parsed->Verify(*resolver, expected) ? "valid" : "invalid";
  } catch (const Saml::Exception& e) {
    return e.what();
  }
}

// GoogleTest builds a new fixture object for each test, so the document is read again each time.
// It is const: the tests edit copies, and one case cannot leak into the next.
class SamlSignature : public ::testing::Test {
 protected:
  const std::string signed_ = Fixture("signed.xml");
};

TEST_F(SamlSignature, GenuineTokensVerify) {
  // Other tests replace this address in the fixture. Checking it first also catches a fixture that
  // was not built, since that reads as an empty string.
  ASSERT_NE(signed_.find("alice@example.com"), std::string::npos);
  EXPECT_EQ(Verify(signed_), "valid");
  // Without KeyInfo the only trusted certificate is used.
  EXPECT_EQ(Verify(Fixture("signed-nokeyinfo.xml")), "valid");
  // The KeyInfo is not signed: comments in it and an unparsable first
  // certificate change nothing.
  EXPECT_EQ(Verify(Replace(signed_, "<ds:X509Certificate>",
                           "<ds:X509Certificate>AAAA</ds:X509Certificate><!-- c -->"
                           "<ds:X509Certificate>")),
            "valid");
}

TEST_F(SamlSignature, OneChangedByteIsRefused) {
  // The new address has the same length, so only the content of the signed text differs, and the
  // digest of the assertion no longer matches.
  EXPECT_EQ(Verify(Replace(signed_, "alice@example.com", "alicf@example.com")), "invalid");
  // The tag "<ds:DigestValue>" is 16 characters long, so this is the index of the first base64
  // character of the digest.
  const auto digest = signed_.find("<ds:DigestValue>") + 16;
  std::string changedDigest = signed_;
  // Swaps in a different base64 letter whatever was there: 'A' becomes 'B', anything else becomes
  // 'A'. Writing a fixed letter could leave the text unchanged and the signature valid.
  changedDigest[digest] = changedDigest[digest] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Verify(changedDigest), "invalid");
  // The tag is 19 characters long, so adding 30 lands 11 characters into the signature value.
  // SignedInfo is untouched here, so this exercises the RSA check and not the digest comparison.
  const auto value = signed_.find("<ds:SignatureValue>") + 30;
  std::string changedValue = signed_;
  changedValue[value] = changedValue[value] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Verify(changedValue), "invalid");
}

TEST_F(SamlSignature, ForeignAndWeakKeysAndAlgorithmsAreRefused) {
  // Same subject, another key: the named certificate is not trusted.
  EXPECT_EQ(Verify(signed_, Trust({"other.der"})), "No verification key available.");
  // Trust defaults to idp.der alone, so this is the reverse of the case above: the trusted set
  // stays the same and the document comes from the other signer.
  EXPECT_EQ(Verify(Fixture("signed-other.xml")), "No verification key available.");
  // Without a named certificate, the trusted key does not match.
  EXPECT_EQ(Verify(Fixture("signed-nokeyinfo.xml"), Trust({"other.der"})), "invalid");
  // Two trusted certificates and none named: no key to choose.
  EXPECT_EQ(Verify(Fixture("signed-nokeyinfo.xml"), Trust({"idp.der", "other.der"})),
            "No verification key available.");
  // A certificate named in KeyInfo selects its match from the trust set. With idp.der second in
  // the list this also shows that the order of trusted certificates does not decide.
  EXPECT_EQ(Verify(signed_, Trust({"other.der", "idp.der"})), "valid");
  // small.der is trusted here, so the refusal can only come from the key length and not from a
  // failed search for a key.
  EXPECT_EQ(Verify(Fixture("signed-small.xml"), Trust({"small.der"})),
            "Crypto Exception: RSA key shorter than 2048 bits");
  // SHA-1 is refused in two places, as the digest method of a reference and inside the signature
  // method. Each gives its own message with the algorithm's URI, and each fixture reaches one of
  // them.
  EXPECT_EQ(Verify(Fixture("signed-sha1.xml")),
            "The following hash algorithm is unsupported: http://www.w3.org/2000/09/xmldsig#sha1");
  EXPECT_EQ(Verify(Fixture("signed-rsa-sha1.xml")),
            "The signature algorithm is not supported: http://www.w3.org/2000/09/xmldsig#rsa-sha1");
}

// The cases keep the signed content or the signature intact and change what surrounds them. A
// plain digest check is not enough here: the signature must also cover the element the caller will
// read, which is the root.
TEST_F(SamlSignature, WrappingShapesAreRefused) {
  const auto signatureStart = signed_.find("<ds:Signature");
  // The end tag "</ds:Signature>" is 15 characters long, so the cut includes it and the copy can
  // be pasted elsewhere as a complete element.
  const auto signatureEnd = signed_.find("</ds:Signature>") + 15;
  const std::string signature = signed_.substr(signatureStart, signatureEnd - signatureStart);
  // Starts at the assertion's own tag and so drops whatever precedes it, such as an XML
  // declaration, which would not be well-formed inside another element.
  const std::string body = signed_.substr(signed_.find("<saml:Assertion"));
  const std::string declaration =
      "<saml:Assertion xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"_evil\">";

  // A second element carrying the signed ID.
  EXPECT_EQ(Verify(Replace(signed_, "<saml:Subject>", "<saml:Extra ID=\"_a1\"/><saml:Subject>")),
            "Duplicate URI found: _a1");
  // The signed assertion moved under an unsigned root that carries the
  // signature: its digest still matches, but it does not cover the root.
  const std::string wrapped = declaration + signature + "<Wrapper>" + Replace(body, signature, "") +
                              "</Wrapper></saml:Assertion>";
  // With the coverage rule off the wrapped document verifies, because "#_a1" still resolves to the
  // intact inner assertion. This proves that the "invalid" on the next line comes from the
  // coverage rule alone: there the root's ID makes "#_evil" the expected reference.
  EXPECT_EQ(Verify(wrapped, Trust({"idp.der"}), false), "valid");
  EXPECT_EQ(Verify(wrapped), "invalid");
  // Here the inner assertion keeps its own copy of the signature as well. The root is still
  // "_evil", which the reference to "#_a1" does not cover.
  EXPECT_EQ(Verify(declaration + signature + "<Wrapper>" + body + "</Wrapper></saml:Assertion>"),
            "invalid");
  // A signature whose reference names another element than the root.
  EXPECT_EQ(Verify(Fixture("signed-issuer-only.xml")), "invalid");
  // A ds:Object, extra transforms, a second signature.
  EXPECT_EQ(
      Verify(Replace(signed_, "</ds:KeyInfo>",
                     "</ds:KeyInfo><ds:Object>" + Replace(body, signature, "") + "</ds:Object>")),
      "Unexpected child nodes under 'Signature'");
  // An additional transform could cut parts out of what is digested, so an unknown one stops
  // verification instead of being skipped.
  EXPECT_EQ(Verify(Replace(signed_, "</ds:Transforms>",
                           "<ds:Transform Algorithm=\"http://www.w3.org/TR/1999/"
                           "REC-xpath-19991116\"/></ds:Transforms>")),
            "Unsupported transformation algorithm: http://www.w3.org/TR/1999/REC-xpath-19991116");
  // The enveloped transform leaves out only the signature being verified. The second copy stays in
  // the digested assertion and changes its digest.
  EXPECT_EQ(Verify(Replace(signed_, "<saml:Subject>", signature + "<saml:Subject>")), "invalid");
}

// Comments are not signed: a comment injected into a signed text leaves the
// signature valid, so every reader of single texts must see the split. The
// node filter shows it as two texts; the signature's own texts refuse it.
TEST_F(SamlSignature, CommentInjectedTextsAreVisibleAsSplit) {
  const std::string injected =
      Replace(signed_, "alice@example.com", "alice@example.com<!---->.evil.example");
  const std::string tail = ".evil.example";
  // With the tail removed only the empty comment is left over. Canonicalisation drops it, so the
  // digest input equals the original and the verdict must stay "valid".
  EXPECT_EQ(Verify(Replace(injected, tail, "")), "valid");
  NodePtr document;
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 30, 1 << 21, 64));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  parser->Parse(injected, true, document);
  Node* root = dynamic_cast<Document&>(*document).GetRootElement();
  Node* nameId = root->GetFirstChildElement("Subject")->GetFirstChildElement("NameID");
  // The filter passes over whitespace and comments but does not join the texts on either side of a
  // comment.
  Saml::NodeCursor cursor(nameId, std::make_shared<Saml::SkipWsAndCommentsFilter>());
  cursor.MoveToFirstChild();
  cursor.MoveToNextSibling();
  EXPECT_FALSE(cursor.AtEnd());

  const std::string textOnly =
      "Element 'DigestValue' must only have textual content (but has extra children or is empty).";
  const auto digest = signed_.find("<ds:DigestValue>") + 16;
  std::string split = signed_;
  // Puts the comment four characters into the digest, so the element holds two texts with a
  // comment between them. The characters of the digest are the same as before, yet the element is
  // refused.
  split.insert(digest + 4, "<!---->");
  EXPECT_EQ(Verify(split), textOnly);
  std::string cdata = signed_;
  cdata.insert(digest, "<![CDATA[");
  // The end tag is searched for in the string that already holds the CDATA opening. An index taken
  // from signed_ would be nine characters short and would cut the digest in two.
  cdata.insert(cdata.find("</ds:DigestValue>"), "]]>");
  EXPECT_EQ(Verify(cdata), textOnly);
}

TEST_F(SamlSignature, UnsupportedStructuresTable) {
  // Cuts from the start tag through the 15 characters of "</ds:Reference>", so the piece can be
  // removed or repeated as a whole element.
  const std::string reference =
      signed_.substr(signed_.find("<ds:Reference"),
                     signed_.find("</ds:Reference>") + 15 - signed_.find("<ds:Reference"));
  // This transform has a separate end tag because it holds InclusiveNamespaces. The search for the
  // end starts here, and "</ds:Transform>" cannot match "</ds:Transforms>", since the character
  // after the name differs.
  const auto exclusiveStart =
      signed_.find("<ds:Transform Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\">");
  const std::string exclusive = signed_.substr(
      exclusiveStart, signed_.find("</ds:Transform>", exclusiveStart) + 15 - exclusiveStart);
  // One edit of the genuine document and the exact result it must give. The replacement is printed
  // on failure to tell the cases apart.
  struct Case {
    std::string from;
    std::string to;
    std::string result;
  };
  // Several "from" texts include the fixture's line breaks and indentation, so a change in how the
  // fixture is written makes Replace report them. The CDATA after SignatureMethod stands where the
  // first Reference is due and so gives the same message as a missing one. The newline before
  // Transforms alters the canonical form of SignedInfo, which breaks the signature although no
  // element changed.
  const Case cases[] = {
      {reference, "", "Expected element 'Reference' not found."},
      {"<ds:Reference URI", "<ds:Reference Type=\"x\" URI",
       "Unexpected attributes on element 'Reference'"},
      {"<ds:Transform Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"/>",
       "<ds:Transform Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>",
       "Unsupported transformation algorithm: http://www.w3.org/TR/2001/REC-xml-c14n-20010315"},
      {"xml-exc-c14n#\"/>\n      <ds:SignatureMethod",
       "xml-exc-c14n#\"><ec:InclusiveNamespaces xmlns:ec=\"http://www.w3.org/2001/10/"
       "xml-exc-c14n#\" PrefixList=\"x\"/></ds:CanonicalizationMethod><ds:SignatureMethod",
       "Element 'CanonicalizationMethod' may not have children"},
      {"rsa-sha256\"/>", "rsa-sha256\"/><![CDATA[x]]>", "Expected element 'Reference' not found."},
      {"<ds:SignedInfo>", "<ds:SignedInfo xmlns:ds=\"urn:u\">",
       "Element 'SignedInfo has unexpected namespace: 'urn:u'"},
      {"<ds:SignedInfo>", "<ds:SignedInfo xmlns:ds=\"\">",
       "Element 'SignedInfo has unexpected namespace: ''"},
      {"<ds:SignatureMethod Algorithm", "<ds:SignatureMethod Other",
       "Node 'SignatureMethod is missing required attribute 'Algorithm'"},
      {" PrefixList=\"xs xsi\"", "",
       "Element 'InclusiveNamespaces' must have at least one attribute: 'PrefixList'"},
      // Comments are not signed, whitespace text is.
      {"<ds:Transforms>", "<!-- c --><ds:Transforms>", "valid"},
      {"<ds:Transforms>", "\n<ds:Transforms>", "invalid"},
      // Without the exclusive transform there is no canonicalisation to digest with.
      {exclusive, "", "The following canonicalization method is unsupported: "},
      {"</ds:Transforms>", "<ds:Other/></ds:Transforms>",
       "Expected element 'Transform' not found."},
      {"<ds:Reference URI=\"#_a1\">", "<ds:Reference URI=\"http://example.com/#_a1\">",
       "The URI could not be resolved: http://example.com/#_a1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Verify(Replace(signed_, c.from, c.to)), c.result) << c.to;
  }
  // References are bounded: each costs a canonicalisation of its referent.
  std::string many;
  // Builds 16 copies, the largest number accepted. They get past the count and fail as "invalid"
  // because SignedInfo is no longer what was signed; the 17 copies below are refused for their
  // number, before any verdict.
  for (int i = 0; i < 16; ++i) many += reference;
  EXPECT_EQ(Verify(Replace(signed_, reference, many)), "invalid");
  EXPECT_EQ(Verify(Replace(signed_, reference, many + reference)),
            "Too many references in 'SignedInfo'");
  const auto transformsStart = signed_.find("<ds:Transforms>");
  const auto transformsEnd = signed_.find("</ds:Transforms>") + 16;
  std::string noTransforms = signed_;
  // Removes the element with both tags; "</ds:Transforms>" is 16 characters long. The message ends
  // after the colon because no transform named a canonicalisation method.
  noTransforms.erase(transformsStart, transformsEnd - transformsStart);
  EXPECT_EQ(Verify(noTransforms), "The following canonicalization method is unsupported: ");
}

TEST(SamlKeyResolver, TrustSetCreation) {
  boost::intrusive_ptr<KeyInfoResolver> resolver;
  // Create fills the resolver captured by reference, so after the calls below it holds the result
  // of the one that succeeded. Only InvalidArgumentException is turned into a message; another
  // type would fail the test.
  auto message = [&](const std::list<SharedBytes>& certificates) -> std::string {
    try {
      X509TrustSetKeyResolver::Create(certificates, resolver);
      return "created";
    } catch (const Saml::InvalidArgumentException& e) {
      return e.what();
    }
  };
  std::vector<std::string> warnings;
  // The sink writes to the local vector by reference, so it has to be removed before this function
  // returns.
  Saml::SetWarningSink([&](std::string_view w) { warnings.emplace_back(w); });
  const auto garbage = std::make_shared<const Saml::Bytes>(Saml::Bytes{1, 2, 3, 4});
  EXPECT_EQ(message({}), "No trusted certificates provided");
  EXPECT_EQ(message({garbage}), "Invalid X.509 Certificate");
  // One bad certificate is skipped with a warning; the good one still serves.
  EXPECT_EQ(message({garbage, Der("idp.der")}), "created");
  // Reset ahead of the ASSERT, which returns from the test when it fails and would leave the sink
  // pointing at a destroyed vector.
  Saml::SetWarningSink(nullptr);
  // One warning comes from the set holding only garbage and one from the mixed set; the empty set
  // gives none. Index 1 is therefore the mixed set, where the certificate is number 1 of 2.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "Trusted certificate 1 of 2 is not a valid X.509 certificate; skipped");
  // The document names no certificate, so this passes only if the skipped one does not count as a
  // second candidate.
  EXPECT_EQ(Verify(Fixture("signed-nokeyinfo.xml"), resolver), "valid");
}

// The IdP's certificate re-issued with a validity period that ended an hour
// ago (same key, so only the dates can make it fail).
SharedBytes ExpiredIdpCertificate() {
  const std::string dir = SAML_FIXTURE_DIR;
  std::FILE* keyFile = std::fopen((dir + "/idp.key").c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  std::fclose(keyFile);
  std::FILE* certFile = std::fopen((dir + "/idp.pem").c_str(), "r");
  X509* certificate = PEM_read_X509(certFile, nullptr, nullptr, nullptr);
  std::fclose(certFile);
  // X509_gmtime_adj sets the time to now plus the given seconds: valid from two hours ago until
  // one hour ago. Dates relative to now keep the certificate expired whenever the test runs.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -7200);
  X509_gmtime_adj(X509_getm_notAfter(certificate), -3600);
  // The certificate's signature covers the dates, so signing has to follow both changes.
  X509_sign(certificate, key, EVP_sha256());
  // With a null output i2d_X509 writes nothing and returns the encoded length, which sizes the
  // buffer for the second call.
  const int size = i2d_X509(certificate, nullptr);
  auto der = std::make_shared<Saml::Bytes>(static_cast<size_t>(size));
  // i2d_X509 moves the pointer it is given past the bytes it writes, so it gets a separate
  // variable.
  unsigned char* out = der->data();
  i2d_X509(certificate, &out);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return der;
}

TEST(SamlKeyResolver, CertificatesOutsideTheirValidityGiveNoKey) {
  const SharedBytes expired = ExpiredIdpCertificate();
  boost::intrusive_ptr<KeyInfoResolver> resolver;
  X509TrustSetKeyResolver::Create({expired}, resolver);
  const std::string noKey = "No verification key available.";
  // No certificate is named, so the sole trusted one would be used, but it has expired and gives
  // no key.
  EXPECT_EQ(Verify(Fixture("signed-nokeyinfo.xml"), resolver), noKey);
  const std::string signedXml = Fixture("signed.xml");
  EXPECT_EQ(Verify(signedXml, resolver), noKey);
  // The named certificate is byte-identical to the trusted one, but expired.
  const auto start = signedXml.find("<ds:X509Certificate>") + 20;
  const auto end = signedXml.find("</ds:X509Certificate>");
  std::string named = signedXml;
  // KeyInfo lies outside the signed content and the key is the same, so the swap does not harm the
  // signature itself. What the checks below see is the choice of certificate.
  named.replace(start, end - start, Saml::Base64Encode(*expired));
  EXPECT_EQ(Verify(named, resolver), noKey);
  // The trusted certificate has the same key and is still valid, but the named one is a different
  // certificate and is not in the trust set.
  EXPECT_EQ(Verify(named, Trust({"idp.der"})), noKey);
  X509TrustSetKeyResolver::Create({expired, Der("idp.der")}, resolver);
  // Both certificates are trusted now. The named one is found but expired, and the resolver does
  // not fall back to the valid one with the same key.
  EXPECT_EQ(Verify(named, resolver), noKey);
}

TEST(SamlKeyResolver, ExtractPublicKeyGivesPkcs1) {
  EXPECT_EQ(*ExtractPublicKey(Der("idp.der")), *Der("idp.rsapub.der"));
  // An empty DER sequence is well-formed as an encoding but is no certificate, and it must raise
  // an exception instead of giving an empty key.
  EXPECT_THROW(ExtractPublicKey(std::make_shared<const Saml::Bytes>(Saml::Bytes{0x30, 0})),
               Saml::InvalidArgumentException);
}

TEST(SamlAlgorithms, DigestsAndRsaVerification) {
  const SignatureContext context("ds");
  Saml::Bytes digest;
  context.GetHashAlgorithm("http://www.w3.org/2001/04/xmlenc#sha512")->CalcHash("abc", 3, digest);
  EXPECT_EQ(digest.size(), 64u);
  // The numbers 7 and 0 name no hash and are refused when hashing is attempted, whereas 1 works
  // below.
  EXPECT_THROW(HashAlgorithmImpl(7).CalcHash("abc", 3, digest), Saml::InvalidArgumentException);
  EXPECT_THROW(HashAlgorithmImpl(0).CalcHash("abc", 3, digest), Saml::InvalidArgumentException);
  HashAlgorithmImpl(1).CalcHash("abc", 3, digest);
  // The vector held 64 bytes from SHA-512 before, so a size of 28 also shows that CalcHash
  // replaces the content and does not append to it.
  EXPECT_EQ(digest.size(), 28u);  // SHA-224
  const auto key = ExtractPublicKey(Der("idp.der"));
  const auto verifier = context.GetVerifyAlgorithm(kRsaSha256, key);
  // A signature that does not match is an ordinary false. An unreadable key, as below, is an
  // exception, so callers can tell a bad signature from a bad key.
  EXPECT_FALSE(verifier->Verify("abc", 3, Saml::Bytes(256, 1)));
  try {
    VerifyAlgorithmImpl(2, std::make_shared<const Saml::Bytes>(Saml::Bytes{1, 2}))
        .Verify("abc", 3, Saml::Bytes(256, 1));
    // Reached only when nothing was thrown; without it a silently accepted key would pass the
    // test.
    ADD_FAILURE();
  } catch (const CryptoException& e) {
    EXPECT_STREQ(e.what(), "Crypto Exception: Invalid or unsupported format of the public key");
  }
}

TEST(SamlUriResolver, IdsAndNilSubtrees) {
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 20, 1000, 64));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  NodePtr document;
  // Two elements claim "x", one through ID and one through a prefixed Id, so both spellings count.
  // The "y" sits below an element marked xsi:nil, and "z" is an ordinary match.
  parser->Parse(
      "<r xmlns:p=\"urn:p\"><a ID=\"x\"/><b p:Id=\"x\"/><n xsi:nil=\"true\"><c id=\"y\"/></n>"
      "<d id=\"z\"/></r>",
      true, document);
  ElementNode* root = dynamic_cast<Document&>(*document).GetRootElement();
  const UniqueURIResolver resolver;
  boost::intrusive_ptr<ElementNode> found;
  resolver.Resolve(root, "", found);
  EXPECT_EQ(found.get(), root);
  // A repeated ID raises an exception and no element is picked, because choosing the first or the
  // last would let an inserted element stand in for the signed one.
  EXPECT_THROW(resolver.Resolve(root, "#x", found), DuplicateURIException);
  resolver.Resolve(root, "#y", found);
  // Content below a nil element is not searched, so "y" counts as absent although it is in the
  // document.
  EXPECT_EQ(found, nullptr);
  resolver.Resolve(root, "#z", found);
  EXPECT_EQ(found->GetLocalName(), "d");
  resolver.Resolve(root, "z", found);
  // Without the leading '#' the text is not a reference into this document. The variable held
  // element "d" until now, so the null also shows that a failed lookup clears the previous result.
  EXPECT_EQ(found, nullptr);
}

// ---- Signing ----

SharedBytes PrivateKey(const std::string& name) {
  // Takes the bare fixture name and adds the suffix, so "idp" here pairs with the certificate
  // "idp.der".
  const std::string bytes = Fixture(name + ".rsapriv.der");
  return MakePrivateKey(Saml::Bytes(bytes.begin(), bytes.end()));
}

// Uses the same parser settings as Verify, so what is edited or signed here is read under the same
// limits later. The caller has to keep the returned pointer for as long as it uses nodes of the
// tree.
NodePtr Parse(const std::string& xml) {
  boost::intrusive_ptr<XMLHandler> handler(CreateXMLDocHandler(1 << 30, 1 << 21, 64));
  boost::intrusive_ptr<XMLParser> parser(CreateXMLParser(handler.get()));
  NodePtr document;
  parser->Parse(xml, true, document);
  return document;
}

// The reference points into the document and does not keep it alive.
ElementNode& Root(const NodePtr& document) {
  return *dynamic_cast<Document&>(*document).GetRootElement();
}

// Serialises the root element and not the document around it, so an XML declaration is not part of
// the text. Comparing two such texts is how the tests show that a refused call changed nothing.
std::string Text(const NodePtr& document) {
  Saml::StringWriter out;
  Root(document).Serialize(out);
  return out.GetString();
}

// xmlsec1's verdict: trusting the certificate when the document names one in
// its KeyInfo, else with the certificate's key.
bool XmlsecVerifies(const std::string& xml, const std::string& certificate, bool keyInfo) {
  // The process ID in the name keeps test processes running at the same time from overwriting each
  // other's file.
  const std::string path =
      ::testing::TempDir() + "saml-signed-" + std::to_string(::getpid()) + ".xml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // xmlsec1 opens the file.
  std::ofstream(path, std::ios::binary) << xml;
  // xmlsec1 has to be told that ID on an Assertion is an identifier, because the document has no
  // DTD to declare it; otherwise it could not resolve "#_a1".
  const std::string command =
      std::string(SAML_XMLSEC1) + " --verify " +
      (keyInfo ? "--trusted-pem '" : "--pubkey-cert-pem '") + SAML_FIXTURE_DIR + "/" + certificate +
      ".pem' --id-attr:ID urn:oasis:names:tc:SAML:2.0:assertion:Assertion '" + path +
      "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  std::remove(path.c_str());
  // A shell that fails to start, a tool that is not found and a refused signature all give false.
  // The negative checks therefore mean something only next to a positive one with the same tool.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fields are set in this order by the brace lists in the tests, and "{}" takes the defaults.
// The digest is independent of the method, so SHA-512 digests can go with an RSA-SHA256 signature.
// With x509 false no KeyInfo is written.
struct SigningCase {
  std::string prefix = "ds";
  std::string uri = "#_a1";
  std::string digest = "http://www.w3.org/2001/04/xmlenc#sha256";
  std::string method = kRsaSha256;
  bool x509 = true;
};

// The assertion of the xmlsec1 fixture with its signature taken out.
NodePtr UnsignedAssertion() {
  NodePtr document = Parse(Fixture("signed.xml"));
  ElementNode& root = Root(document);
  root.RemoveChild(root.GetFirstChildElement(QName{kDsigNamespace, "Signature"}));
  return document;
}

// A new signature after the Issuer, with one enveloped, exclusively
// canonicalised reference.
SignaturePtr NewSignature(ElementNode& root, const SigningCase& c) {
  const SignaturePtr signature =
      SignatureImpl::CreateNew(&root, c.prefix, kExclusiveC14N, c.method);
  // A new signature element belongs to no tree until it is inserted. The Issuer is looked up as a
  // direct child of the root.
  root.InsertAfter(signature->GetElement(), root.GetFirstChildElement("Issuer"));
  SignatureReferencePtr reference;
  signature->AddReference(c.uri, c.digest, reference);
  // Leaves the signature itself out of the digested element. Without this a reference to the root
  // would cover its own digest, which Sign refuses.
  reference->AddEnvelopedTransform();
  reference->SetCanonicalizationMethod(kExclusiveC14N);
  if (c.x509) signature->SetX509KeyInfo({Der("idp.der")});
  return signature;
}

std::string SignedText(const SigningCase& c = {}) {
  const NodePtr document = UnsignedAssertion();
  // The signature object is gone after this line, but its element stays in the document and is
  // serialised below.
  NewSignature(Root(document), c)->Sign(PrivateKey("idp"));
  return Text(document);
}

// The message of an exception of type E raised by f; any other fails the test.
template <class E>
std::string Raised(const std::function<void()>& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // This text equals none of the expected messages, so a call that wrongly succeeds fails the
  // comparison at the call site.
  return "nothing raised";
}

TEST(SamlSigning, SignedDocumentsVerifyHereAndWithXmlsec1) {
  // The mix covers the reference by ID and by the empty URI, three digest sizes, and documents
  // with and without a certificate. The "dsig" case has no KeyInfo, so Verify relies on its single
  // trusted certificate and xmlsec1 is given the key directly.
  const SigningCase cases[] = {
      {},
      // A signature in the default namespace inside a prefixed assertion.
      {"", "#_a1", "http://www.w3.org/2001/04/xmlenc#sha512", kRsaSha512, true},
      {"dsig", "", "http://www.w3.org/2001/04/xmldsig-more#sha384", kRsaSha384, false},
      {"ds", "", "http://www.w3.org/2001/04/xmlenc#sha512", kRsaSha256, true},
  };
  for (const auto& c : cases) {
    // The same text goes to both verifiers. Agreement with xmlsec1 rules out an error that the
    // library's signing and verifying would share.
    const std::string xml = SignedText(c);
    EXPECT_EQ(Verify(xml), "valid") << xml;
    EXPECT_TRUE(XmlsecVerifies(xml, "idp", c.x509)) << xml;
  }
  // The judge judges: another trusted certificate, or a changed byte, fails.
  const std::string xml = SignedText();
  EXPECT_FALSE(XmlsecVerifies(xml, "other", true));
  EXPECT_FALSE(XmlsecVerifies(Replace(xml, "alice@", "alicf@"), "idp", true));
}

TEST(SamlSigning, AReadSignatureIsSignedAgain) {
  const NodePtr document = Parse(Fixture("signed.xml"));
  ElementNode& root = Root(document);
  const SignaturePtr signature =
      SignatureImpl::Create(&root, root.GetFirstChildElement(QName{kDsigNamespace, "Signature"}));
  // Replaces the certificate that came with the document. It has to match the new private key,
  // since verification picks its key by the named certificate.
  signature->SetX509KeyInfo({Der("other.der")});
  signature->Sign(PrivateKey("other"));
  const std::string xml = Text(document);
  EXPECT_EQ(Verify(xml, Trust({"other.der"})), "valid");
  // The default trust set holds idp.der, so the old signer's certificate no longer helps once the
  // document names the other one.
  EXPECT_EQ(Verify(xml), "No verification key available.");
  EXPECT_TRUE(XmlsecVerifies(xml, "other", true));
  // One KeyInfo, the new one.
  EXPECT_EQ(xml.find("<ds:KeyInfo>"), xml.rfind("<ds:KeyInfo>"));
}

TEST(SamlSigning, TamperingAfterSigningIsRefused) {
  const std::string signedXml = SignedText();
  using Tamper = std::function<void(ElementNode&)>;
  // Each change leaves a well-formed document with the signature untouched: one alters characters,
  // one only the order of two siblings, one adds an attribute. The result must be "invalid" and
  // not a structural error.
  const std::pair<const char*, Tamper> cases[] = {
      {"changed text",
       [](ElementNode& root) {
         Node* nameId = root.GetFirstChildElement("Subject")->GetFirstChildElement("NameID");
         AsText(nameId->GetFirstChild())->SetText("mallory@example.com");
       }},
      {"moved element",
       [](ElementNode& root) {
         root.InsertBefore(root.GetFirstChildElement("Conditions"),
                           root.GetFirstChildElement("Subject"));
       }},
      {"added attribute",
       [](ElementNode& root) {
         root.GetFirstChildElement("Subject")->GetFirstChildElement("NameID")->SetAttribute(
             "NameQualifier", "evil");
       }},
  };
  for (const auto& [name, tamper] : cases) {
    // Parses a fresh copy for each case, so the changes do not add up and each must be caught by
    // itself.
    const NodePtr document = Parse(signedXml);
    tamper(Root(document));
    const std::string xml = Text(document);
    EXPECT_EQ(Verify(xml), "invalid") << name;
    EXPECT_FALSE(XmlsecVerifies(xml, "idp", true)) << name;
  }
}

TEST(SamlSigning, WhatVerificationRefusesIsNotSigned) {
  const SigningCase plain;
  const SignatureContext context("ds");
  const std::string rsaSha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
  EXPECT_EQ(Raised<UnsupportedSignAlgorithmException>(
                [&] { context.GetSignAlgorithm(rsaSha1, PrivateKey("idp")); }),
            "The signature algorithm is not supported: " + rsaSha1);
  // An unknown method is refused when the signature is created, before there is an element that
  // could be inserted or signed.
  EXPECT_EQ(Raised<UnsupportedSignAlgorithmException>([&] {
              const NodePtr document = UnsignedAssertion();
              SignatureImpl::CreateNew(&Root(document), "ds", kExclusiveC14N, "urn:unknown");
            }),
            "The signature algorithm is not supported: urn:unknown");

  const NodePtr document = UnsignedAssertion();
  const SignaturePtr signature = NewSignature(Root(document), plain);
  SignatureReferencePtr reference;
  // Refused before SignedInfo changes.
  EXPECT_EQ(Raised<UnsupportedHashAlgorithmException>([&] {
              signature->AddReference("#_a1", "http://www.w3.org/2000/09/xmldsig#sha1", reference);
            }),
            "The following hash algorithm is unsupported: http://www.w3.org/2000/09/xmldsig#sha1");
  std::list<SignatureReferencePtr> references;
  signature->GetReferences(references);
  // NewSignature added one reference; a second here would mean that the refused call had left
  // something behind.
  ASSERT_EQ(references.size(), 1u);
  EXPECT_EQ(Raised<UnsupportedCanonicalizationException>([&] {
              references.front()->SetCanonicalizationMethod(
                  "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");
            }),
            "The following canonicalization method is unsupported: "
            "http://www.w3.org/TR/2001/REC-xml-c14n-20010315");

  // MakePrivateKey takes these bytes without complaint. The key is judged when Sign uses it, which
  // is why the refusal is expected in the loop below.
  const auto garbage = MakePrivateKey(Saml::Bytes{0x30, 0x03, 0x02, 0x01, 0x01});
  const std::pair<SharedBytes, std::string> keys[] = {
      {PrivateKey("small"), "Crypto Exception: RSA key shorter than 2048 bits"},
      {garbage, "Crypto Exception: Invalid or unsupported private key"},
      {nullptr, "Crypto Exception: Invalid or unsupported private key"},
  };
  // Nothing signed, nothing changed: the digest is still empty.
  const std::string unsigned_ = Text(document);
  for (const auto& [key, message] : keys) {
    // The init-capture gives the lambda an ordinary reference, because C++ before C++20 does not
    // let a lambda capture a structured binding.
    EXPECT_EQ(Raised<SignatureGenerationException>([&, &key = key] { signature->Sign(key); }),
              message);
    EXPECT_EQ(Text(document), unsigned_);
  }
  EXPECT_NE(unsigned_.find("<ds:DigestValue></ds:DigestValue>"), std::string::npos);

  // Read signatures with SHA-1 are refused too, before anything changes.
  const std::pair<const char*, const char*> weak[] = {
      {"signed-rsa-sha1.xml",
       "The signature algorithm is not supported: "
       "http://www.w3.org/2000/09/xmldsig#rsa-sha1"},
      {"signed-sha1-digest.xml",
       "The following hash algorithm is unsupported: http://www.w3.org/2000/09/xmldsig#sha1"},
  };
  for (const auto& [fixture, message] : weak) {
    // Changed, so that a digest written anyway would show.
    const NodePtr read = Parse(Replace(Fixture(fixture), "alice@", "alicf@"));
    ElementNode& root = Root(read);
    const std::string before = Text(read);
    // Catches the common base type, since one fixture fails on the signature algorithm and the
    // other on the hash. Reading and signing both happen inside, so the refusal may come from
    // either.
    EXPECT_EQ(Raised<XmlSecurityException>([&] {
                SignatureImpl::Create(&root,
                                      root.GetFirstChildElement(QName{kDsigNamespace, "Signature"}))
                    ->Sign(PrivateKey("idp"));
              }),
              message);
    EXPECT_EQ(Text(read), before);
  }

  // A signature with no reference, and one whose referent holds its digest.
  EXPECT_EQ(Raised<SignatureGenerationException>([&] {
              const NodePtr other = UnsignedAssertion();
              const SignaturePtr empty =
                  SignatureImpl::CreateNew(&Root(other), "ds", kExclusiveC14N, kRsaSha256);
              // The signature was never put into the document, but the missing reference is what
              // gets reported.
              empty->Sign(PrivateKey("idp"));
            }),
            "A signature needs at least one reference");
  EXPECT_EQ(Raised<SignatureGenerationException>([&] {
              const NodePtr other = UnsignedAssertion();
              ElementNode& root = Root(other);
              const SignaturePtr notEnveloped =
                  SignatureImpl::CreateNew(&root, "ds", kExclusiveC14N, kRsaSha256);
              // The signature now lies inside the root that the empty URI refers to, and no
              // enveloped transform takes it out. Writing the digest would change the very content
              // it was computed from.
              root.AppendChild(notEnveloped->GetElement());
              SignatureReferencePtr covering;
              notEnveloped->AddReference("", plain.digest, covering);
              covering->SetCanonicalizationMethod(kExclusiveC14N);
              notEnveloped->Sign(PrivateKey("idp"));
            }),
            "The reference to '' covers its own digest: its referent must leave the signature "
            "out (an enveloped-signature transform)");

  // The signature keeps no hold on the private key once it has signed.
  const SharedBytes key = PrivateKey("idp");
  // This is the signature that went through the refused calls above, so signing it now also shows
  // that they left it usable.
  signature->Sign(key);
  // The local variable must be the only owner left. A count of 2 would mean that the signature or
  // an algorithm object still holds the private key.
  EXPECT_EQ(key.use_count(), 1);
  EXPECT_EQ(Verify(Text(document)), "valid");
}

TEST(SamlSigning, KeyInfoIsReplacedWhole) {
  const NodePtr document = UnsignedAssertion();
  const SignaturePtr signature = NewSignature(Root(document), {});
  // Takes the place of the certificate that NewSignature set; neither this nor the first one may
  // survive in the text checked below.
  signature->SetX509KeyInfo({Der("other.der"), Der("idp.der")});
  // A null certificate is refused with an exception, and the signature can still be changed and
  // signed afterwards.
  EXPECT_THROW(signature->SetX509KeyInfo({nullptr}), Saml::InvalidArgumentException);
  boost::intrusive_ptr<ElementNode> name(CreateElement("ds", "KeyName"));
  name->AppendChild(CreateTextNode());
  AsText(name->GetFirstChild())->SetText("idp");
  signature->SetKeyInfo(name.get());
  boost::intrusive_ptr<ElementNode> again(CreateElement("ds", "KeyName"));
  // The second KeyName has no text, so its empty form in the output shows that the one holding
  // "idp" was dropped and not kept beside it.
  signature->SetKeyInfo(again.get());
  // The root is already part of the tree and is an ancestor of the signature, so it cannot become
  // a child of the KeyInfo.
  EXPECT_THROW(signature->SetKeyInfo(&Root(document)), Saml::InvalidArgumentException);
  signature->Sign(PrivateKey("idp"));
  const std::string xml = Text(document);
  const auto start = xml.find("<ds:KeyInfo>");
  // The compared piece runs up to the signature's end tag, so it also shows that nothing follows
  // KeyInfo.
  EXPECT_EQ(xml.substr(start, xml.find("</ds:Signature>") - start),
            "<ds:KeyInfo><ds:KeyName/></ds:KeyInfo>");
  // Not the X509 form: the single trusted certificate serves.
  EXPECT_EQ(Verify(xml), "valid");
  // A KeyName selects no certificate, so two trusted ones leave no key to choose, just as when
  // KeyInfo is absent.
  EXPECT_EQ(Verify(xml, Trust({"idp.der", "other.der"})), "No verification key available.");

  // A parsed KeyInfo (whitespace text follows it) loses all of its old content.
  const NodePtr read = Parse(Fixture("signed.xml"));
  ElementNode& root = Root(read);
  ElementNode* element = root.GetFirstChildElement(QName{kDsigNamespace, "Signature"});
  const boost::intrusive_ptr<ElementNode> keyName(CreateElement("ds", "KeyName"));
  // The signature object is temporary; the change is made in the element it was created from and
  // is read back through that below.
  SignatureImpl::Create(&root, element)->SetKeyInfo(keyName.get());
  ElementNode* keyInfo = element->GetFirstChildElement("KeyInfo");
  ASSERT_NE(keyInfo, nullptr);
  // Compares pointers: the node passed in is itself placed in the tree, not a copy of it.
  EXPECT_EQ(keyInfo->GetFirstChild(), keyName.get());
  // First and last child being the same node means that the old certificate data and the
  // whitespace around it are gone.
  EXPECT_EQ(keyInfo->GetFirstChild(), keyInfo->GetLastChild());
  EXPECT_EQ(keyInfo->GetNextSiblingElement("KeyInfo"), nullptr);
}

}  // namespace

}  // namespace SignatureCases
