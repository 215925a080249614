// The SAML 2.0 Assertion reader: one strict shape of Assertion, read into a
// plain record from which the token is validated and built. Elements are
// matched by local name and namespace URI, never by prefix; the first
// violation throws ParseException naming the element or attribute.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "saml/Signature.h"
#include "saml/detail/DateTime.h"
#include "saml/detail/Dom.h"
#include "saml/detail/NodeCursor.h"
#include "saml/detail/Values.h"

namespace Saml {

inline constexpr char kSamlAssertionNamespace[] = "urn:oasis:names:tc:SAML:2.0:assertion";
inline constexpr char kDelegationNamespace[] = "urn:oasis:names:tc:SAML:2.0:conditions:delegation";
inline constexpr char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";
// The identity provider's own SAML extensions (RSAAdvice, RenewRestrictionType).
inline constexpr char kIdpExtensionNamespace[] = "http://www.morvex.com/schemas/sso/2.0/ext";
inline constexpr char kBearerMethod[] = "urn:oasis:names:tc:SAML:2.0:cm:bearer";
inline constexpr char kHolderOfKeyMethod[] = "urn:oasis:names:tc:SAML:2.0:cm:holder-of-key";
inline constexpr char kUpnNameIdFormat[] = "http://schemas.xmlsoap.org/claims/UPN";

using SharedCertificate = std::shared_ptr<const std::vector<unsigned char>>;

struct NameIdData {
  std::string format;
  std::string value;
};

struct ConfirmationData {
  ConfirmationType type = ConfirmationType::Bearer;
  std::optional<NameIdData> delegateId;
  DateTime notOnOrAfter;          // bearer confirmations only
  SharedCertificate certificate;  // holder-of-key confirmations only (DER)
};

struct SubjectData {
  NameIdData nameId;
  ConfirmationData confirmation;
};

struct DelegateData {
  DateTime delegationInstant;
  NameIdData nameId;
};

struct RenewRestrictionData {
  std::optional<uint64_t> count;
};

struct ProxyRestrictionData {
  std::optional<uint64_t> count;
};

struct ConditionsData {
  DateTime notBefore;
  DateTime notOnOrAfter;
  std::optional<RenewRestrictionData> renewRestriction;
  std::optional<std::vector<DelegateData>> delegationRestriction;
  std::optional<std::set<std::string>> audienceRestriction;
  std::optional<ProxyRestrictionData> proxyRestriction;
};

struct AttributeData {
  std::string name;
  std::string nameFormat;
  std::string friendlyName;
  std::vector<std::string> values;
};

struct AuthnStatementData {
  DateTime authnInstant;
  std::string authnContextClassRef;
};

struct AssertionData {
  std::string version;
  std::string id;
  DateTime issueInstant;
  NameIdData issuer;
  Xml::Security::SignaturePtr signature;
  SubjectData subject;
  ConditionsData conditions;
  std::optional<std::vector<Advice>> advice;
  AuthnStatementData authnStatement;
  std::optional<std::vector<AttributeData>> attributeStatement;
};

// Token text to a document (secure mode: no document type, the parser's
// nesting, node and size bounds in force); XMLParseException when it is not
// well-formed. root is the document's root element.
void ParseTokenDocument(const std::string& xml, Xml::NodePtr& document, Xml::ElementNode*& root);

// cursor stands on the root element, with a SkipWsAndCommentsFilter.
void ParseAssertion(const NodeCursor& cursor, AssertionData& data);

// Value readers applied once the signature is known to be good.
PrincipalId ParseUpn(const NameIdData& nameId);
PrincipalId ParseGroupIdentity(const std::string& value);
bool ParseIsSolution(const AttributeData& attribute);

// Building blocks, exposed for the token code and tests. N in messages is
// the local name of the element concerned.
void ExpectElement(const Xml::ElementNode* element, const std::string& localName,
                   const std::string& namespaceUri);
bool IsSamlElement(const Xml::ElementNode* element, const std::string& localName);
Xml::QName ResolveQName(const Xml::ElementNode& element, const std::string& text,
                        const std::string& defaultNamespace);
std::string QNameToText(const Xml::QName& name);
// The only text child of the cursor's element. Comments around it are
// allowed, but a text split by a comment is refused: comments are not
// signed, so the pieces must never be read as one signed value.
void GetTextContent(const NodeCursor& cursor, std::string& text);

}  // namespace Saml
