// SAML tokens: xmlsec1-signed assertions (made at build time by
// make-fixtures.sh, valid 2030-01-01T00:00:00Z to 01:00:00Z) judged with a
// clock of the test's choosing; malformed shapes, the validity checks and
// the value readers with their exact messages; texts that a comment splits
// are refused although the signature still verifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "saml/Assertion.h"
#include "saml/Exceptions.h"
#include "saml/SamlToken.h"
#include "saml/Signature.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace SamlTokenCases {
namespace {

using namespace Saml;
using Xml::Security::KeyInfoResolver;
using Xml::Security::SharedBytes;

// The start of the fixtures' validity in seconds since the Unix epoch. The tests reckon every
// clock value from this or from kEnd, so they do not depend on the day they run.
constexpr int64_t kStart = 1893456000;  // 2030-01-01T00:00:00Z
constexpr int64_t kEnd = kStart + 3600;

std::string Fixture(const std::string& name) {
  // Binary mode keeps the bytes as they were signed. A file that cannot be opened gives an empty
  // string, which shows up later as a failed parse and not here.
  std::ifstream in(std::string(SAML_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SharedBytes Der(const std::string& name) {
  const std::string bytes = Fixture(name);
  return std::make_shared<const Bytes>(bytes.begin(), bytes.end());
}

// The trust set holds exactly one certificate, so the name decides whether a signature finds its
// key.
boost::intrusive_ptr<KeyInfoResolver> Trust(const char* name) {
  boost::intrusive_ptr<KeyInfoResolver> resolver;
  Xml::Security::X509TrustSetKeyResolver::Create({Der(name)}, resolver);
  return resolver;
}

// Replaces the first match only, so a search text has to be long enough to hit the intended place.
// A text that is not found is reported at once; otherwise a case could go on with an unchanged
// token and fail for a misleading reason.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "fixture lacks: " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the search text is
  // not replaced again without end. Unlike Replace, it reports nothing when there is no match.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// By default the clock stands one minute inside the validity window and the tolerance is 600
// seconds, so cases that are not about time never depend on it. The temporary resolver lives until
// Create returns.
std::shared_ptr<SamlToken> Create(const std::string& xml, int64_t now = kStart + 60,
                                  const char* trusted = "idp.der") {
  return SamlToken::Create(xml, *Trust(trusted), 600, [now] { return now; });
}

// "accepted", the message of a ParseException, or the message of another
// library exception behind its kind.
std::string Outcome(const std::string& xml, int64_t now = kStart + 60,
                    const char* trusted = "idp.der") {
  try {
    Create(xml, now, trusted);
    return "accepted";
  } catch (const ParseException& e) {
    return e.what();
  } catch (const InvalidSignatureException& e) {
    return std::string("signature: ") + e.what();
  } catch (const Exception& e) {
    return std::string("error: ") + e.what();
  }
}

// The reader alone, for values a changed token cannot carry to the end.
AssertionData Parse(const std::string& xml) {
  Xml::NodePtr document;
  // The root is a bare pointer into the tree that document owns, so document must stay in scope
  // until the assertion has been read.
  Xml::ElementNode* root = nullptr;
  ParseTokenDocument(xml, document, root);
  AssertionData data;
  ParseAssertion(NodeCursor(root, std::make_shared<SkipWsAndCommentsFilter>()), data);
  return data;
}

// A case that expects this message says two things: its change got through the checks made before
// the signature, and the signature then caught it.
const std::string kTamper =
    "signature: Failed to verify signature: token might have been "
    "tampered with.";

TEST(SamlToken, BearerTokenIsAcceptedWithEveryValue) {
  // The added line break and blank lie behind the root element, outside what is signed. The token
  // must still verify, and GetXml must return the text exactly as it was given, with this tail.
  const std::string xml = Fixture("token-bearer.xml") + "\n ";
  const auto token = Create(xml);
  EXPECT_EQ(token->GetXml(), xml);
  EXPECT_EQ(token->GetId(), "_9f1c2e");
  EXPECT_EQ(token->GetSubject()->name, "alice");
  EXPECT_EQ(token->GetSubject()->domain, "example.com");
  // The written form is kept next to the seconds, because the messages about the validity window
  // quote it.
  EXPECT_EQ(token->GetStartTime().text, "2030-01-01T00:00:00.000Z");
  EXPECT_EQ(token->GetStartTime().seconds, kStart);
  EXPECT_EQ(token->GetExpirationTime().seconds, kEnd);
  EXPECT_TRUE(token->IsRenewable());
  EXPECT_TRUE(token->IsDelegable());
  EXPECT_TRUE(token->IsSolution());
  EXPECT_EQ(token->GetConfirmationType(), ConfirmationType::Bearer);
  EXPECT_EQ(token->GetHokCertificate(), nullptr);
  // Filled with old values first, so that the checks can tell a written field from one left alone.
  PersonName person{"old", "old"};
  token->GetPersonName(person);
  EXPECT_EQ(person.givenName, "Alice");
  EXPECT_EQ(person.surname, "Liddell");
  // Out-arguments are replaced, not appended to.
  std::vector<PrincipalId> groups{{"stale", "stale"}};
  token->GetGroups(groups);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].name, "Tarnhold.Administrators");
  EXPECT_EQ(groups[0].domain, "EXAMPLE");
  // Only the first backslash separates domain and name; a further one belongs to the name.
  EXPECT_EQ(groups[1].name, "Users\\Remote");
  EXPECT_EQ(groups[2].domain, "OTHER");
  std::set<std::string> audience{"stale"};
  token->GetAudience(audience);
  EXPECT_EQ(audience, (std::set<std::string>{"urn:pylo:a", "urn:pylo:b"}));
  std::vector<Advice> advice;
  token->GetAdvice(advice);
  ASSERT_EQ(advice.size(), 1u);
  EXPECT_EQ(advice[0].source, "urn:pylo:source");
  ASSERT_EQ(advice[0].attributes.size(), 1u);
  EXPECT_EQ(advice[0].attributes[0].values, (std::vector<std::string>{"one", "two"}));
  // One default entry to begin with, so the empty result shows that a token without delegates
  // clears the argument.
  std::vector<Delegate> delegates{{}};
  token->GetDelegationChain(delegates);
  EXPECT_TRUE(delegates.empty());
  // Comments and whitespace between elements are not signed and not seen.
  EXPECT_EQ(Outcome(Replace(xml, "</saml2:Subject>", "</saml2:Subject><!-- c -->")), "accepted");
}

TEST(SamlToken, HolderOfKeyTokenCarriesCertificateAndDelegates) {
  const auto token = Create(Fixture("token-hok.xml"));
  EXPECT_EQ(token->GetConfirmationType(), ConfirmationType::HolderOfKey);
  ASSERT_NE(token->GetHokCertificate(), nullptr);
  // Both sides are dereferenced to compare the certificate bytes and not the two pointers.
  EXPECT_EQ(*token->GetHokCertificate(), *Der("other.der"));
  std::vector<Delegate> delegates;
  token->GetDelegationChain(delegates);
  // The chain keeps its order, and the last entry matters: bob is also the delegate named in the
  // SubjectConfirmation, and validation requires these two to match.
  ASSERT_EQ(delegates.size(), 2u);
  EXPECT_EQ(delegates[0].name, "carol");
  EXPECT_EQ(delegates[0].delegationInstant.text, "2030-01-01T00:00:01Z");
  EXPECT_EQ(delegates[1].name, "bob");
  EXPECT_EQ(delegates[1].delegationInstant.seconds, kStart + 2);
  EXPECT_FALSE(token->IsRenewable());
  EXPECT_FALSE(token->IsDelegable());
  EXPECT_FALSE(token->IsSolution());
  // An attribute that is present without a value must overwrite the old name with an empty one,
  // not leave it as it was.
  PersonName person{"old", "old"};
  token->GetPersonName(person);
  EXPECT_EQ(person.givenName, "");  // the attribute has no value
  std::vector<PrincipalId> groups{{"stale", "stale"}};
  token->GetGroups(groups);
  EXPECT_TRUE(groups.empty());
}

// The window is widened by the tolerance at both ends, the upper end excluded.
TEST(SamlToken, ValidityWindowEdges) {
  const std::string xml = Fixture("token-bearer.xml");
  const std::string early = "Token start date is in the future: 2030-01-01T00:00:00.000Z";
  const std::string late = "The token has expired at: 2030-01-01T01:00:00.000Z";
  // With a tolerance of 600 the accepted clock values run from kStart - 600 up to kEnd + 599. One
  // second further at either end is refused, and the message quotes the token's own time, not the
  // widened one.
  EXPECT_EQ(Outcome(xml, kStart - 600), "accepted");
  EXPECT_EQ(Outcome(xml, kStart - 601), early);
  EXPECT_EQ(Outcome(xml, kEnd + 599), "accepted");
  EXPECT_EQ(Outcome(xml, kEnd + 600), late);
  // The same token with no tolerance, where the window is exactly kStart up to kEnd - 1. Only a
  // ParseException becomes text here; another exception would end the test.
  const auto strict = [&](int64_t now) {
    try {
      SamlToken::Create(xml, *Trust("idp.der"), 0, [now] { return now; });
      return std::string("accepted");
    } catch (const ParseException& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(strict(kStart), "accepted");
  EXPECT_EQ(strict(kStart - 1), early);
  EXPECT_EQ(strict(kEnd - 1), "accepted");
  EXPECT_EQ(strict(kEnd), late);
  // An extreme tolerance saturates instead of overflowing.
  EXPECT_NO_THROW(
      SamlToken::Create(xml, *Trust("idp.der"), INT64_MAX, [] { return INT64_MAX - 1; }));
}

// The confirmation's NotOnOrAfter may not end before the conditions' one;
// they are compared as instants, whatever way each is written.
TEST(SamlToken, SubjectValidityComparesInstants) {
  EXPECT_EQ(Outcome(Fixture("token-same-instant.xml")), "accepted");
  const std::string xml = Fixture("token-bearer.xml");
  const std::string data = "<saml2:SubjectConfirmationData NotOnOrAfter=\"";
  // The closing quote is part of the search text, so the replacements below can write a time of
  // another length, with or without a fraction.
  const std::string written = data + "2030-01-01T01:00:00.000Z\"";
  // This time lies 3599 whole seconds after kStart and the conditions end at 3600, so a single
  // missing millisecond is enough to be refused.
  EXPECT_EQ(Outcome(Replace(xml, written, data + "2030-01-01T00:59:59.999Z\"")),
            "Invalid token subject validity");
  EXPECT_EQ(Outcome(Replace(xml, written, data + "2030-01-01T00:59:59Z\"")),
            "Invalid token subject validity");
  // Later than the conditions: the check passes (the changed text then fails the signature).
  EXPECT_EQ(Outcome(Replace(xml, written, data + "2030-01-01T01:00:00.001Z\"")), kTamper);
  EXPECT_EQ(Outcome(Replace(xml, written, data + "2030-01-01T01:00:01Z\"")), kTamper);
}

TEST(SamlToken, ValidationChecksInOrder) {
  const std::string xml = Fixture("token-bearer.xml");
  const std::string hok = Fixture("token-hok.xml");
  const std::string version = "Version=\"2.0\"";
  const std::string notBefore = "NotBefore=\"2030-01-01T00:00:00.000Z\"";
  // The tag after the NameID is part of the text on purpose. It ties the match to the NameID
  // inside the SubjectConfirmation, so the delegation chain keeps its own entry for bob and the
  // two can be made to disagree.
  const std::string delegate =
      "<saml2:NameID Format=\"http://schemas.xmlsoap.org/claims/"
      "UPN\">bob@example.com</saml2:NameID><saml2:SubjectConfirmationData";
  // The blank after the name keeps this from matching the enclosing "<saml2:Conditions" element,
  // which comes first.
  const auto delegationStart = hok.find("<saml2:Condition ");
  // The 18 is the length of "</saml2:Condition>", so the cut includes the closing tag.
  const auto delegationEnd = hok.find("</saml2:Condition>") + 18;
  const std::string delegation = hok.substr(delegationStart, delegationEnd - delegationStart);
  struct Case {
    std::string xml;
    std::string outcome;
  };
  // Every entry changes signed text, yet most expect a validation message, which shows that these
  // checks run before the signature. The ID is changed with ReplaceAll so that the signature's
  // reference changes with it and still fits. The entry with both a bad version and a bad ID shows
  // which is checked first. The case at index 7 is used again after the loop, so new entries must
  // not shift it.
  const Case cases[] = {
      {Replace(xml, version, "Version=\"2\""), "Invalid token version"},
      {Replace(xml, version, "Version=\"2.00\""), "Invalid token version"},
      {Replace(xml, version, "Version=\"2.0 \""), "Invalid token version"},
      {ReplaceAll(Replace(xml, version, "Version=\"2\""), "_9f1c2e", "9f1c2e"),
       "Invalid token version"},
      {ReplaceAll(xml, "_9f1c2e", "9f1c2e"), "Invalid token ID"},
      {ReplaceAll(xml, "_9f1c2e", ""), "Invalid token ID"},
      // An ID of the underscore alone passes (the changed ID fails the signature).
      {ReplaceAll(xml, "_9f1c2e", "_"), kTamper},
      {Replace(xml, notBefore, "NotBefore=\"2030-01-01T01:00:00.000Z\""),
       "Unsatisfiable token validity conditions: NotBefore must be less than NotOnOrAfter."},
      // Only whole seconds count.
      {Replace(Replace(xml, notBefore, "NotBefore=\"2030-01-01T01:00:00.000Z\""),
               "NotOnOrAfter=\"2030-01-01T01:00:00.000Z\"><saml2:Proxy",
               "NotOnOrAfter=\"2030-01-01T01:00:00.999Z\"><saml2:Proxy"),
       "Unsatisfiable token validity conditions: NotBefore must be less than NotOnOrAfter."},
      {Replace(hok, delegation, ""),
       "Token SubjectConfirmation contains delegate id, but no delegation restriction is present"},
      {Replace(hok, delegate, "<saml2:SubjectConfirmationData"),
       "Token has delegation restriction, but no delegate id is present in the "
       "SubjectConfirmation"},
      {Replace(hok, delegate, ReplaceAll(delegate, "bob@", "carol@")),
       "The SubjectConfirmation delegate id does not match the id of the last delegate"},
      {Replace(hok, delegate, ReplaceAll(delegate, "claims/UPN", "claims/upn")),
       "The SubjectConfirmation delegate id does not match the id of the last delegate"},
  };
  // Each case runs at the default clock, well inside the fixture's window, so no time message can
  // hide the expected one.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.xml), c.outcome);
  // Check 3 comes before the clock.
  EXPECT_EQ(Outcome(cases[7].xml, kEnd + 100000), cases[7].outcome);
}

TEST(SamlToken, MalformedShapesTable) {
  const std::string xml = Fixture("token-bearer.xml");
  // The tag is left open, so a case can add an attribute, close it as empty or give it content.
  const std::string scd =
      "<saml2:SubjectConfirmationData NotOnOrAfter=\"2030-01-01T01:00:00.000Z\"";
  const std::string audience = "<saml2:AudienceRestriction>";
  // Cuts out the whole Advice element; 15 is the length of "</saml2:Advice>".
  const std::string advice = xml.substr(
      xml.find("<saml2:Advice>"), xml.find("</saml2:Advice>") + 15 - xml.find("<saml2:Advice>"));
  // The match ends with the "<" of the closing tag, so the replacement "<x/><" puts a child
  // element where the text was and the closing tag still follows.
  const std::string upn = "Format=\"http://schemas.xmlsoap.org/claims/UPN\">alice@example.com<";
  struct Case {
    std::string from;
    std::string to;
    std::string outcome;
  };
  // Each entry makes one change and names the first complaint it causes. Messages that start with
  // "error: " come from another exception than ParseException, here raised when the XML itself is
  // refused. The "Signature syntax error" case has no prefix from Outcome, so it is a
  // ParseException like the others. The Count of twenty nines is too large for 64 bits and gets
  // the same message as a negative one.
  const Case cases[] = {
      {"Version=\"2.0\">", "Version=\"2.0\" Extra=\"x\">",
       "Unexpected attributes on element 'Assertion'"},
      {" IssueInstant=\"2030-01-01T00:00:00.000Z\"", "",
       "Node 'Assertion is missing required attribute 'IssueInstant'"},
      {"IssueInstant=\"2030-01-01T00:00:00.000Z\"", "IssueInstant=\"2030-01-01\"",
       "Assertion/@IssueInstant is not a date"},
      {"<saml2:Issuer Format=\"urn:oasis:names:tc:SAML:2.0:nameid-format:entity\">",
       "<saml2:Issuer>", "Node 'Issuer is missing required attribute 'Format'"},
      {">https://idp.example.com/sso<", ">  <",
       "Element 'Issuer' must only have textual content "
       "(but has extra children or is empty)."},
      {"<saml2:Subject>", "<saml2:Subject xmlns:saml2=\"urn:other\">",
       "Element 'Subject' has unexpected namespace"},
      {"<ds:SignedInfo>", "<ds:SignedInfo Extra=\"x\">",
       "Signature syntax error: Unexpected attributes on element 'SignedInfo'"},
      {"URI=\"#_9f1c2e\"", "URI=\"#_other\"", "Token's signature must cover the entire token"},
      // The document model holds no processing instruction inside an element.
      {"</saml2:Subject>", "</saml2:Subject><?pi x?>", "error: parsing aborted"},
      {"</saml2:SubjectConfirmation>", "</saml2:SubjectConfirmation><saml2:Extra/>",
       "Unexpected elements after SubjectConfirmation"},
      {"cm:bearer", "cm:sender-vouches",
       "Unknown subject confirmation method: 'urn:oasis:names:tc:SAML:2.0:cm:sender-vouches'"},
      {scd + "/>", scd + "><saml2:X/></saml2:SubjectConfirmationData>",
       "Element 'SubjectConfirmationData' must be empty"},
      {scd, scd + " Recipient=\"x\"", "Unexpected attributes on element 'SubjectConfirmationData'"},
      {scd, "<saml2:SubjectConfirmationData NotOnOrAfter=\"soon\"",
       "SubjectConfirmationData/@NotOnOrAfter is not a date"},
      {scd + "/>", scd + "/><saml2:X/>", "Unexpected elements after SubjectConfirmationData"},
      {audience,
       audience + "<saml2:Audience>x</saml2:Audience></saml2:AudienceRestriction>" + audience,
       "Unknown or duplicate restriction node under Conditions: AudienceRestriction"},
      {audience, "<![CDATA[x]]>" + audience,
       "Unknown or duplicate restriction node under Conditions"},
      {audience, audience + "</saml2:AudienceRestriction><saml2:AudienceRestriction>",
       "Expected element 'Audience' not found."},
      {"<saml2:ProxyRestriction Count=\"2\"/>", "<saml2:ProxyRestriction/>",
       "Node 'ProxyRestriction is missing required attribute 'Count'"},
      {"<saml2:ProxyRestriction Count=\"2\"/>", "<saml2:ProxyRestriction Count=\"-1\"/>",
       "ProxyRestriction/@Count is not a non-negative integer."},
      {"<saml2:ProxyRestriction Count=\"2\"/>",
       "<saml2:ProxyRestriction Count=\"99999999999999999999\"/>",
       "ProxyRestriction/@Count is not a non-negative integer."},
      {"<saml2:ProxyRestriction Count=\"2\"/>", "<saml2:ProxyRestriction Count=\" 2\"/>",
       "ProxyRestriction/@Count is not a non-negative integer."},
      {"Count=\"1\"/>", "Count=\"1\" Other=\"x\"/>",
       "Unexpected attribute 'Other' on element 'Condition'"},
      {"xsi:type=\"ext:RenewRestrictionType\"", "xsi:type=\"ext:Unknown\"",
       "Unknown or duplicate restriction node under Conditions: Condition"},
      {advice, "<saml2:Advice></saml2:Advice>", "Expected element 'RSAAdvice' not found."},
      {"AdviceSource=\"urn:pylo:source\"", "",
       "Node 'RSAAdvice is missing required attribute 'AdviceSource'"},
      {"</saml2:AuthnContextClassRef>", "</saml2:AuthnContextClassRef><saml2:X/>",
       "Unexpected elements after AuthnContextClassRef"},
      {"</saml2:AuthnContext>", "</saml2:AuthnContext><saml2:X/>",
       "Unexpected elements after AuthnContext"},
      {"</saml2:AttributeStatement>", "</saml2:AttributeStatement><saml2:X/>",
       "Unexpected elements under Assertion"},
      {"<saml2:AttributeValue xsi:type=\"xsd:string\">Alice",
       "<saml2:Other/><saml2:AttributeValue xsi:type=\"xsd:string\">Alice",
       "Expected element 'AttributeValue' not found."},
      {"NameFormat=\"urn:oasis:names:tc:SAML:2.0:attrname-format:uri\"><saml2:AttributeValue "
       "xsi:type=\"xsd:string\">Alice",
       "><saml2:AttributeValue xsi:type=\"xsd:string\">Alice",
       "Node 'Attribute is missing required attribute 'NameFormat'"},
      {upn, "Format=\"http://schemas.xmlsoap.org/claims/UPN\"><x/><",
       "Element 'NameID' must only have textual content (but has extra children or is empty)."},
      // The library's bounds stay in force: no document type at all.
      {"<saml2:Assertion", "<!DOCTYPE a [<!ENTITY e \"x\">]><saml2:Assertion",
       "error: parsing aborted"},
  };
  // Every case starts from the intact fixture. The replacement is printed because several cases
  // share the same search text.
  for (const auto& c : cases) EXPECT_EQ(Outcome(Replace(xml, c.from, c.to)), c.outcome) << c.to;

  // Elements are matched by namespace, not prefix: no default namespace fails.
  const std::string unprefixed = ReplaceAll(ReplaceAll(xml, "<saml2:", "<"), "</saml2:", "</");
  // Only the tags lose their prefix; the declaration of saml2 stays but no longer applies to them.
  // The root is the first element checked, so it is the one named.
  EXPECT_EQ(Outcome(unprefixed), "Element 'Assertion' has unexpected namespace");
  // The Assertion ends after the Issuer.
  const auto signature = xml.find("  <ds:Signature");
  // The text is cut before the signature and closed again, so it stays well-formed XML and the
  // failure comes from the reader, not from the parser.
  EXPECT_EQ(Outcome(xml.substr(0, signature) + "</saml2:Assertion>"),
            "Expected element ds:Signature not found");
}

TEST(SamlToken, HolderOfKeyConfirmationTable) {
  const std::string hok = Fixture("token-hok.xml");
  const std::string type = "xsi:type=\"saml2:KeyInfoConfirmationDataType\"";
  // The case with a second certificate reuses this text from character 21 on, which is just behind
  // the first "</ds:X509Certificate>".
  const std::string certificateEnd =
      "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></saml2:SubjectConfirmationData>";
  const std::string certificateStart = "<ds:X509Data><ds:X509Certificate>";
  struct Case {
    std::string from;
    std::string to;
    std::string outcome;
  };
  // The type is compared by namespace and local name: the message shows the prefix saml2 resolved
  // to its URI, and the right local name without a prefix is still refused. The NotBefore entry is
  // refused by name, while NotOnOrAfter gets as far as the signature.
  const Case cases[] = {
      {type, "xsi:type=\"saml2:Other\"",
       "Invalid SubjectConfirmationData type: 'urn:oasis:names:tc:SAML:2.0:assertion:Other'"},
      {type, "xsi:type=\"KeyInfoConfirmationDataType\"",
       "Invalid SubjectConfirmationData type: 'KeyInfoConfirmationDataType'"},
      {type, "",
       "Node 'SubjectConfirmationData is missing required attribute "
       "'http://www.w3.org/2001/XMLSchema-instance:type'"},
      {type, type + " NotBefore=\"2030-01-01T00:00:00Z\"",
       "Unexpected attribute 'NotBefore' on element 'SubjectConfirmationData'"},
      // Accepted and not read (the change then fails the signature).
      {type, type + " NotOnOrAfter=\"whenever\"", kTamper},
      {certificateStart, "<ds:X509Data><ds:X509Certificate>%%%%", "Invalid Base64"},
      {certificateEnd,
       "</ds:X509Certificate><ds:X509Certificate>AAAA</ds:X509Certificate>" +
           certificateEnd.substr(21),
       "Unexpected elements after X509Certificate"},
      {certificateEnd,
       "</ds:X509Certificate></ds:X509Data><ds:X509Data/>" + certificateEnd.substr(34),
       "Unexpected elements after X509Data"},
      {"</ds:KeyInfo></saml2:SubjectConfirmationData>",
       "</ds:KeyInfo><ds:KeyInfo/></saml2:SubjectConfirmationData>",
       "Unexpected elements after SubjectConfirmationData/KeyInfo"},
      {certificateStart, "<ds:X509Data Id=\"x\"><ds:X509Certificate>",
       "Unexpected attributes on element 'X509Data'"},
      {"xsi:type=\"del:DelegationRestrictionType\"", "xsi:type=\"nope:DelegationRestrictionType\"",
       ""},  // filled in below: names the element's line and column
  };
  for (const auto& c : cases) {
    // An empty outcome marks the entry whose message depends on a position in the fixture, which
    // is worked out below.
    if (c.outcome.empty()) continue;
    EXPECT_EQ(Outcome(Replace(hok, c.from, c.to)), c.outcome) << c.to;
  }
  // The index must keep pointing at the entry with the undeclared prefix, the last one in the
  // table.
  const std::string undeclared = Replace(hok, cases[10].from, cases[10].to);
  const auto at = undeclared.find("<saml2:Condition ");
  // The first character behind the preceding line break. If there is none, rfind returns npos and
  // adding 1 wraps to 0, the start of the text.
  const auto lineStart = undeclared.rfind('\n', at) + 1;
  const auto line =
      std::count(undeclared.begin(), undeclared.begin() + static_cast<long>(at), '\n');
  // The message counts lines from 1 but columns from 0, so 1 is added to the number of line breaks
  // and the column is the plain distance from the start of the line.
  EXPECT_EQ(Outcome(undeclared), "Element Conditionat " + std::to_string(line + 1) + "," +
                                     std::to_string(at - lineStart) +
                                     " uses undefined prefix: `nope'");
}

TEST(SamlToken, CountsAndOptionalParts) {
  const std::string xml = Fixture("token-bearer.xml");
  const std::string proxy = "<saml2:ProxyRestriction Count=\"2\"/>";
  // These cases go through Parse because the changed text would no longer pass the signature check
  // in Create. A sign is allowed in front of the number: "+3" reads as 3 and "-0" as 0, while "-1"
  // is refused in the table above.
  EXPECT_EQ(*Parse(Replace(xml, proxy, "<saml2:ProxyRestriction Count=\"+3\"/>"))
                 .conditions.proxyRestriction->count,
            3u);
  EXPECT_EQ(*Parse(Replace(xml, proxy, "<saml2:ProxyRestriction Count=\"-0\"/>"))
                 .conditions.proxyRestriction->count,
            0u);
  // A renew restriction may lack its Count and may carry the two other attributes with any text,
  // whereas a proxy restriction without Count is refused. With the proxy element removed, the
  // optional stays empty.
  const AssertionData noCount = Parse(ReplaceAll(
      Replace(xml, " Count=\"1\"/>", " Postdatable=\"x\" RenewExpired=\"y\"/>"), proxy, ""));
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(noCount.conditions.renewRestriction);
  EXPECT_FALSE(noCount.conditions.renewRestriction->count);
  EXPECT_FALSE(noCount.conditions.proxyRestriction);
  // Restrictions in any order, or none at all; no Advice, no AttributeStatement.
  const auto conditionsStart = xml.find("<saml2:ProxyRestriction");
  const auto conditionsEnd = xml.find("</saml2:Conditions>");
  const std::string restrictions = xml.substr(conditionsStart, conditionsEnd - conditionsStart);
  // The first match is the AudienceRestriction element, so everything from there on moves in front
  // of what stood before it. The elements stay the same and only their order changes.
  const std::string audienceFirst = restrictions.substr(restrictions.find("<saml2:Audience")) +
                                    restrictions.substr(0, restrictions.find("<saml2:Audience"));
  EXPECT_EQ(Parse(Replace(xml, restrictions, audienceFirst)).conditions.audienceRestriction->size(),
            2u);
  // Strips the token down step by step: first the content of Conditions, then everything from
  // Advice up to AuthnStatement, and last the AttributeStatement, with the root closed again by
  // hand.
  std::string bare = Replace(xml, restrictions, "");
  bare =
      bare.substr(0, bare.find("<saml2:Advice>")) + bare.substr(bare.find("<saml2:AuthnStatement"));
  bare = bare.substr(0, bare.find("  <saml2:AttributeStatement>")) + "</saml2:Assertion>";
  const AssertionData minimal = Parse(bare);
  EXPECT_FALSE(minimal.advice);
  EXPECT_FALSE(minimal.attributeStatement);
  EXPECT_FALSE(minimal.conditions.audienceRestriction);
  // Empty and blank values read as empty.
  const AssertionData blank =
      Parse(Replace(Replace(xml, ">Alice<", "> \n<"), ">Liddell<", "><!-- c --><"));
  // A blank or commented-out value still counts as a value: the list holds one empty string and is
  // not itself empty. This is more lenient than GetTextContent, which refuses an element without
  // real text.
  EXPECT_EQ((*blank.attributeStatement)[1].values, (std::vector<std::string>{""}));
  EXPECT_EQ((*blank.attributeStatement)[2].values, (std::vector<std::string>{""}));
}

// Failures of the values are reported only once the signature is known good.
TEST(SamlToken, SignedTokensWithUnusableValues) {
  const std::string unspecified = "urn:oasis:names:tc:SAML:1.1:nameid-format:unspecified";
  // This fixture is used unchanged, so the token gets past the signature and the failure is about
  // the format of the name alone.
  EXPECT_EQ(Outcome(Fixture("token-subject-format.xml")),
            "Invalid or unsupported NameId format '" + unspecified + "'");
  // The signed name is "@example.com": the format is right, but nothing stands before the
  // separator.
  EXPECT_EQ(Outcome(Fixture("token-subject-upn.xml")),
            "Failed to parse the UPN NameID: `@example.com'; name or domain part is missing.");
  EXPECT_EQ(Outcome(Fixture("token-delegate-format.xml")),
            "Invalid or unsupported NameId format '" + unspecified + "'");
  // The value has no backslash, so there is no domain to split off.
  EXPECT_EQ(Outcome(Fixture("token-group.xml")),
            "Failed to parse Group Identity value: `Administrators'; domain or group missing");
  // isSolution must have exactly one value, so two values and none are separate failures with
  // their own messages.
  EXPECT_EQ(Outcome(Fixture("token-solution-two.xml")),
            "More than one value found for attribute isSolution.");
  EXPECT_EQ(Outcome(Fixture("token-solution-none.xml")),
            "No value found for attribute isSolution.");
  // The same values in a tampered token report the signature.
  EXPECT_EQ(Outcome(Replace(Fixture("token-group.xml"), "EXAMPLE\\Users", "EXAMPLE\\User")),
            kTamper);
}

TEST(SamlToken, SignatureFailures) {
  const std::string xml = Fixture("token-bearer.xml");
  // The changed name is still a well-formed UPN, so nothing but the signature can notice the
  // difference.
  EXPECT_EQ(Outcome(Replace(xml, "alice@example.com", "alicf@example.com")), kTamper);
  EXPECT_EQ(Outcome(Replace(xml, ">Liddell<", ">Lidell<")), kTamper);
  // The token is intact here, but the trust set holds another certificate. The missing key has its
  // own message, distinct from that of a changed token.
  EXPECT_EQ(Outcome(xml, kStart + 60, "other.der"),
            "signature: Signature verification error. No verification key available.");
}

// Comments are not signed: a comment injected into a signed value leaves the
// signature valid, so the split text must be refused, never read in part.
TEST(SamlToken, CommentInjectedValuesAreRefused) {
  const std::string xml = Fixture("token-bearer.xml");
  // Verifies the signature alone, without reading any values. This lets the test show that the
  // signature accepts a text which Outcome refuses.
  const auto signatureHolds = [](const std::string& text) {
    Xml::NodePtr document;
    Xml::ElementNode* root = nullptr;
    ParseTokenDocument(text, document, root);
    // The signature is looked up among the root's direct children by namespace and local name,
    // whatever prefix the fixture uses.
    Xml::ElementNode* signature =
        root->GetFirstChildElement(Xml::QName{"http://www.w3.org/2000/09/xmldsig#", "Signature"});
    return Xml::Security::SignatureImpl::Create(root, signature)->Verify(*Trust("idp.der"), {});
  };
  // Starts with the quote that closes the element name, so each expected message is the name
  // between two fixed parts.
  const std::string textOnly =
      "' must only have textual content (but has extra children or is empty).";
  const std::string nameId = Replace(xml, "alice@example.com", "alice@example.com<!---->.evil");
  // Each pair holds a changed token and the element that must be named in the refusal. The
  // comments and the CDATA section each split one text into parts.
  const std::string injected[][2] = {
      {Replace(xml, "alice@example.com", "alice<!---->@example.com"), "NameID"},
      {Replace(xml, "EXAMPLE\\Tarnhold", "EXAMPLE\\<!-- x -->Tarnhold"), "AttributeValue"},
      {Replace(xml, "EXAMPLE\\Tarnhold", "<![CDATA[EXAMPLE]]>\\Tarnhold"), "AttributeValue"},
  };
  for (const auto& [text, element] : injected) {
    EXPECT_EQ(Outcome(text), "Element '" + element + textOnly);
  }
  // The first two entries differ from the fixture by a comment only, and their signature still
  // verifies. Their refusal therefore rests entirely on the rule that a text must be in one piece.
  EXPECT_TRUE(signatureHolds(injected[0][0]));
  EXPECT_TRUE(signatureHolds(injected[1][0]));
  EXPECT_EQ(Outcome(nameId), "Element 'NameID" + textOnly);
  // Comments around a whole text are harmless.
  EXPECT_EQ(Outcome(Replace(xml, ">alice@example.com<", "><!-- a -->alice@example.com<!-- b --><")),
            "accepted");
}

TEST(SamlToken, TextContentIsOneWholeText) {
  struct Case {
    const char* element;
    const char* text;  // empty: refused
  };
  // Accepted text is returned with its outer whitespace and with entities resolved, and comments
  // before or after it do no harm. Whitespace on the far side of a comment is a second piece of
  // text, so it is refused just like a letter would be.
  const Case cases[] = {
      {"<a>x&amp;y</a>", "x&y"},
      {"<a><!--c--> x <!--d--></a>", " x "},
      {"<a>\n x\n</a>", "\n x\n"},
      {"<a>x<!---->y</a>", ""},
      {"<a> <!---->x</a>", ""},  // the blank is signed; reading "x" alone would drop it
      {"<a>x<!----> </a>", ""},
      {"<a><![CDATA[x]]></a>", ""},
      {"<a> <![CDATA[x]]> </a>", ""},
      {"<a>x<b/></a>", ""},
      {"<a> \t</a>", ""},
      {"<a/>", ""},
  };
  for (const auto& c : cases) {
    Xml::NodePtr document;
    Xml::ElementNode* root = nullptr;
    ParseTokenDocument(c.element, document, root);
    std::string text;
    try {
      // The cursor's filter hides blank text and comments, so GetTextContent has to notice on its
      // own the pieces that the filter skips, as in "<a> <!---->x</a>".
      GetTextContent(NodeCursor(root, std::make_shared<SkipWsAndCommentsFilter>()), text);
    } catch (const ParseException& e) {
      EXPECT_STREQ(e.what(),
                   "Element 'a' must only have textual content (but has extra children or is "
                   "empty).");
      // Drops whatever the failed call may have left in the argument, so a refused case compares
      // equal to the empty text in the table.
      text.clear();
    }
    EXPECT_EQ(text, c.text) << c.element;
  }
}

TEST(SamlValues, UpnGroupIdentityAndIsSolution) {
  const std::string upn = kUpnNameIdFormat;
  // A UPN is split at the last "@", so "a@b@c" gives the name "a@b" and the domain "c".
  const PrincipalId two = ParseUpn({upn, "a@b@c"});
  EXPECT_EQ(two.name, "a@b");
  EXPECT_EQ(two.domain, "c");
  // No separator, an empty name and an empty domain all get the same message, which quotes the
  // whole value.
  for (const char* bad : {"alice", "@example.com", "alice@"}) {
    try {
      ParseUpn({upn, bad});
      ADD_FAILURE() << bad;
    } catch (const ParseException& e) {
      EXPECT_EQ(e.what(), "Failed to parse the UPN NameID: `" + std::string(bad) +
                              "'; name or domain part is missing.");
    }
  }
  // The value itself could be split, so this refusal is about the name format alone.
  EXPECT_THROW(ParseUpn({"urn:other", "a@b"}), ParseException);
  // Unlike a UPN, a group is split at the first separator: the domain is "D" and the name keeps
  // the second backslash. Both parts must be non-empty, as the loop below shows.
  const PrincipalId group = ParseGroupIdentity("D\\a\\b");
  EXPECT_EQ(group.domain, "D");
  EXPECT_EQ(group.name, "a\\b");
  for (const char* bad : {"D", "\\a", "D\\"}) {
    try {
      ParseGroupIdentity(bad);
      ADD_FAILURE() << bad;
    } catch (const ParseException& e) {
      EXPECT_EQ(e.what(), "Failed to parse Group Identity value: `" + std::string(bad) +
                              "'; domain or group missing");
    }
  }
  // Builds an attribute with placeholder names, since only the values matter in these checks.
  const auto solution = [](std::vector<std::string> values) {
    return ParseIsSolution(AttributeData{"n", "f", "", std::move(values)});
  };
  // The comparison ignores case but needs the whole word. Any other single value, such as "yes",
  // "1" or "truee", reads as false and raises no error.
  EXPECT_TRUE(solution({"TRUE"}));
  EXPECT_TRUE(solution({"True"}));
  EXPECT_FALSE(solution({"yes"}));
  EXPECT_FALSE(solution({"1"}));
  EXPECT_FALSE(solution({"truee"}));
}

}  // namespace

}  // namespace SamlTokenCases
