/*
 * Supplies the cryptographic side of XML signatures on top of OpenSSL. SignatureContext maps
 * algorithm identifiers to small numeric ids and hands out objects that hash, verify or sign with
 * the id they were given; GetEvpDigest turns that id into an OpenSSL digest when the work is done.
 * An identifier without an entry is refused at the lookup, and OpenSSL failures are thrown as
 * CryptoException. Besides this, UniqueURIResolver finds the element that a signature reference
 * names, and MakePrivateKey keeps key bytes in a holder that wipes them.
 */
#include "saml/detail/Algorithms.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "saml/Exceptions.h"
#include "saml/Identifiers.h"
#include "saml/detail/SecurityExceptions.h"

namespace Saml::Xml::Security {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// SHA-1 (id 0) is refused here as well, so no path reaches it.
const EVP_MD* GetEvpDigest(int id) {
  // Digest and signature algorithms share this numbering, so the maps filled in SignatureContext's
  // constructor must agree with these cases: 2, 3 and 4 there are SHA-256, SHA-384 and SHA-512
  // here.
  switch (id) {
    case 1:
      return EVP_sha224();
    case 2:
      return EVP_sha256();
    case 3:
      return EVP_sha384();
    case 4:
      return EVP_sha512();
    default:
      throw InvalidArgumentException("Invalid algorithm id: " + std::to_string(id));
  }
}

// Sign and Verify call this once the key has decoded and before any data is digested, so a short
// key throws and is not mistaken for a signature that does not match.
void CheckKeySize(EVP_PKEY* key) {
  if (EVP_PKEY_get_bits(key) < kMinimumRsaBits) {
    throw CryptoException("RSA key shorter than 2048 bits");
  }
}

// The algorithm's digest context over data, for verifying or signing; the
// texts name the failures of that direction.
MdCtxPtr DigestContext(int id, const char* data, unsigned long length, const char* initFailure,
                       const char* updateFailure) {
  MdCtxPtr context(EVP_MD_CTX_new());
  // A plain digest context serves both directions, because EVP_SignFinal and EVP_VerifyFinal take
  // the key only at the end. An unknown id throws from GetEvpDigest, and the smart pointer then
  // frees the context.
  if (!context || EVP_DigestInit(context.get(), GetEvpDigest(id)) == 0) {
    throw CryptoException(initFailure);
  }
  if (EVP_DigestUpdate(context.get(), data, length) == 0) {
    throw CryptoException(updateFailure);
  }
  return context;
}

}  // namespace

void HashAlgorithmImpl::CalcHash(const char* data, unsigned long length, Bytes& digest) const {
  MdCtxPtr context(EVP_MD_CTX_new());
  const EVP_MD* md = GetEvpDigest(id_);
  if (!context || EVP_DigestInit(context.get(), md) == 0) {
    throw CryptoException("Digest context initialization failed");
  }
  if (EVP_DigestUpdate(context.get(), data, length) == 0) {
    throw CryptoException("Digest calculation failed");
  }
  // EVP_DigestFinal_ex writes the digest's full size without knowing the room it has, so the
  // buffer must be sized first: 32 bytes for id 2.
  digest.resize(static_cast<size_t>(EVP_MD_size(md)));
  if (EVP_DigestFinal_ex(context.get(), digest.data(), nullptr) == 0) {
    throw CryptoException("Digest calculation failed");
  }
}

bool VerifyAlgorithmImpl::Verify(const char* data, unsigned long length,
                                 const Bytes& signature) const {
  // d2i_PublicKey moves the pointer it is given past the bytes it read, hence a local cursor; the
  // shared key bytes stay as they are and are decoded anew on each call. A null key ends in the
  // exception below.
  const unsigned char* cursor = key_ ? key_->data() : nullptr;
  PkeyPtr key(cursor != nullptr
                  ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(key_->size()))
                  : nullptr);
  if (!key) throw CryptoException("Invalid or unsupported format of the public key");
  CheckKeySize(key.get());
  const MdCtxPtr context =
      DigestContext(id_, data, length, "Failed to initialize signature verification context.",
                    "Signature verification failed");
  const int result = EVP_VerifyFinal(context.get(), signature.data(),
                                     static_cast<unsigned>(signature.size()), key.get());
  // OpenSSL answers 1 for a match, 0 for a mismatch and a negative number for another error. A
  // mismatch is an ordinary false; the error throws, so callers must expect both.
  if (result < 0) throw CryptoException("Signature verification failed");
  return result == 1;
}

void SignAlgorithmImpl::Sign(const char* data, unsigned long length, Bytes& signature) const {
  const unsigned char* cursor = key_ && !key_->empty() ? key_->data() : nullptr;
  PkeyPtr key(cursor != nullptr
                  ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, static_cast<long>(key_->size()))
                  : nullptr);
  if (!key) throw CryptoException("Invalid or unsupported private key");
  CheckKeySize(key.get());
  const MdCtxPtr context =
      DigestContext(id_, data, length, "Failed to initialize signature generation context.",
                    "Signing operation failed");
  // EVP_PKEY_size is the largest signature the key can make, 256 bytes for 2048 bits.
  // EVP_SignFinal reports what it really wrote, and the buffer is cut to that afterwards.
  signature.resize(static_cast<size_t>(EVP_PKEY_size(key.get())));
  unsigned written = 0;
  if (EVP_SignFinal(context.get(), signature.data(), &written, key.get()) == 0) {
    throw CryptoException("Signing operation failed");
  }
  signature.resize(written);
}

namespace {

// Owns key bytes and overwrites them before they are freed: the destructor's body runs while the
// member still exists. Copying is deleted, so that no second holder carries the same secret.
// OPENSSL_cleanse is used since a plain memset before a free may be optimized away.
struct WipedBytes {
  explicit WipedBytes(Bytes&& der) : bytes(std::move(der)) {}
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  Bytes bytes;
};

}  // namespace

SharedBytes MakePrivateKey(Bytes&& der) {
  auto holder = std::make_shared<WipedBytes>(std::move(der));
  // Shares the holder's count, so the bytes are wiped when the last copy goes.
  return SharedBytes(holder, &holder->bytes);
}

// These entries are the whole choice of algorithms. Three identifiers lead to SHA-384 (id 3), so
// that digest is found under whichever of them a document uses.
SignatureContext::SignatureContext(std::string prefix) : prefix_(std::move(prefix)) {
  canonicalizers_[kExclusiveC14N] = std::make_shared<C14NCanonicalizerExclusive>();
  digests_[kDigestSha256] = 2;
  digests_[kDigestSha384Enc] = 3;
  digests_[kDigestSha512] = 4;
  digests_[kDigestSha384More] = 3;
  digests_[kDigestSha384Dsig] = 3;
  signatures_[kRsaSha256] = 2;
  signatures_[kRsaSha384] = 3;
  signatures_[kRsaSha512] = 4;
}

std::shared_ptr<CanonicalizerInt> SignatureContext::GetCanonicalizer(
    const std::string& identifier) const {
  auto it = canonicalizers_.find(identifier);
  if (it == canonicalizers_.end()) {
    throw UnsupportedCanonicalizationException(
        "The following canonicalization method is unsupported: " + identifier);
  }
  return it->second;
}

std::shared_ptr<HashAlgorithm> SignatureContext::GetHashAlgorithm(
    const std::string& identifier) const {
  auto it = digests_.find(identifier);
  if (it == digests_.end()) {
    throw UnsupportedHashAlgorithmException("The following hash algorithm is unsupported: " +
                                            identifier);
  }
  // Unlike the canonicalizer, which is one shared object per identifier, a hash object is made for
  // each call.
  return std::make_shared<HashAlgorithmImpl>(it->second);
}

int SignatureContext::SignatureId(const std::string& identifier) const {
  auto it = signatures_.find(identifier);
  if (it == signatures_.end()) {
    throw UnsupportedSignAlgorithmException("The signature algorithm is not supported: " +
                                            identifier);
  }
  return it->second;
}

std::shared_ptr<VerifyAlgorithm> SignatureContext::GetVerifyAlgorithm(const std::string& identifier,
                                                                      SharedBytes publicKey) const {
  return std::make_shared<VerifyAlgorithmImpl>(SignatureId(identifier), std::move(publicKey));
}

std::shared_ptr<SignAlgorithm> SignatureContext::GetSignAlgorithm(const std::string& identifier,
                                                                  SharedBytes privateKey) const {
  return std::make_shared<SignAlgorithmImpl>(SignatureId(identifier), std::move(privateKey));
}

namespace {

// Compares local names, so "wsu:Id" counts as "Id"; the spellings id, Id and ID are accepted, but
// not "iD". An element matches once even if two of its attributes carry the value.
bool CarriesId(const ElementNode& element, const std::string& id) {
  const AttributeMap* attributes = element.GetAttributeMap();
  if (attributes == nullptr) return false;
  for (const auto& [name, value] : *attributes) {
    const auto colon = name.find(':');
    const std::string_view local = colon == std::string::npos
                                       ? std::string_view(name)
                                       : std::string_view(name).substr(colon + 1);
    if ((local == "id" || local == "Id" || local == "ID") && value == id) return true;
  }
  return false;
}

}  // namespace

// An empty URI means the context element itself, and "#x" the element under it, or itself, whose
// id is "x". Any other form, an unknown id or a context that is no element leaves result null,
// which callers must check.
void UniqueURIResolver::Resolve(Node* context, const std::string& uri,
                                boost::intrusive_ptr<ElementNode>& result) const {
  result.reset();
  ElementNode* top = AsElement(context);
  if (top == nullptr) return;
  if (uri.empty()) {
    result.reset(top);
    return;
  }
  if (uri[0] != '#') return;
  const std::string id = uri.substr(1);
  // Pre-order walk over the tree links, without recursion.
  ElementNode* element = top;
  while (element != nullptr) {
    if (CarriesId(*element, id)) {
      // The walk goes on after the first match, since an id that two elements carry must be
      // refused rather than resolved to whichever comes first.
      if (result) throw DuplicateURIException("Duplicate URI found: " + id);
      result.reset(element);
    }
    if (ElementNode* child = GetFirstNonNilChildElement(element)) {
      element = child;
      continue;
    }
    // Climbs from a finished branch to the nearest ancestor with a sibling left. With top holding
    // a and c, and a holding b, the walk goes from b up to a and then to c. Stopping at top keeps
    // it from leaving the subtree.
    while (element != top && GetNextNonNilSiblingElement(element) == nullptr) {
      element = AsElement(element->GetParent());
    }
    element = element == top ? nullptr : GetNextNonNilSiblingElement(element);
  }
}

}  // namespace Saml::Xml::Security
