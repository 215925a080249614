// Reading, verifying and making an enveloped XML signature (ds:Signature) of
// a document held in the library's DOM. Reading refuses every structure the
// library does not support (a ds:Object, other transforms, a second KeyInfo,
// ...); signing uses the same algorithm tables and refuses whatever reading
// or verifying would refuse, so a signature made here always verifies here.
// A signature object is used by one thread at a time; a key resolver is
// immutable.
#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "saml/detail/Algorithms.h"
#include "saml/detail/Dom.h"

namespace Saml::Xml::Security {

using ElementPtr = boost::intrusive_ptr<ElementNode>;
using TextPtr = boost::intrusive_ptr<TextNode>;

class KeyInfo : public boost::intrusive_ref_counter<KeyInfo, boost::thread_safe_counter> {
 public:
  virtual ~KeyInfo() = default;
  // 1: X509 certificates; 0: any other form.
  virtual int GetType() const = 0;
  virtual void GetElement(ElementPtr& element) const = 0;
};

class X509KeyInfo final : public KeyInfo {
 public:
  X509KeyInfo(std::shared_ptr<const SignatureContext> context, ElementPtr element,
              std::list<SharedBytes> certificates)
      : context_(std::move(context)),
        element_(std::move(element)),
        certificates_(std::move(certificates)) {}
  int GetType() const override { return 1; }
  void GetElement(ElementPtr& element) const override { element = element_; }
  // DER certificates in document order, not parsed yet.
  const std::list<SharedBytes>& GetCertificates() const { return certificates_; }

 private:
  std::shared_ptr<const SignatureContext> context_;
  ElementPtr element_;
  std::list<SharedBytes> certificates_;
};

class KeyInfoExtended final : public KeyInfo {
 public:
  explicit KeyInfoExtended(ElementPtr element) : element_(std::move(element)) {}
  int GetType() const override { return 0; }
  void GetElement(ElementPtr& element) const override { element = element_; }

 private:
  ElementPtr element_;
};

class KeyInfoResolver
    : public boost::intrusive_ref_counter<KeyInfoResolver, boost::thread_safe_counter> {
 public:
  virtual ~KeyInfoResolver() = default;
  // keys: DER PKCS#1 RSA public keys; emptied first.
  virtual void ResolveKeys(const KeyInfo* keyInfo, std::list<SharedBytes>& keys) const = 0;
};

// A key from a set of trusted X.509 certificates: the signature's own
// certificate when it is trusted and valid now, or, when the signature names
// none, the only trusted certificate when it is valid now.
class X509TrustSetKeyResolver final : public KeyInfoResolver {
 public:
  // A certificate that does not parse is skipped with a warning; an empty
  // list, or one with no usable certificate, raises InvalidArgumentException.
  static void Create(const std::list<SharedBytes>& certificates,
                     boost::intrusive_ptr<KeyInfoResolver>& resolver);
  ~X509TrustSetKeyResolver() override;
  void ResolveKeys(const KeyInfo* keyInfo, std::list<SharedBytes>& keys) const override;

 private:
  struct Parsed;
  X509TrustSetKeyResolver() = default;

  std::list<SharedBytes> certificates_;
  std::vector<std::shared_ptr<Parsed>> parsed_;
};

// The DER PKCS#1 public key of a DER certificate.
SharedBytes ExtractPublicKey(const SharedBytes& certificate);

class SignatureReference
    : public boost::intrusive_ref_counter<SignatureReference, boost::thread_safe_counter> {
 public:
  virtual ~SignatureReference() = default;
  virtual ElementNode* GetElement() const = 0;
  virtual const std::string& GetURI() const = 0;
  // The element the URI names in the signature's root (MissingReferentException when none).
  virtual ElementPtr GetReferent() const = 0;
  virtual const std::string& GetDigestMethod() const = 0;
  virtual const std::string& GetCanonicalizationMethod() const = 0;
  virtual bool IsEnveloped() const = 0;
  // Adds the enveloped-signature transform as the first one, unless present.
  virtual void AddEnvelopedTransform() = 0;
  // Names the canonicalisation of the referent (UnsupportedCanonicalizationException
  // for one outside the tables): the recorded transform is changed, or one added.
  virtual void SetCanonicalizationMethod(const std::string& identifier) = 0;
  virtual bool VerifyDigest() const = 0;
  // Writes the referent's digest into DigestValue.
  virtual void UpdateDigest() = 0;
};

using SignatureReferencePtr = boost::intrusive_ptr<SignatureReference>;

class Signature : public boost::intrusive_ref_counter<Signature, boost::thread_safe_counter> {
 public:
  virtual ~Signature() = default;
  virtual ElementNode* GetElement() const = 0;
  virtual const std::string& GetCanonicalizationMethod() const = 0;
  virtual const std::string& GetSignatureMethod() const = 0;
  virtual void GetReferences(std::list<SignatureReferencePtr>& references) const = 0;
  // False when a digest or the signature value does not match, or an
  // expected URI is not covered; exceptions for structural or configuration
  // failures.
  virtual bool Verify(const KeyInfoResolver& resolver,
                      const std::set<std::string>& expectedUris) const = 0;
  // Updates every reference's digest, then writes the signature over the
  // canonical SignedInfo. The key (DER PKCS#1 RSAPrivateKey, best made with
  // MakePrivateKey) is used for this call only and never kept. Refusals:
  // UnsupportedSignAlgorithmException, UnsupportedCanonicalizationException,
  // UnsupportedHashAlgorithmException, MissingReferentException, and
  // SignatureGenerationException for no reference, a reference that covers
  // its own digest, or a failed crypto step (an unusable or short key). A
  // failed Sign leaves the document as it was.
  virtual void Sign(const SharedBytes& privateKey) = 0;
  // Appends a Reference (UnsupportedHashAlgorithmException before anything
  // changes when the digest is not in the tables); give it its transforms.
  virtual void AddReference(const std::string& uri, const std::string& digestMethod,
                            SignatureReferencePtr& reference) = 0;
  // Replaces the KeyInfo by one naming these DER certificates.
  virtual void SetX509KeyInfo(const std::list<SharedBytes>& certificates) = 0;
  // Replaces the KeyInfo's content by the given element (moved into it).
  virtual void SetKeyInfo(ElementNode* content) = 0;
};

using SignaturePtr = boost::intrusive_ptr<Signature>;

class SignatureImpl {
 public:
  // Reads the ds:Signature element; SignatureSyntaxException at the first
  // violation. References are resolved against root.
  static SignaturePtr Create(Node* root, ElementNode* signature);
  // A new, detached ds:Signature with the given prefix (declared on it),
  // SignedInfo and an empty SignatureValue, for AddReference and Sign; the
  // caller places GetElement() in the document, best before signing.
  // References are resolved against root. The identifiers must be in the
  // tables (UnsupportedCanonicalizationException,
  // UnsupportedSignAlgorithmException).
  static SignaturePtr CreateNew(Node* root, const std::string& prefix,
                                const std::string& canonicalizationMethod,
                                const std::string& signatureMethod);
};

}  // namespace Saml::Xml::Security
