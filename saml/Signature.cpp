/*
 * Reads, creates, signs and verifies XML signatures held in a DOM tree, and picks the public keys
 * they are checked with. The signature's reading constructor walks its children in a fixed order
 * and makes an object for each Reference, which shares its context and document root. Verification
 * recomputes the reference digests, then checks the signature value over the canonical SignedInfo
 * with keys from a KeyInfoResolver. Signing writes digests before the value, so references and
 * their transforms must be in place before Sign. The objects point at live nodes, so a changed
 * document shows in the next digest.
 */
#include "saml/Signature.h"

#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "saml/Exceptions.h"
#include "saml/Identifiers.h"
#include "saml/detail/NodeCursor.h"
#include "saml/detail/SecurityExceptions.h"
#include "saml/detail/Warnings.h"

namespace Saml::Xml::Security {

namespace {

// X509_free and EVP_PKEY_free each give up one reference, so these deleters fit pointers that own
// one, such as the results of d2i_X509 and X509_get_pubkey, and not the borrowed results of get0
// calls.
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Null when the bytes do not begin with a parsable certificate. d2i_X509 moves the pointer it is
// given past what it read, so it gets a local copy.
X509Ptr ParseCertificate(const Bytes& der) {
  const unsigned char* cursor = der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  return certificate;
}

// Reads the system clock at the moment of the call, not the Clock passed to token validation, so
// the answer for one certificate can change between calls. The get0 times belong to the
// certificate and are not freed.
bool ValidNow(X509* certificate) {
  return X509_cmp_current_time(X509_get0_notBefore(certificate)) <= 0 &&
         X509_cmp_current_time(X509_get0_notAfter(certificate)) >= 0;
}

// Comments and whitespace between elements are ignored everywhere; a CDATA
// section, a processing instruction or other text counts as a child, so a
// signature can never carry text that canonicalisation would not cover.
const std::shared_ptr<const NodeFilter>& Filter() {
  // Built on first use and then shared by the cursors that parse and search signature elements.
  static const std::shared_ptr<const NodeFilter> filter =
      std::make_shared<SkipWsAndCommentsFilter>();
  return filter;
}

// Holds in both directions: ReadSignedInfo refuses a 17th Reference and AddReference refuses to
// make one, so signing cannot produce more references than reading accepts.
constexpr size_t kMaxReferences = 16;
constexpr char kTooManyReferences[] = "Too many references in 'SignedInfo'";

// The noreturn attribute is what lets TextContent end in this call without a return statement.
[[noreturn]] void Syntax(const std::string& message) { throw SignatureSyntaxException(message); }

// The test for optional parts, where another element is an answer and not an error; Expect is the
// throwing counterpart. Local name and namespace URI decide, so the prefix used in the document
// does not matter.
bool IsElement(const Node* node, const std::string& name, const char* ns = kDsigNamespace) {
  const ElementNode* element = AsElement(node);
  if (element == nullptr || element->GetLocalName() != name) return false;
  std::string uri;
  return GetElementNamespaceUri(element, uri) && uri == ns;
}

// A null node is refused like a wrong one, so callers need no separate test for an absent child.
// The returned reference points into the document tree.
ElementNode& Expect(Node* node, const std::string& name) {
  ElementNode* element = AsElement(node);
  if (element == nullptr || element->GetLocalName() != name) {
    Syntax("Expected element '" + name + "' not found.");
  }
  std::string uri;
  if (!GetElementNamespaceUri(element, uri) || uri != kDsigNamespace) {
    Syntax("Element '" + name + " has unexpected namespace: '" + uri + "'");
  }
  return *element;
}

// Erases the known names from a local map and refuses what is left, except namespace declarations.
// For a Reference with URI, Id and xmlns:ds, the first two are erased and xmlns:ds is tolerated; a
// Type attribute would remain and throw.
void CheckAttributes(const ElementNode& element, std::initializer_list<const char*> required,
                     std::initializer_list<const char*> optional) {
  AttributeMap attributes;
  element.GetAttributes(attributes);
  for (const char* name : required) {
    if (attributes.erase(name) == 0) {
      Syntax("Node '" + element.GetLocalName() + " is missing required attribute '" + name + "'");
    }
  }
  for (const char* name : optional) attributes.erase(name);
  for (const auto& [name, value] : attributes) {
    if (name != "xmlns" && name.rfind("xmlns:", 0) != 0) {
      Syntax("Unexpected attributes on element '" + element.GetLocalName() + "'");
    }
  }
}

// The named attribute must be present and must be the only one apart from namespace declarations.
std::string RequiredValue(const ElementNode& element, const char* name) {
  CheckAttributes(element, {name}, {});
  std::string value;
  element.GetAttribute(name, value);
  return value;
}

void CheckNoChildren(ElementNode& element) {
  NodeCursor cursor(&element, Filter());
  cursor.MoveToFirstChild();
  if (!cursor.AtEnd()) Syntax("Element '" + element.GetLocalName() + "' may not have children");
}

// Demands exactly one text node. Text on both sides of a comment forms two nodes, and since the
// filter hides the comment the second appears as a sibling and is refused, so a value is never
// read in part.
TextNode& TextContent(ElementNode& element) {
  NodeCursor cursor(&element, Filter());
  cursor.MoveToFirstChild();
  TextNode* text = AsText(cursor.Get());
  if (text != nullptr) {
    cursor.MoveToNextSibling();
    if (cursor.AtEnd()) return *text;
  }
  Syntax("Element '" + element.GetLocalName() +
         "' must only have textual content (but has extra children or is empty).");
}

// New elements take the prefix of the ds:Signature element, which declares it.
ElementPtr MakeElement(const SignatureContext& context, const char* localName) {
  return ElementPtr(CreateElement(context.GetPrefix(), localName));
}

TextPtr MakeText(const std::string& text) {
  TextPtr node(CreateTextNode());
  node->SetText(text);
  return node;
}

// The filter decides which nodes reach the canonicaliser, so a caller leaves out a subtree by
// passing a filter and not by changing the document.
std::string Canonical(const CanonicalizerInt& canonicalizer, ElementNode* element,
                      std::shared_ptr<const NodeFilter> filter) {
  StringWriter canonical;
  canonicalizer.Canonicalize(NodeCursor(element, std::move(filter)), canonical);
  return std::move(canonical.GetString());
}

// One Reference: the URI it names, how the named element is digested, and the recorded digest. Its
// settings live both in fields and in the DOM; Digest reads the fields while other readers see the
// DOM, so a setter must update both.
class SignatureReferenceImpl final : public SignatureReference {
 public:
  // A reference that AddReference has just made (its elements already in
  // SignedInfo); transforms are added through the signing operations.
  SignatureReferenceImpl(std::shared_ptr<const SignatureContext> context, NodePtr root,
                         ElementNode& element, TextNode& digestValue, std::string uri,
                         std::string digestMethod)
      : context_(std::move(context)),
        root_(std::move(root)),
        element_(&element),
        digestValue_(&digestValue),
        uri_(std::move(uri)),
        digestMethod_(std::move(digestMethod)) {}

  // Reads an optional Transforms, then DigestMethod, then DigestValue, and nothing after them. The
  // cursor advances past Transforms only if it was found, so DigestMethod is expected at the right
  // place either way. The URI is not resolved here; one that names nothing fails later, in
  // GetReferent.
  SignatureReferenceImpl(std::shared_ptr<const SignatureContext> context, NodePtr root,
                         ElementNode& element)
      : context_(std::move(context)), root_(std::move(root)), element_(&element) {
    CheckAttributes(element, {}, {"URI", "Id"});
    element.GetAttribute("URI", uri_);
    NodeCursor cursor(&element, Filter());
    cursor.MoveToFirstChild();
    if (IsElement(cursor.Get(), "Transforms")) {
      ReadTransforms(*AsElement(cursor.Get()));
      cursor.MoveToNextSibling();
    }
    ElementNode& digestMethod = Expect(cursor.Get(), "DigestMethod");
    CheckNoChildren(digestMethod);
    digestMethod_ = RequiredValue(digestMethod, "Algorithm");
    cursor.MoveToNextSibling();
    ElementNode& digestValue = Expect(cursor.Get(), "DigestValue");
    CheckAttributes(digestValue, {}, {});
    digestValue_.reset(&TextContent(digestValue));
    cursor.MoveToNextSibling();
    if (!cursor.AtEnd()) Syntax("Unexpected child nodes under 'Reference'");
  }

  ElementNode* GetElement() const override { return element_.get(); }
  const std::string& GetURI() const override { return uri_; }
  ElementPtr GetReferent() const override {
    ElementPtr referent;
    // Looked up from the root on each call and not cached, so digests follow the document as it is
    // now. A URI without a match is an exception, not a failed digest.
    UniqueURIResolver().Resolve(root_.get(), uri_, referent);
    if (!referent) throw MissingReferentException("The URI could not be resolved: " + uri_);
    return referent;
  }
  const std::string& GetDigestMethod() const override { return digestMethod_; }
  const std::string& GetCanonicalizationMethod() const override { return canonicalization_; }
  bool IsEnveloped() const override { return enveloped_; }

  void AddEnvelopedTransform() override {
    if (enveloped_) return;
    ElementNode& transforms = Transforms();
    ElementPtr transform = MakeElement(*context_, "Transform");
    transform->SetAttribute("Algorithm", kEnvelopedSignature);
    // The enveloped transform works on nodes while canonicalisation turns them into bytes, and
    // transforms apply in document order, so it has to stand first even if a canonicalisation was
    // recorded earlier.
    if (Node* first = transforms.GetFirstChild()) {
      transforms.InsertBefore(transform.get(), first);
    } else {
      transforms.AppendChild(transform.get());
    }
    enveloped_ = true;
  }

  void SetCanonicalizationMethod(const std::string& identifier) override {
    // Only what the tables can digest: anything else would be refused when read.
    context_->GetCanonicalizer(identifier);
    // Looks for the Transform that holds the current method, so that a second call rewrites its
    // Algorithm instead of appending another. Setting a method twice leaves one canonicalisation
    // Transform.
    ElementNode* recorded = nullptr;
    if (!canonicalization_.empty() && transforms_) {
      NodeCursor cursor = NodeCursor::FirstChildOf(NodeCursor(transforms_.get(), Filter()));
      for (; !cursor.AtEnd() && recorded == nullptr; cursor.MoveToNextSibling()) {
        ElementNode* transform = AsElement(cursor.Get());
        std::string algorithm;
        if (transform != nullptr && transform->GetAttribute("Algorithm", algorithm) &&
            algorithm == canonicalization_) {
          recorded = transform;
        }
      }
    }
    if (recorded != nullptr) {
      recorded->SetAttribute("Algorithm", identifier);
    } else {
      ElementPtr transform = MakeElement(*context_, "Transform");
      transform->SetAttribute("Algorithm", identifier);
      Transforms().AppendChild(transform.get());
    }
    canonicalization_ = identifier;
  }

  // False for a mismatch and for undecodable base64 alike; an unresolvable URI still throws. The
  // comparison is between decoded bytes, not base64 texts.
  bool VerifyDigest() const override {
    const Bytes digest = Digest();
    std::string error;
    const Bytes expected = Base64Decode(digestValue_->GetText(), error);
    return error.empty() && expected == digest;
  }

  void UpdateDigest() override { digestValue_->SetText(Base64Encode(Digest())); }

  // Lets Sign save the digest text and put it back when signing fails.
  TextNode& GetDigestValue() const { return *digestValue_; }

 private:
  // Resolve, filter, canonicalise, hash: VerifyDigest and UpdateDigest both go through here, so
  // what is written and what is checked are computed the same way.
  Bytes Digest() const {
    const ElementPtr referent = GetReferent();
    std::shared_ptr<const NodeFilter> filter;
    if (enveloped_) {
      // Reference -> SignedInfo -> Signature: the signature leaves itself out.
      filter = std::make_shared<ExcludeNodeFilter>(NodePtr(element_->GetParent()->GetParent()));
    } else {
      // The parsing filter would be wrong here: it hides whitespace, which canonical XML keeps and
      // the digest must therefore cover.
      filter = std::make_shared<AcceptAllNodesFilter>();
    }
    // A PrefixList changes which namespace declarations are written out, so such a reference needs
    // a canonicaliser made for its own list; otherwise the context supplies one by identifier.
    const std::shared_ptr<CanonicalizerInt> canonicalizer =
        prefixList_.empty() ? context_->GetCanonicalizer(canonicalization_)
                            : MakeExclusiveCanonicalizer(canonicalization_, prefixList_);
    const std::string canonical = Canonical(*canonicalizer, referent.get(), std::move(filter));
    Bytes digest;
    context_->GetHashAlgorithm(digestMethod_)->CalcHash(canonical.data(), canonical.size(), digest);
    return digest;
  }

  // Made as the Reference's first child when missing.
  ElementNode& Transforms() {
    if (!transforms_) {
      transforms_ = MakeElement(*context_, "Transforms");
      // Placed ahead of DigestMethod because the reading constructor accepts Transforms only as
      // the first child.
      if (Node* first = element_->GetFirstChild()) {
        element_->InsertBefore(transforms_.get(), first);
      } else {
        element_->AppendChild(transforms_.get());
      }
    }
    return *transforms_;
  }

  // Reduces the Transform elements to the fields that Digest uses. An algorithm other than the two
  // handled here throws, so no transform is silently left out of the digest.
  void ReadTransforms(ElementNode& transforms) {
    CheckAttributes(transforms, {}, {});
    transforms_.reset(&transforms);
    NodeCursor cursor(&transforms, Filter());
    cursor.MoveToFirstChild();
    // Null is passed on purpose: an empty Transforms element raises the same error as a wrong
    // child.
    if (cursor.AtEnd()) Expect(nullptr, "Transform");
    for (; !cursor.AtEnd(); cursor.MoveToNextSibling()) {
      ElementNode& transform = Expect(cursor.Get(), "Transform");
      const std::string algorithm = RequiredValue(transform, "Algorithm");
      if (algorithm == kEnvelopedSignature) {
        enveloped_ = true;
      } else if (algorithm == kExclusiveC14N) {
        canonicalization_ = algorithm;
        NodeCursor child = NodeCursor::FirstChildOf(NodeCursor(&transform, Filter()));
        // InclusiveNamespaces belongs to the exclusive canonicalisation namespace, not the
        // signature one, so the default of IsElement does not fit.
        if (IsElement(child.Get(), "InclusiveNamespaces", kExclusiveC14N)) {
          const ElementNode& inclusive = *AsElement(child.Get());
          if (!inclusive.GetAttribute("PrefixList", prefixList_)) {
            Syntax("Element '" + inclusive.GetLocalName() +
                   "' must have at least one attribute: 'PrefixList'");
          }
        }
      } else {
        Syntax("Unsupported transformation algorithm: " + algorithm);
      }
    }
  }

  std::shared_ptr<const SignatureContext> context_;
  NodePtr root_;
  ElementPtr element_;
  // The text node inside DigestValue itself, so UpdateDigest writes straight into the document.
  TextPtr digestValue_;
  std::string uri_;
  std::string digestMethod_;
  // Empty until a canonicalisation Transform is read or set.
  std::string canonicalization_;
  std::string prefixList_;
  bool enveloped_ = false;
  // Null while the Reference has no Transforms element; Transforms() creates it on demand.
  ElementPtr transforms_;
};

// Accepts a KeyInfo whose only child is one X509Data and throws SignatureSyntaxException
// otherwise, which the signature's constructor catches. Certificates are only base64-decoded here;
// parsing them as X.509 is left to the key resolver.
boost::intrusive_ptr<KeyInfo> ReadX509KeyInfo(std::shared_ptr<const SignatureContext> context,
                                              ElementNode& keyInfo) {
  Expect(&keyInfo, "KeyInfo");
  CheckAttributes(keyInfo, {}, {});
  NodeCursor cursor(&keyInfo, Filter());
  cursor.MoveToFirstChild();
  ElementNode& data = Expect(cursor.Get(), "X509Data");
  CheckAttributes(data, {}, {});
  std::list<SharedBytes> certificates;
  NodeCursor child = NodeCursor::FirstChildOf(NodeCursor(&data, Filter()));
  for (; !child.AtEnd(); child.MoveToNextSibling()) {
    // X509Data may also carry items such as an issuer and serial number. They are passed over, so
    // the certificate list can end up empty without an error.
    if (!IsElement(child.Get(), "X509Certificate")) continue;
    ElementNode& certificate = *AsElement(child.Get());
    CheckAttributes(certificate, {}, {});
    std::string error;
    Bytes der = Base64Decode(TextContent(certificate).GetText(), error);
    if (!error.empty()) Syntax("Malformed base64 data");
    certificates.push_back(std::make_shared<const Bytes>(std::move(der)));
  }
  cursor.MoveToNextSibling();
  if (!cursor.AtEnd()) Syntax("Unexpected extra element(s) after <X509Data>");
  return new X509KeyInfo(std::move(context), ElementPtr(&keyInfo), std::move(certificates));
}

// A whole Signature element, either read from a document or built for signing. It owns the list of
// references, and the list must stay in step with the Reference elements under SignedInfo.
class SignatureImplObject final : public Signature {
 public:
  // Expects SignedInfo, SignatureValue and an optional KeyInfo in that order; any further child,
  // such as Object, is refused. No digest or key is checked here.
  SignatureImplObject(Node* root, ElementNode& signature) : root_(root), signature_(&signature) {
    Expect(&signature, "Signature");
    CheckAttributes(signature, {}, {"Id"});
    // Must exist before ReadSignedInfo runs, because the references made there take a copy of this
    // pointer.
    context_ = std::make_shared<const SignatureContext>(signature.GetPrefix());

    NodeCursor cursor(&signature, Filter());
    cursor.MoveToFirstChild();
    ElementNode& signedInfo = Expect(cursor.Get(), "SignedInfo");
    CheckAttributes(signedInfo, {}, {"Id"});
    signedInfo_.reset(&signedInfo);
    ReadSignedInfo(signedInfo);

    cursor.MoveToNextSibling();
    ElementNode& value = Expect(cursor.Get(), "SignatureValue");
    CheckAttributes(value, {}, {"Id"});
    signatureValue_.reset(&TextContent(value));

    cursor.MoveToNextSibling();
    if (IsElement(cursor.Get(), "KeyInfo")) {
      ElementNode& keyInfo = *AsElement(cursor.Get());
      try {
        keyInfo_ = ReadX509KeyInfo(context_, keyInfo);
      } catch (const SignatureSyntaxException&) {
        // A KeyInfo in another form does not make the signature unreadable: it is kept as a
        // generic one, and whether a key can be found is decided at verification. Exceptions of
        // other types still leave the constructor.
        keyInfo_ = new KeyInfoExtended(ElementPtr(&keyInfo));
      }
      cursor.MoveToNextSibling();
    }
    if (!cursor.AtEnd()) Syntax("Unexpected child nodes under '" + signature.GetLocalName() + "'");
  }

  // A new signature for signing, detached until the caller places it.
  SignatureImplObject(Node* root, const std::string& prefix, const std::string& canonicalization,
                      const std::string& signatureMethod)
      : root_(root) {
    // The prefix becomes part of element and attribute names, so a colon inside it would give a
    // name with two, and xmlns is reserved by XML itself.
    if (prefix.find(':') != std::string::npos || prefix == "xmlns") {
      throw InvalidArgumentException("Invalid namespace prefix: " + prefix);
    }
    context_ = std::make_shared<const SignatureContext>(prefix);
    // These two lookups are made just for their refusal of unknown algorithms; the results are
    // dropped, and no key is needed yet.
    context_->GetCanonicalizer(canonicalization);
    context_->GetSignAlgorithm(signatureMethod, nullptr);
    canonicalization_ = canonicalization;
    signatureMethod_ = signatureMethod;

    signature_ = MakeElement(*context_, "Signature");
    // Declares the namespace that the child elements rely on: prefix ds gives the attribute
    // xmlns:ds, and an empty prefix gives a plain xmlns.
    signature_->SetAttribute(prefix.empty() ? "xmlns" : "xmlns:" + prefix, kDsigNamespace);
    signedInfo_ = MakeElement(*context_, "SignedInfo");
    signature_->AppendChild(signedInfo_.get());
    ElementPtr canonicalizationMethod = MakeElement(*context_, "CanonicalizationMethod");
    canonicalizationMethod->SetAttribute("Algorithm", canonicalization_);
    signedInfo_->AppendChild(canonicalizationMethod.get());
    ElementPtr method = MakeElement(*context_, "SignatureMethod");
    method->SetAttribute("Algorithm", signatureMethod_);
    signedInfo_->AppendChild(method.get());
    ElementPtr value = MakeElement(*context_, "SignatureValue");
    // Starts empty, which CheckSignatureValue reports as not verified until Sign fills it.
    signatureValue_ = MakeText("");
    value->AppendChild(signatureValue_.get());
    signature_->AppendChild(value.get());
  }

  ElementNode* GetElement() const override { return signature_.get(); }
  const std::string& GetCanonicalizationMethod() const override { return canonicalization_; }
  const std::string& GetSignatureMethod() const override { return signatureMethod_; }
  // Copies the list but not the references, so a change made through one of them affects this
  // signature.
  void GetReferences(std::list<SignatureReferencePtr>& references) const override {
    references = references_;
  }

  // Succeeds when the digests match, the expected URIs are covered and the signature value
  // verifies. The digests tie the content to SignedInfo and the value ties SignedInfo to a key, so
  // neither check is enough alone. An unresolvable reference or the lack of a key throws instead
  // of returning false.
  bool Verify(const KeyInfoResolver& resolver,
              const std::set<std::string>& expectedUris) const override {
    std::set<std::string> open = expectedUris;
    for (const auto& reference : references_) {
      const bool matches = reference->VerifyDigest();
      for (auto it = open.begin(); it != open.end();) {
        ElementPtr found;
        // An expected URI counts as covered when it resolves with the referent as root. If #a is
        // expected and a reference names an element that contains a, #a is struck off although no
        // reference names it directly.
        UniqueURIResolver().Resolve(reference->GetReferent().get(), *it, found);
        it = found ? open.erase(it) : std::next(it);
      }
      if (!matches) return false;
    }
    // What is still open was expected by the caller but lies in no signed referent, so valid
    // digests elsewhere do not help.
    if (!open.empty()) return false;
    return CheckSignatureValue(resolver);
  }

  // Writes the digests before signing, because SignedInfo contains them and the signature must
  // cover their final text.
  void Sign(const SharedBytes& privateKey) override {
    // What the tables refuse is refused before the document changes.
    const std::shared_ptr<SignAlgorithm> signer =
        context_->GetSignAlgorithm(signatureMethod_, privateKey);
    const std::shared_ptr<CanonicalizerInt> canonicalizer =
        context_->GetCanonicalizer(canonicalization_);
    if (references_.empty()) {
      throw SignatureGenerationException("A signature needs at least one reference");
    }
    // A signing that fails (an unusable key, say) leaves the digests as they
    // were, so the document is never half signed.
    std::vector<std::pair<TextPtr, std::string>> previous;
    try {
      for (const auto& reference : references_) {
        // Every reference is made by this signature.
        TextNode& digest = static_cast<SignatureReferenceImpl&>(*reference).GetDigestValue();
        // The old text is saved before the update, so a digest that throws halfway is also covered
        // by the rollback.
        previous.emplace_back(TextPtr(&digest), digest.GetText());
        reference->UpdateDigest();
      }
      // A referent that holds a DigestValue of this signature without
      // leaving the signature out changes with every digest written into it:
      // such a signature could never verify, so it is not made.
      for (const auto& reference : references_) {
        // A second pass is needed because a later digest can change an earlier referent. If the
        // referent of A holds the DigestValue of B, A is right when written and wrong once B is
        // filled in.
        if (!reference->VerifyDigest()) {
          throw SignatureGenerationException(
              "The reference to '" + reference->GetURI() +
              "' covers its own digest: its referent must leave the signature out (an "
              "enveloped-signature transform)");
        }
      }
      const std::string canonical = CanonicalSignedInfo(*canonicalizer);
      Bytes signature;
      try {
        signer->Sign(canonical.data(), canonical.size(), signature);
      } catch (const CryptoException& e) {
        throw SignatureGenerationException(e.what());
      }
      // The last change to the document, made after signing has succeeded, so the rollback below
      // has to restore digests only.
      signatureValue_->SetText(Base64Encode(signature));
    } catch (...) {
      for (auto& [node, text] : previous) node->SetText(text);
      throw;
    }
  }

  // Refuses an unknown digest method or a full list before any element is made. The reference
  // starts with an empty digest and no transforms; the caller sets those through the returned
  // pointer before Sign.
  void AddReference(const std::string& uri, const std::string& digestMethod,
                    SignatureReferencePtr& reference) override {
    context_->GetHashAlgorithm(digestMethod);
    if (references_.size() == kMaxReferences) {
      throw SignatureGenerationException(kTooManyReferences);
    }
    ElementPtr element = MakeElement(*context_, "Reference");
    element->SetAttribute("URI", uri);
    ElementPtr method = MakeElement(*context_, "DigestMethod");
    method->SetAttribute("Algorithm", digestMethod);
    element->AppendChild(method.get());
    ElementPtr value = MakeElement(*context_, "DigestValue");
    const TextPtr text = MakeText("");
    value->AppendChild(text.get());
    element->AppendChild(value.get());
    signedInfo_->AppendChild(element.get());
    reference = new SignatureReferenceImpl(context_, root_, *element, *text, uri, digestMethod);
    references_.push_back(reference);
  }

  // The list is checked as a whole first, so a null or empty entry leaves the present KeyInfo
  // untouched. Entries are not parsed as certificates here.
  void SetX509KeyInfo(const std::list<SharedBytes>& certificates) override {
    for (const auto& certificate : certificates) {
      if (!certificate || certificate->empty()) {
        throw InvalidArgumentException("Invalid X.509 Certificate");
      }
    }
    ElementPtr keyInfo = MakeElement(*context_, "KeyInfo");
    ElementPtr data = MakeElement(*context_, "X509Data");
    keyInfo->AppendChild(data.get());
    for (const auto& certificate : certificates) {
      ElementPtr element = MakeElement(*context_, "X509Certificate");
      element->AppendChild(MakeText(Base64Encode(*certificate)).get());
      data->AppendChild(element.get());
    }
    // The old KeyInfo goes only once its replacement is complete, and the new one is appended
    // last, where the reading constructor expects it.
    RemoveKeyInfo();
    signature_->AppendChild(keyInfo.get());
    keyInfo_ = new X509KeyInfo(context_, keyInfo, certificates);
  }

  // Puts the caller's element inside KeyInfo. Null and cyclic content are refused before anything
  // in the document changes.
  void SetKeyInfo(ElementNode* content) override {
    if (content == nullptr) throw InvalidArgumentException("No KeyInfo content given");
    ElementPtr keyInfo;
    if (keyInfo_) keyInfo_->GetElement(keyInfo);
    // The KeyInfo itself, the signature or one of its ancestors would make a cycle.
    bool cycle = content == keyInfo.get();
    for (Node* up = signature_.get(); up != nullptr && !cycle; up = up->GetParent()) {
      cycle = up == content;
    }
    if (cycle) throw InvalidArgumentException("The KeyInfo content may not hold the signature");
    // The present KeyInfo element is reused only while it is still a child of this signature; a
    // recorded one that was moved elsewhere is left alone and a new element is made.
    if (!keyInfo || keyInfo->GetParent() != signature_.get()) {
      keyInfo = MakeElement(*context_, "KeyInfo");
      RemoveKeyInfo();
      signature_->AppendChild(keyInfo.get());
    }
    // All of the old content goes, so no stale key is left beside the new one.
    while (Node* child = keyInfo->GetFirstChild()) keyInfo->RemoveChild(child);
    keyInfo->AppendChild(content);
    // Replaced even when the element is reused, since the old object describes the content just
    // removed.
    keyInfo_ = new KeyInfoExtended(keyInfo);
  }

 private:
  void ReadSignedInfo(ElementNode& signedInfo) {
    NodeCursor cursor(&signedInfo, Filter());
    cursor.MoveToFirstChild();
    ElementNode& canonicalization = Expect(cursor.Get(), "CanonicalizationMethod");
    // Only the Algorithm is read from this element and from SignatureMethod, so a nested
    // parameter, such as a prefix list or HMACOutputLength, is refused instead of being
    // disregarded.
    CheckNoChildren(canonicalization);
    canonicalization_ = RequiredValue(canonicalization, "Algorithm");
    cursor.MoveToNextSibling();
    ElementNode& method = Expect(cursor.Get(), "SignatureMethod");
    CheckNoChildren(method);
    signatureMethod_ = RequiredValue(method, "Algorithm");
    cursor.MoveToNextSibling();
    // The loop body runs before the end test, so a SignedInfo without any Reference fails in
    // Expect. Sixteen references pass; the next one is refused before it is read.
    do {
      // Each reference costs a canonicalisation and digest of its referent,
      // and an attacker can compute digests without any key: a signature
      // naming the whole token thousands of times would multiply the work
      // done before the RSA check refuses it.
      if (references_.size() == kMaxReferences) Syntax(kTooManyReferences);
      ElementNode& reference = Expect(cursor.Get(), "Reference");
      references_.push_back(new SignatureReferenceImpl(context_, root_, reference));
      cursor.MoveToNextSibling();
    } while (!cursor.AtEnd());
  }

  // Tries the resolved keys in turn until one verifies. A wrong signature gives false, while a
  // CryptoException ends the search without trying the remaining keys.
  bool CheckSignatureValue(const KeyInfoResolver& resolver) const {
    std::list<SharedBytes> keys;
    resolver.ResolveKeys(keyInfo_.get(), keys);
    // Kept apart from a false result: without a key nothing was learned about the signature.
    if (keys.empty()) throw SignatureVerificationException("No verification key available.");
    if (signatureValue_->GetText().empty()) return false;
    std::string error;
    const Bytes signature = Base64Decode(signatureValue_->GetText(), error);
    if (!error.empty()) return false;
    const std::string canonical =
        CanonicalSignedInfo(*context_->GetCanonicalizer(canonicalization_));
    for (const auto& key : keys) {
      try {
        if (context_->GetVerifyAlgorithm(signatureMethod_, key)
                ->Verify(canonical.data(), canonical.size(), signature)) {
          return true;
        }
      } catch (const CryptoException& e) {
        throw SignatureVerificationException(e.what());
      }
    }
    return false;
  }

  // Used by Sign and CheckSignatureValue alike, so both work on the same bytes, including the
  // whitespace inside SignedInfo.
  std::string CanonicalSignedInfo(const CanonicalizerInt& canonicalizer) const {
    return Canonical(canonicalizer, signedInfo_.get(), std::make_shared<AcceptAllNodesFilter>());
  }

  // The recorded KeyInfo element leaves the signature, if it is still there.
  void RemoveKeyInfo() {
    if (!keyInfo_) return;
    ElementPtr old;
    keyInfo_->GetElement(old);
    // The element may have been moved by other code since it was recorded, so it is removed only
    // from this signature.
    if (old && old->GetParent() == signature_.get()) signature_->RemoveChild(old.get());
    keyInfo_.reset();
  }

  std::shared_ptr<const SignatureContext> context_;
  // Where reference URIs are resolved from; handed to each reference.
  NodePtr root_;
  ElementPtr signature_;
  TextPtr signatureValue_;
  ElementPtr signedInfo_;
  // Null when the signature has no KeyInfo; resolvers must accept that.
  boost::intrusive_ptr<KeyInfo> keyInfo_;
  std::string canonicalization_;
  std::string signatureMethod_;
  // In the order of the Reference elements. Sign casts the entries to SignatureReferenceImpl, so
  // no other type may be stored here.
  std::list<SignatureReferencePtr> references_;
};

}  // namespace

// The signature pointer is dereferenced at once and must not be null.
SignaturePtr SignatureImpl::Create(Node* root, ElementNode* signature) {
  return new SignatureImplObject(root, *signature);
}

SignaturePtr SignatureImpl::CreateNew(Node* root, const std::string& prefix,
                                      const std::string& canonicalizationMethod,
                                      const std::string& signatureMethod) {
  return new SignatureImplObject(root, prefix, canonicalizationMethod, signatureMethod);
}

// A trusted certificate in parsed form, so that its dates and identity can be checked without
// decoding it for each signature.
struct X509TrustSetKeyResolver::Parsed {
  X509Ptr certificate;
  SharedBytes key;  // extracted once; null when extraction failed
};

X509TrustSetKeyResolver::~X509TrustSetKeyResolver() = default;

// Bad or null entries are skipped with a warning, but an empty list, or one where no entry parses,
// throws. The caller's resolver is assigned only on success.
void X509TrustSetKeyResolver::Create(const std::list<SharedBytes>& certificates,
                                     boost::intrusive_ptr<KeyInfoResolver>& resolver) {
  if (certificates.empty()) throw InvalidArgumentException("No trusted certificates provided");
  boost::intrusive_ptr<X509TrustSetKeyResolver> created(new X509TrustSetKeyResolver());
  size_t index = 0;
  for (const auto& der : certificates) {
    ++index;
    X509Ptr parsed = der ? ParseCertificate(*der) : nullptr;
    if (!parsed) {
      // One bad entry must not make every token fail: it is left out.
      Warn("Trusted certificate " + std::to_string(index) + " of " +
           std::to_string(certificates.size()) + " is not a valid X.509 certificate; skipped");
      continue;
    }
    SharedBytes key;
    try {
      key = ExtractPublicKey(der);
    } catch (const Saml::Exception&) {
      // Raised again, as extraction raises it, when this certificate is chosen.
    }
    // Both containers grow together, because ResolveKeys uses one index for the DER bytes and the
    // parsed entry. A skipped certificate must enter neither.
    created->certificates_.push_back(der);
    created->parsed_.push_back(std::make_shared<Parsed>(Parsed{std::move(parsed), key}));
  }
  if (created->parsed_.empty()) throw InvalidArgumentException("Invalid X.509 Certificate");
  resolver = created;
}

// Yields at most one key. The certificate named in the signature selects it, and the result stays
// empty when that certificate is unknown or outside its validity period, which CheckSignatureValue
// turns into an exception.
void X509TrustSetKeyResolver::ResolveKeys(const KeyInfo* keyInfo,
                                          std::list<SharedBytes>& keys) const {
  keys.clear();
  auto keyOf = [&](size_t index) {
    const Parsed& trusted = *parsed_[index];
    // Checked at each request and not in Create, so a certificate that expires during the
    // resolver's lifetime stops giving its cached key.
    if (!ValidNow(trusted.certificate.get())) return;
    keys.push_back(trusted.key ? trusted.key
                               : ExtractPublicKey(
                                     *std::next(certificates_.begin(), static_cast<long>(index))));
  };
  if (keyInfo != nullptr && keyInfo->GetType() == 1) {
    // The first certificate that parses is the candidate. Equal certificates
    // have identical DER, so a trusted one is recognised by its bytes and
    // served with its key extracted at construction; parsing (costly) is
    // left for certificates that are not trusted.
    for (const auto& der : static_cast<const X509KeyInfo*>(keyInfo)->GetCertificates()) {
      if (!der || der->empty()) continue;
      size_t index = 0;
      for (const auto& trusted : certificates_) {
        if (*trusted == *der) {
          keyOf(index);
          return;
        }
        ++index;
      }
      // Unparsable entries are passed over, but the first that parses settles the matter. With A
      // trusted and the list holding garbage, B and A, B is the candidate, matches nothing, and no
      // key results; A is not reached.
      X509Ptr candidate = ParseCertificate(*der);
      if (!candidate) continue;
      // A named certificate is never replaced by a trusted one.
      for (index = 0; index < parsed_.size(); ++index) {
        // Catches a trusted certificate whose bytes differ as a whole, for example with extra
        // bytes at the end, which d2i_X509 leaves unread.
        if (X509_cmp(candidate.get(), parsed_[index]->certificate.get()) == 0) {
          if (ValidNow(candidate.get())) keys.push_back(ExtractPublicKey(der));
          return;
        }
      }
      return;
    }
  }
  // Reached when the signature names no parsable certificate. A single trusted certificate is then
  // the obvious choice; with two or more there is no basis for choosing, and the list stays empty.
  if (parsed_.size() == 1) keyOf(0);
}

// Throws InvalidArgumentException for a null or unparsable certificate and CryptoException for a
// key that cannot be encoded. The result is the bare public key encoding, without the algorithm
// identifier that surrounds it in the certificate.
SharedBytes ExtractPublicKey(const SharedBytes& certificate) {
  X509Ptr parsed = certificate ? ParseCertificate(*certificate) : nullptr;
  if (!parsed) throw InvalidArgumentException("Invalid X.509 Certificate");
  PkeyPtr key(X509_get_pubkey(parsed.get()));
  if (!key) throw InvalidArgumentException("Invalid x509 certificate");
  // With a null output i2d_PublicKey only reports the length, which sizes the buffer for the
  // second call.
  const int size = i2d_PublicKey(key.get(), nullptr);
  if (size < 0) throw CryptoException("Invalid or unsupported public key");
  auto bytes = std::make_shared<Bytes>(static_cast<size_t>(size));
  // The second call advances the pointer past the bytes it writes, so it is given a copy of the
  // buffer's start.
  unsigned char* cursor = bytes->data();
  i2d_PublicKey(key.get(), &cursor);
  return bytes;
}

}  // namespace Saml::Xml::Security
