#pragma once

// Request signatures over OpenSSL's EVP digest-verify interface.
//
// Algorithm names and what they need:
//   RS256, RS384, RS512  RSA PKCS #1 v1.5 over SHA-256/384/512, RSA key
//   ES256, ES384, ES512  ECDSA (DER signature, as OpenSSL writes it) over
//                        SHA-256/384/512, elliptic-curve key
// The name is bound to the key type: a signature is only accepted in the
// scheme its name announces, so a name cannot make an RSA signature pass as
// an ECDSA one or the other way round. DSA keys are refused.
//
// Key text: standard base64 of either the PKCS #1 RSAPublicKey DER (what
// i2d_PublicKey writes for RSA) or a SubjectPublicKeyInfo DER (any key
// type; the only form that names an elliptic curve).

#include <memory>
#include <string>
#include <string_view>

#include "auth/detail/Dsig.h"

struct evp_pkey_st;
struct evp_md_ctx_st;
struct evp_md_st;

namespace Sorn::Security::Openssl::Dsig {

// The template of a "sorn.crypto.*" message id; "Unknown message." for others.
std::string GetCryptoMessageTemplate(std::string_view id);

class CryptoVerifier final : public Security::Dsig::Verifier {
 public:
  // Appends "sorn.crypto.verify.error" when the digest context cannot be set
  // up; the verifier then exists but never verifies.
  CryptoVerifier(const evp_md_st* digest, std::shared_ptr<evp_pkey_st> key,
                 BaseMessageList& messages);

  void Update(const char* bytes, std::size_t length) override;
  bool Verify(const std::string& signature, BaseMessageList& messages) override;

 private:
  std::shared_ptr<evp_pkey_st> key_;
  std::shared_ptr<evp_md_ctx_st> context_;
  bool ready_ = false;
};

// No state; any thread.
class CryptoVerifierFactory final : public Security::Dsig::VerifierFactory {
 public:
  // Checks, in order: base64 of the key, key decoding, algorithm name, key
  // type against the name. Each failure appends one message.
  Security::Dsig::VerifierPtr Create(const std::string& algorithm, const std::string& key,
                                     BaseMessageList& messages) override;
};

}  // namespace Sorn::Security::Openssl::Dsig
