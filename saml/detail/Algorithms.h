// The algorithm tables of one signature, digests, RSA verification and RSA
// signing over OpenSSL, and same-document reference resolution. SHA-1 (and
// anything weaker) is not in the tables, and RSA keys shorter than 2048 bits
// are refused, for verifying and signing alike: a token must not be
// forgeable by a collision or a small key, and the library never makes a
// signature that it would itself refuse.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "saml/Canonicalizer.h"
#include "saml/detail/Base64.h"
#include "saml/detail/Dom.h"

namespace Saml::Xml::Security {

using SharedBytes = std::shared_ptr<const Bytes>;

// Algorithm ids: 0 SHA-1 (never selected), 1 SHA-224, 2 SHA-256, 3 SHA-384, 4 SHA-512.
constexpr int kMinimumRsaBits = 2048;

class HashAlgorithm {
 public:
  virtual void CalcHash(const char* data, unsigned long length, Bytes& digest) const = 0;
  virtual ~HashAlgorithm() = default;
};

class HashAlgorithmImpl final : public HashAlgorithm {
 public:
  explicit HashAlgorithmImpl(int id) : id_(id) {}
  void CalcHash(const char* data, unsigned long length, Bytes& digest) const override;

 private:
  int id_;
};

class VerifyAlgorithm {
 public:
  // False for a signature that does not match; CryptoException when a step fails.
  virtual bool Verify(const char* data, unsigned long length, const Bytes& signature) const = 0;
  virtual ~VerifyAlgorithm() = default;
};

// The key is DER PKCS#1 RSAPublicKey (OpenSSL's i2d_PublicKey form).
class VerifyAlgorithmImpl final : public VerifyAlgorithm {
 public:
  VerifyAlgorithmImpl(int id, SharedBytes publicKey) : id_(id), key_(std::move(publicKey)) {}
  bool Verify(const char* data, unsigned long length, const Bytes& signature) const override;

 private:
  int id_;
  SharedBytes key_;
};

class SignAlgorithm {
 public:
  // CryptoException when a step fails (an unusable or short key included).
  virtual void Sign(const char* data, unsigned long length, Bytes& signature) const = 0;
  virtual ~SignAlgorithm() = default;
};

// The key is DER PKCS#1 RSAPrivateKey. It is decoded for each call and the
// decoded form freed (cleared by OpenSSL) before the call returns; the bytes
// themselves go when the last holder lets go (see MakePrivateKey).
class SignAlgorithmImpl final : public virtual SignAlgorithm {
 public:
  SignAlgorithmImpl(int id, SharedBytes privateKey) : id_(id), key_(std::move(privateKey)) {}
  void Sign(const char* data, unsigned long length, Bytes& signature) const override;

 private:
  int id_;
  SharedBytes key_;
};

// Holds DER private-key bytes so that they are overwritten before their
// memory is freed, when the last holder lets go. Takes the caller's buffer
// over, so no copy is left behind.
SharedBytes MakePrivateKey(Bytes&& der);

// Identifier tables of one signature; read-only after construction. One
// signature table serves verifying and signing.
class SignatureContext {
 public:
  explicit SignatureContext(std::string prefix);

  const std::string& GetPrefix() const { return prefix_; }
  std::shared_ptr<CanonicalizerInt> GetCanonicalizer(const std::string& identifier) const;
  std::shared_ptr<HashAlgorithm> GetHashAlgorithm(const std::string& identifier) const;
  std::shared_ptr<VerifyAlgorithm> GetVerifyAlgorithm(const std::string& identifier,
                                                      SharedBytes publicKey) const;
  // The key is not examined here; Sign refuses an unusable one.
  std::shared_ptr<SignAlgorithm> GetSignAlgorithm(const std::string& identifier,
                                                  SharedBytes privateKey) const;

 private:
  int SignatureId(const std::string& identifier) const;

  std::string prefix_;
  std::map<std::string, std::shared_ptr<CanonicalizerInt>> canonicalizers_;
  std::map<std::string, int> digests_;
  std::map<std::string, int> signatures_;
};

class URIResolver {
 public:
  virtual void Resolve(Node* context, const std::string& uri,
                       boost::intrusive_ptr<ElementNode>& result) const = 0;
  virtual ~URIResolver() = default;
};

// "" is the context element; "#id" the one element of the context's subtree
// (nil elements passed over) whose id, Id or ID attribute (any prefix) is id,
// DuplicateURIException when two carry it; anything else resolves to null.
class UniqueURIResolver final : public URIResolver {
 public:
  void Resolve(Node* context, const std::string& uri,
               boost::intrusive_ptr<ElementNode>& result) const override;
};

}  // namespace Saml::Xml::Security
