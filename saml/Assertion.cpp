/*
 * Turns the XML text of a SAML assertion into AssertionData by strict descent. ParseTokenDocument
 * builds the node tree; ParseAssertion then walks the children in document order and passes its
 * cursor to one function per element. Such a function checks the element, stores what it reads,
 * and leaves the cursor on the next sibling, so the calls must stand in the order of the elements.
 * Errors go through Fail, and the code after it relies on Fail not returning. The functions at the
 * end split already parsed names and attribute values further.
 */
#include "saml/Assertion.h"

#include <cctype>
#include <initializer_list>
#include <sstream>
#include <typeinfo>

#include "saml/Exceptions.h"
#include "saml/Identifiers.h"
#include "saml/XmlParser.h"
#include "saml/detail/Base64.h"
#include "saml/detail/Fail.h"
#include "saml/detail/SecurityExceptions.h"

namespace Saml {

namespace {

using Xml::ElementNode;
using Xml::QName;

// Types are compared by namespace and local name, never by prefix, because a document may bind a
// namespace to whatever prefix it likes.
const QName kXsiType{kXsiNamespace, "type"};
const QName kKeyInfoConfirmationDataType{kSamlAssertionNamespace, "KeyInfoConfirmationDataType"};
const QName kDelegationRestrictionType{kDelegationNamespace, "DelegationRestrictionType"};
const QName kRenewRestrictionType{kIdpExtensionNamespace, "RenewRestrictionType"};
const std::string kXmlnsColon = "xmlns:";

// Token limits: text bytes, nodes, nesting (the parser caps nesting lower).
constexpr int64_t kMaxTextBytes = int64_t{1} << 30;
constexpr int64_t kMaxNodes = int64_t{1} << 21;
constexpr int64_t kMaxDepth = 8192;

using detail::Fail;

// Matches "xmlns" and "xmlns:ds" but not "xmlnsfoo". Declarations arrive in the attribute map with
// the real attributes, and the checks below must let them pass on any element.
bool IsNamespaceDeclaration(const std::string& name) {
  return name == "xmlns" || name.compare(0, kXmlnsColon.size(), kXmlnsColon) == 0;
}

// Null when the cursor's node is not an element. ExpectElement and IsSamlElement both take that
// null, so the result can go straight to them.
ElementNode* At(const NodeCursor& cursor) { return Xml::AsElement(cursor.Get()); }

// Dereferences without a check: call it only once ExpectElement or IsSamlElement has accepted the
// cursor's node.
ElementNode& Here(const NodeCursor& cursor) { return *At(cursor); }

bool SameQName(const QName& a, const QName& b) {
  return a.namespaceUri == b.namespaceUri && a.localName == b.localName;
}

// Crosses names off a copy of the attributes: first the required ones, where a missing one fails,
// then the optional ones. What remains may only be namespace declarations. Names are compared as
// written, so a prefixed attribute needs CheckAttributesNS. With {"Method"} required, Method plus
// xmlns:ds passes, while Method plus Foo fails.
void CheckAttributes(const ElementNode& element, std::initializer_list<const char*> required,
                     std::initializer_list<const char*> optional) {
  Xml::AttributeMap attributes;
  element.GetAttributes(attributes);
  for (const char* name : required) {
    if (attributes.erase(name) == 0) {
      Fail("Node '" + element.GetLocalName() + " is missing required attribute '" + name + "'");
    }
  }
  for (const char* name : optional) attributes.erase(name);
  for (const auto& entry : attributes) {
    if (!IsNamespaceDeclaration(entry.first)) {
      Fail("Unexpected attributes on element '" + element.GetLocalName() + "'");
    }
  }
}

// The same check by resolved name, for elements that carry xsi:type, whose prefix the document
// chooses.
void CheckAttributesNS(const ElementNode& element, std::initializer_list<QName> required,
                       std::initializer_list<QName> optional) {
  Xml::AttributeMap attributes;
  element.GetAttributes(attributes);
  size_t found = 0;
  for (const auto& entry : attributes) {
    if (IsNamespaceDeclaration(entry.first)) continue;
    // An attribute without a prefix belongs to no namespace, even where a default one is declared,
    // hence the empty default: "Count" resolves to {"", "Count"}.
    const QName name = ResolveQName(element, entry.first, "");
    bool known = false;
    for (const QName& r : required) {
      if (SameQName(r, name)) {
        ++found;
        known = true;
      }
    }
    for (const QName& o : optional) known = known || SameQName(o, name);
    if (!known) {
      Fail("Unexpected attribute '" + QNameToText(name) + "' on element '" +
           element.GetLocalName() + "'");
    }
  }
  // The count tells that something is missing; the loop then finds which one, for the message.
  if (found < required.size()) {
    for (const QName& r : required) {
      std::string value;
      if (!element.GetAttribute(r, value)) {
        Fail("Node '" + element.GetLocalName() + " is missing required attribute '" +
             QNameToText(r) + "'");
      }
    }
  }
}

// Drops the answer whether the attribute was there, so a caller for whom that matters must have
// run CheckAttributes with the name as required. FriendlyName is the one optional attribute read
// this way.
std::string Attribute(const ElementNode& element, const char* name) {
  std::string value;
  element.GetAttribute(name, value);
  return value;
}

void ExpectEmpty(const NodeCursor& cursor) {
  if (!NodeCursor::FirstChildOf(cursor).AtEnd()) {
    Fail("Element '" + Here(cursor).GetLocalName() + "' must be empty");
  }
}

void GetDateAttribute(const ElementNode& element, const char* name, DateTime& value) {
  if (!DateTime::Parse(Attribute(element, name), value)) {
    Fail(element.GetLocalName() + "/@" + name + " is not a date");
  }
}

// An absent attribute leaves count untouched; a present one must be a whole number from 0 to
// INT64_MAX. A sign is allowed: "+5" gives 5 and "-0" gives 0, but "-5" fails.
void GetCountAttribute(const ElementNode& element, const char* name,
                       std::optional<uint64_t>& count) {
  std::string text;
  if (!element.GetAttribute(name, text)) return;
  const auto invalid = [&] {
    Fail(element.GetLocalName() + "/@" + name + " is not a non-negative integer.");
  };
  size_t at = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    at = 1;
  }
  // Catches an empty text and a lone sign, which the loop below would otherwise pass as 0.
  if (at == text.size()) invalid();
  uint64_t value = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') invalid();
    const auto digit = static_cast<uint64_t>(text[at] - '0');
    // A negative text may reach one beyond the positive limit; it is refused anyway.
    if (value > (kLimit + (negative ? 1 : 0) - digit) / 10) invalid();
    // Cannot overflow, as the test above compares before multiplying. With value at
    // 922337203685477580, the digit 7 still fits and gives INT64_MAX; the digit 8 lowers the bound
    // to ...579 and is refused.
    value = value * 10 + digit;
  }
  if (negative && value != 0) invalid();
  count = value;
}

bool HasXsiType(const ElementNode& element, const QName& expected) {
  std::string value;
  if (!element.GetAttribute(kXsiType, value)) return false;
  // The attribute's value is itself a qualified name. Without a prefix it takes the default
  // namespace in force at the element, unlike an attribute's own name.
  std::string defaultNamespace;
  element.LookupNamespaceUri("", defaultNamespace);
  return SameQName(ResolveQName(element, value, defaultNamespace), expected);
}

// Format attribute and text of an Issuer or NameID; the caller matched the name.
NameIdData ReadNameId(const NodeCursor& cursor) {
  const ElementNode& element = Here(cursor);
  CheckAttributes(element, {"Format"}, {});
  NameIdData nameId;
  nameId.format = Attribute(element, "Format");
  GetTextContent(cursor, nameId.value);
  return nameId;
}

// Reads one Attribute and moves the cursor past it, so callers loop without moving the cursor
// themselves. An Attribute without values is accepted and gives an empty list.
AttributeData ReadAttribute(NodeCursor& cursor) {
  ExpectElement(At(cursor), "Attribute", kSamlAssertionNamespace);
  const ElementNode& element = Here(cursor);
  CheckAttributes(element, {"Name", "NameFormat"}, {"FriendlyName"});
  AttributeData attribute;
  attribute.name = Attribute(element, "Name");
  attribute.nameFormat = Attribute(element, "NameFormat");
  attribute.friendlyName = Attribute(element, "FriendlyName");
  for (NodeCursor child = NodeCursor::FirstChildOf(cursor); !child.AtEnd();
       child.MoveToNextSibling()) {
    ExpectElement(At(child), "AttributeValue", kSamlAssertionNamespace);
    std::string value;
    // GetTextContent refuses an element without text, but an empty AttributeValue is legal here
    // and is kept as an empty string, so that values keeps its count and order.
    if (!NodeCursor::FirstChildOf(child).AtEnd()) GetTextContent(child, value);
    attribute.values.push_back(std::move(value));
  }
  cursor.MoveToNextSibling();
  return attribute;
}

void ParseSignature(NodeCursor& cursor, const ElementNode& assertion, AssertionData& data) {
  if (cursor.AtEnd()) Fail("Expected element ds:Signature not found");
  ElementNode* element = At(cursor);
  // A node that is no element is reported with its actual type; this must come before the element
  // is handed to the signature code.
  if (element == nullptr) {
    const Xml::Node& found = *cursor.Get();
    throw TypeMismatchException::Make(typeid(ElementNode), typeid(found));
  }
  // Only syntax errors are turned into this parser's own failure; other exceptions from the
  // signature code pass through unchanged.
  try {
    data.signature =
        Xml::Security::SignatureImpl::Create(const_cast<ElementNode*>(&assertion), element);
  } catch (const Xml::Security::SignatureSyntaxException& e) {
    Fail(std::string("Signature syntax error: ") + e.what());
  }
  // A signature may name just part of a document, so one reference must name the whole assertion:
  // by an empty URI, or by "#" and its ID, "#_a1" for ID "_a1". These are the two forms that
  // UniqueURIResolver resolves.
  const std::string id = Attribute(assertion, "ID");
  std::list<Xml::Security::SignatureReferencePtr> references;
  data.signature->GetReferences(references);
  bool covered = false;
  for (const auto& reference : references) {
    if (reference->GetURI().empty() || reference->GetURI() == "#" + id) {
      covered = true;
      break;
    }
  }
  if (!covered) Fail("Token's signature must cover the entire token");
  cursor.MoveToNextSibling();
}

// Reads the certificate that the subject must prove to hold. The path is KeyInfo, X509Data,
// X509Certificate, with one child at each level and no attributes on the way.
void ParseHolderOfKeyData(const NodeCursor& cursor, ConfirmationData& confirmation) {
  const ElementNode& element = Here(cursor);
  CheckAttributesNS(element, {kXsiType}, {QName{"", "NotOnOrAfter"}});
  std::string type;
  element.GetAttribute(kXsiType, type);
  // Resolved here rather than through HasXsiType, so that the failure can name the type that was
  // found.
  std::string defaultNamespace;
  element.LookupNamespaceUri("", defaultNamespace);
  const QName resolved = ResolveQName(element, type, defaultNamespace);
  if (!SameQName(resolved, kKeyInfoConfirmationDataType)) {
    Fail("Invalid SubjectConfirmationData type: '" + QNameToText(resolved) + "'");
  }
  NodeCursor keyInfo = NodeCursor::FirstChildOf(cursor);
  ExpectElement(At(keyInfo), "KeyInfo", Xml::Security::kDsigNamespace);
  CheckAttributes(Here(keyInfo), {}, {});
  NodeCursor x509Data = NodeCursor::FirstChildOf(keyInfo);
  ExpectElement(At(x509Data), "X509Data", Xml::Security::kDsigNamespace);
  CheckAttributes(Here(x509Data), {}, {});
  NodeCursor certificate = NodeCursor::FirstChildOf(x509Data);
  ExpectElement(At(certificate), "X509Certificate", Xml::Security::kDsigNamespace);
  CheckAttributes(Here(certificate), {}, {});
  std::string text;
  GetTextContent(certificate, text);
  std::string error;
  Bytes der = Base64Decode(text, error);
  // Base64Decode reports through the error text, so der may be used only after that text was found
  // empty.
  if (!error.empty()) Fail("Invalid Base64");
  confirmation.certificate = std::make_shared<const Bytes>(std::move(der));
  // Each of the three cursors still stands on the element it read; one step further must reach the
  // end, or there is a second certificate, data block or key.
  certificate.MoveToNextSibling();
  if (!certificate.AtEnd()) Fail("Unexpected elements after X509Certificate");
  x509Data.MoveToNextSibling();
  if (!x509Data.AtEnd()) Fail("Unexpected elements after X509Data");
  keyInfo.MoveToNextSibling();
  if (!keyInfo.AtEnd()) Fail("Unexpected elements after SubjectConfirmationData/KeyInfo");
}

// Method decides what SubjectConfirmationData must look like, so it is settled first, and an
// unknown method ends the parse.
void ParseSubjectConfirmation(NodeCursor& cursor, ConfirmationData& confirmation) {
  ExpectElement(At(cursor), "SubjectConfirmation", kSamlAssertionNamespace);
  const ElementNode& element = Here(cursor);
  CheckAttributes(element, {"Method"}, {});
  const std::string method = Attribute(element, "Method");
  if (method == kBearerMethod) {
    confirmation.type = ConfirmationType::Bearer;
  } else if (method == kHolderOfKeyMethod) {
    confirmation.type = ConfirmationType::HolderOfKey;
  } else {
    Fail("Unknown subject confirmation method: '" + method + "'");
  }
  NodeCursor child = NodeCursor::FirstChildOf(cursor);
  // The optional NameID comes before the data element and is kept as the delegate's id. Without
  // it, the cursor already stands on SubjectConfirmationData.
  if (IsSamlElement(At(child), "NameID")) {
    confirmation.delegateId = ReadNameId(child);
    child.MoveToNextSibling();
  }
  ExpectElement(At(child), "SubjectConfirmationData", kSamlAssertionNamespace);
  // Bearer data is an empty element with a required expiry; holder-of-key data has children and an
  // xsi:type, so neither check would suit the other.
  if (confirmation.type == ConfirmationType::Bearer) {
    ExpectEmpty(child);
    CheckAttributes(Here(child), {"NotOnOrAfter"}, {});
    GetDateAttribute(Here(child), "NotOnOrAfter", confirmation.notOnOrAfter);
  } else {
    ParseHolderOfKeyData(child, confirmation);
  }
  child.MoveToNextSibling();
  if (!child.AtEnd()) Fail("Unexpected elements after SubjectConfirmationData");
  cursor.MoveToNextSibling();
}

// Takes exactly one NameID followed by one SubjectConfirmation; a second confirmation is refused,
// not ignored.
void ParseSubject(NodeCursor& cursor, SubjectData& subject) {
  ExpectElement(At(cursor), "Subject", kSamlAssertionNamespace);
  CheckAttributes(Here(cursor), {}, {});
  NodeCursor child = NodeCursor::FirstChildOf(cursor);
  ExpectElement(At(child), "NameID", kSamlAssertionNamespace);
  subject.nameId = ReadNameId(child);
  child.MoveToNextSibling();
  ParseSubjectConfirmation(child, subject.confirmation);
  if (!child.AtEnd()) Fail("Unexpected elements after SubjectConfirmation");
  cursor.MoveToNextSibling();
}

// ParseConditions has already matched the element and its xsi:type, so only the attributes are
// checked here.
void ParseDelegationRestriction(NodeCursor& cursor, ConditionsData& conditions) {
  CheckAttributesNS(Here(cursor), {kXsiType}, {});
  std::vector<DelegateData> delegates;
  NodeCursor child = NodeCursor::FirstChildOf(cursor);
  // The body runs before the end test on purpose: with no child at all, ExpectElement fails, so a
  // restriction lists at least one delegate. The document's order is kept.
  do {
    ExpectElement(At(child), "Delegate", kDelegationNamespace);
    const ElementNode& delegate = Here(child);
    CheckAttributes(delegate, {"DelegationInstant"}, {});
    DelegateData data;
    GetDateAttribute(delegate, "DelegationInstant", data.delegationInstant);
    const NodeCursor nameId = NodeCursor::FirstChildOf(child);
    ExpectElement(At(nameId), "NameID", kSamlAssertionNamespace);
    data.nameId = ReadNameId(nameId);
    delegates.push_back(std::move(data));
    child.MoveToNextSibling();
  } while (!child.AtEnd());
  // Stored only when complete. A filled optional is also what tells ParseConditions that this
  // restriction was seen.
  conditions.delegationRestriction = std::move(delegates);
  cursor.MoveToNextSibling();
}

// Needs at least one Audience, since ExpectElement runs before the end test. Repeated audiences
// collapse into one entry of the set.
void ParseAudienceRestriction(NodeCursor& cursor, ConditionsData& conditions) {
  std::set<std::string> audience;
  NodeCursor child = NodeCursor::FirstChildOf(cursor);
  do {
    ExpectElement(At(child), "Audience", kSamlAssertionNamespace);
    std::string text;
    GetTextContent(child, text);
    audience.insert(std::move(text));
    child.MoveToNextSibling();
  } while (!child.AtEnd());
  conditions.audienceRestriction = std::move(audience);
  cursor.MoveToNextSibling();
}

// Count is required here, so a parsed proxy restriction has a number; in the renew restriction it
// may be absent.
void ParseProxyRestriction(NodeCursor& cursor, ConditionsData& conditions) {
  ExpectEmpty(cursor);
  CheckAttributes(Here(cursor), {"Count"}, {});
  ProxyRestrictionData proxy;
  GetCountAttribute(Here(cursor), "Count", proxy.count);
  conditions.proxyRestriction = proxy;
  cursor.MoveToNextSibling();
}

// Count is optional, and its absence leaves renew.count empty, which must not be read as 0.
void ParseRenewRestriction(NodeCursor& cursor, ConditionsData& conditions) {
  CheckAttributesNS(Here(cursor), {kXsiType},
                    {QName{"", "Count"}, QName{"", "Postdatable"}, QName{"", "RenewExpired"}});
  RenewRestrictionData renew;
  GetCountAttribute(Here(cursor), "Count", renew.count);
  conditions.renewRestriction = renew;
  cursor.MoveToNextSibling();
}

void ParseConditions(NodeCursor& cursor, ConditionsData& conditions) {
  ExpectElement(At(cursor), "Conditions", kSamlAssertionNamespace);
  const ElementNode& element = Here(cursor);
  CheckAttributes(element, {"NotBefore", "NotOnOrAfter"}, {});
  GetDateAttribute(element, "NotBefore", conditions.notBefore);
  GetDateAttribute(element, "NotOnOrAfter", conditions.notOnOrAfter);
  NodeCursor child = NodeCursor::FirstChildOf(cursor);
  // Restrictions may come in any order, but each kind once: a filled optional closes its branch,
  // so a repeated one falls through to the failure. Two kinds share the name Condition and are
  // told apart by xsi:type. The function called moves child on, which is what ends the loop; a new
  // branch must do the same.
  while (!child.AtEnd()) {
    const ElementNode* restriction = At(child);
    if (!conditions.delegationRestriction && IsSamlElement(restriction, "Condition") &&
        HasXsiType(*restriction, kDelegationRestrictionType)) {
      ParseDelegationRestriction(child, conditions);
    } else if (!conditions.audienceRestriction &&
               IsSamlElement(restriction, "AudienceRestriction")) {
      ParseAudienceRestriction(child, conditions);
    } else if (!conditions.proxyRestriction && IsSamlElement(restriction, "ProxyRestriction")) {
      ParseProxyRestriction(child, conditions);
    } else if (!conditions.renewRestriction && IsSamlElement(restriction, "Condition") &&
               HasXsiType(*restriction, kRenewRestrictionType)) {
      ParseRenewRestriction(child, conditions);
    } else {
      Fail("Unknown or duplicate restriction node under Conditions" +
           (restriction != nullptr ? ": " + restriction->GetLocalName() : std::string()));
    }
  }
  cursor.MoveToNextSibling();
}

// Both loops test for the end after their body, so Advice needs at least one RSAAdvice, and that
// at least one Attribute.
void ParseAdvice(NodeCursor& cursor, std::vector<Advice>& entries) {
  CheckAttributes(Here(cursor), {}, {});
  NodeCursor child = NodeCursor::FirstChildOf(cursor);
  do {
    ExpectElement(At(child), "RSAAdvice", kIdpExtensionNamespace);
    CheckAttributes(Here(child), {"AdviceSource"}, {});
    Advice advice;
    advice.source = Attribute(Here(child), "AdviceSource");
    NodeCursor attribute = NodeCursor::FirstChildOf(child);
    do {
      AttributeData read = ReadAttribute(attribute);
      // Advice keeps the name and values of an attribute; the name format and friendly name that
      // ReadAttribute also read are dropped.
      advice.attributes.push_back(AdviceAttribute{std::move(read.name), std::move(read.values)});
    } while (!attribute.AtEnd());
    entries.push_back(std::move(advice));
    child.MoveToNextSibling();
  } while (!child.AtEnd());
  cursor.MoveToNextSibling();
}

// One AuthnContext holding one AuthnContextClassRef is expected; both levels refuse a further
// sibling.
void ParseAuthnStatement(NodeCursor& cursor, AuthnStatementData& statement) {
  ExpectElement(At(cursor), "AuthnStatement", kSamlAssertionNamespace);
  CheckAttributes(Here(cursor), {"AuthnInstant"}, {});
  GetDateAttribute(Here(cursor), "AuthnInstant", statement.authnInstant);
  NodeCursor context = NodeCursor::FirstChildOf(cursor);
  ExpectElement(At(context), "AuthnContext", kSamlAssertionNamespace);
  CheckAttributes(Here(context), {}, {});
  NodeCursor classRef = NodeCursor::FirstChildOf(context);
  ExpectElement(At(classRef), "AuthnContextClassRef", kSamlAssertionNamespace);
  GetTextContent(classRef, statement.authnContextClassRef);
  classRef.MoveToNextSibling();
  if (!classRef.AtEnd()) Fail("Unexpected elements after AuthnContextClassRef");
  context.MoveToNextSibling();
  if (!context.AtEnd()) Fail("Unexpected elements after AuthnContext");
  cursor.MoveToNextSibling();
}

void ParseAttributeStatement(NodeCursor& cursor, std::vector<AttributeData>& attributes) {
  ExpectElement(At(cursor), "AttributeStatement", kSamlAssertionNamespace);
  CheckAttributes(Here(cursor), {}, {});
  NodeCursor child = NodeCursor::FirstChildOf(cursor);
  // ReadAttribute moves child on, and it fails on an empty statement, so at least one attribute is
  // read.
  do {
    attributes.push_back(ReadAttribute(child));
  } while (!child.AtEnd());
  cursor.MoveToNextSibling();
}

}  // namespace

// Checks the local name, then the namespace that the element's prefix is bound to at that place,
// so "saml:Issuer" and an unprefixed Issuer under the right default namespace are equal. A null
// element counts as not found, which lets callers pass a cursor at its end.
void ExpectElement(const ElementNode* element, const std::string& localName,
                   const std::string& namespaceUri) {
  if (element == nullptr || element->GetLocalName() != localName) {
    Fail("Expected element '" + localName + "' not found.");
  }
  std::string uri;
  if (!element->LookupNamespaceUri(element->GetPrefix(), uri) || uri != namespaceUri) {
    Fail("Element '" + element->GetLocalName() + "' has unexpected namespace");
  }
}

// The same test without failing, for optional elements and for choosing a branch.
bool IsSamlElement(const ElementNode* element, const std::string& localName) {
  if (element == nullptr || element->GetLocalName() != localName) return false;
  std::string uri;
  return element->LookupNamespaceUri(element->GetPrefix(), uri) && uri == kSamlAssertionNamespace;
}

// The caller supplies the namespace for a text without a colon, as the rule differs: none for
// attribute names, the default in force for xsi:type values. With a colon, the prefix must be
// declared in scope: "ds:KeyInfo" becomes the namespace of ds and "KeyInfo".
QName ResolveQName(const ElementNode& element, const std::string& text,
                   const std::string& defaultNamespace) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) return QName{defaultNamespace, text};
  const std::string prefix = text.substr(0, colon);
  QName name;
  if (!element.LookupNamespaceUri(prefix, name.namespaceUri)) {
    std::ostringstream message;
    message << "Element " << element.GetLocalName() << "at " << element.GetLine() << ","
            << element.GetColumn() << " uses undefined prefix: `" << prefix << "'";
    Fail(message.str());
  }
  name.localName = text.substr(colon + 1);
  return name;
}

std::string QNameToText(const QName& name) {
  return name.namespaceUri.empty() ? name.localName : name.namespaceUri + ":" + name.localName;
}

// Requires exactly one text node; comments around it are skipped. "ab" with a comment before it
// gives "ab", but "a", a comment and "b" are two texts and fail. On failure, text is not changed.
void GetTextContent(const NodeCursor& cursor, std::string& text) {
  const ElementNode& element = Here(cursor);
  const Xml::TextNode* only = nullptr;
  bool refused = false;
  // Every child is looked at, whitespace included: a comment between two
  // texts splits what the signature saw as one value.
  for (const Xml::Node* child = element.GetFirstChild(); child != nullptr;
       child = child->GetNextSibling()) {
    const Xml::NodeType type = child->GetNodeType();
    if (type == Xml::NodeType::Comment) continue;
    if (type != Xml::NodeType::Text || only != nullptr) {
      refused = true;
      break;
    }
    only = Xml::AsText(child);
  }
  // The loop walks the raw nodes, so the cursor's own filter is asked last: a single text that it
  // does not accept counts as no content.
  if (refused || only == nullptr || !cursor.GetFilter()->Accept(only)) {
    Fail("Element '" + element.GetLocalName() +
         "' must only have textual content (but has extra children or is empty).");
  }
  text = only->GetText();
}

// root is a plain pointer into the tree that document holds, so the caller must keep document for
// as long as root or a cursor over it is used.
void ParseTokenDocument(const std::string& xml, Xml::NodePtr& document, ElementNode*& root) {
  StringReader reader(xml);
  const boost::intrusive_ptr<Xml::XMLHandler> handler(
      Xml::CreateXMLDocHandler(kMaxTextBytes, kMaxNodes, kMaxDepth));
  const boost::intrusive_ptr<Xml::XMLParser> parser(Xml::CreateXMLParser(handler.get()));
  parser->Parse(reader, true, document);
  const auto* parsed = dynamic_cast<const Xml::Document*>(document.get());
  if (parsed == nullptr) {
    const Xml::Node& found = *document;
    throw TypeMismatchException::Make(typeid(Xml::Document), typeid(found));
  }
  root = parsed->GetRootElement();
}

// Fills data as it goes, so after an exception it may be partly filled and must not be used.
void ParseAssertion(const NodeCursor& cursor, AssertionData& data) {
  ExpectElement(At(cursor), "Assertion", kSamlAssertionNamespace);
  const ElementNode& assertion = Here(cursor);
  CheckAttributes(assertion, {"Version", "ID", "IssueInstant"}, {});
  data.version = Attribute(assertion, "Version");
  data.id = Attribute(assertion, "ID");
  GetDateAttribute(assertion, "IssueInstant", data.issueInstant);

  // One cursor runs through the fixed order Issuer, Signature, Subject, Conditions, optional
  // Advice, AuthnStatement, optional AttributeStatement. Moving a call would refuse valid
  // documents.
  NodeCursor child = NodeCursor::FirstChildOf(cursor);
  ExpectElement(At(child), "Issuer", kSamlAssertionNamespace);
  data.issuer = ReadNameId(child);
  child.MoveToNextSibling();
  ParseSignature(child, assertion, data);
  ParseSubject(child, data.subject);
  ParseConditions(child, data.conditions);
  if (IsSamlElement(At(child), "Advice")) {
    data.advice.emplace();
    ParseAdvice(child, *data.advice);
  }
  ParseAuthnStatement(child, data.authnStatement);
  // Nothing after AuthnStatement is fine and leaves attributeStatement empty, which differs from a
  // statement that is there. Anything else must be an AttributeStatement, and the last one.
  if (child.AtEnd()) return;
  data.attributeStatement.emplace();
  ParseAttributeStatement(child, *data.attributeStatement);
  if (!child.AtEnd()) Fail("Unexpected elements under Assertion");
}

PrincipalId ParseUpn(const NameIdData& nameId) {
  if (nameId.format != kUpnNameIdFormat) {
    Fail("Invalid or unsupported NameId format '" + nameId.format + "'");
  }
  const auto at = nameId.value.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == nameId.value.size()) {
    Fail("Failed to parse the UPN NameID: `" + nameId.value + "'; name or domain part is missing.");
  }
  return PrincipalId{nameId.value.substr(0, at), nameId.value.substr(at + 1)};
}

PrincipalId ParseGroupIdentity(const std::string& value) {
  // Splits at the first backslash, with the domain in front, and swaps the parts to fit
  // PrincipalId: "CORP\Admins" gives "Admins" and then "CORP".
  const auto slash = value.find('\\');
  if (slash == std::string::npos || slash == 0 || slash + 1 == value.size()) {
    Fail("Failed to parse Group Identity value: `" + value + "'; domain or group missing");
  }
  return PrincipalId{value.substr(slash + 1), value.substr(0, slash)};
}

// True only for "true" in any letter case; another single value, such as "1" or " true", is false,
// while no value or several values fail.
bool ParseIsSolution(const AttributeData& attribute) {
  if (attribute.values.empty()) Fail("No value found for attribute isSolution.");
  const std::string& first = attribute.values.front();
  static constexpr char kTrue[] = "TRUE";
  // The length test comes first and keeps the index within kTrue's four letters.
  bool result = first.size() == 4;
  for (size_t i = 0; result && i < first.size(); ++i) {
    // toupper is undefined for negative values other than EOF, hence the cast for bytes above
    // 0x7F.
    result = std::toupper(static_cast<unsigned char>(first[i])) == kTrue[i];
  }
  if (attribute.values.size() > 1) Fail("More than one value found for attribute isSolution.");
  return result;
}

}  // namespace Saml
