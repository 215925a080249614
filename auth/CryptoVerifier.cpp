/*
 * Turns a base64 public key and an algorithm name into a verifier that checks one signature over
 * data fed to it in pieces. The factory decodes the key, looks the name up in a fixed table and
 * matches the key's type to it before building the verifier. The caller then passes the signed
 * bytes through Update, in order, and ends with Verify. Failures are appended to the caller's
 * message list as an id with its template filled in.
 */
#include "auth/CryptoVerifier.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <utility>
#include <vector>

#include "sorn/core/common/Base64.h"

namespace Sorn::Security::Openssl::Dsig {
namespace {

constexpr std::pair<std::string_view, std::string_view> kCatalog[] = {
    {"sorn.crypto.invalid.key", "Inalid key: {1}"},
    {"sorn.crypto.key.too.short", "Key too short: {1}"},
    {"sorn.crypto.unknown.algorithm", "Unknown algorithm: {1}"},
    {"sorn.crypto.sign.error", "OpenSSL crypto signer error: {1}"},
    {"sorn.crypto.verify.error", "OpenSSL crypto verify error: {1}"},
    {"sorn.crypto.key.error", "OpenSSL crypto key error: {1}"},
    {"sorn.crypto.base64.decode.error", "crypto base64 decode error: {1}"},
};

void Append(BaseMessageList& messages, const char* id, const std::string& argument) {
  messages.push_back(MakeMessageFromTemplate(id, GetCryptoMessageTemplate(id), argument));
}

// The oldest queued OpenSSL error as text; the queue is emptied so nothing
// stale is left for the next user of this thread.
std::string TakeOpensslError() {
  std::array<char, 256> text{};
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

enum class Scheme { kRsa, kEc };

// The digest is held as a function pointer because the EVP getters are not constant expressions;
// it is called only once the entry is chosen.
struct Algorithm {
  std::string_view name;
  const EVP_MD* (*digest)();
  Scheme scheme;
};

constexpr Algorithm kAlgorithms[] = {
    {"RS256", EVP_sha256, Scheme::kRsa}, {"RS384", EVP_sha384, Scheme::kRsa},
    {"RS512", EVP_sha512, Scheme::kRsa}, {"ES256", EVP_sha256, Scheme::kEc},
    {"ES384", EVP_sha384, Scheme::kEc},  {"ES512", EVP_sha512, Scheme::kEc},
};

// Tries RSAPublicKey first, then SubjectPublicKeyInfo, then bare DSA, and takes the first that
// uses up all the bytes. DSA is decoded only so that Create can refuse it by type instead of as
// unreadable.
std::shared_ptr<EVP_PKEY> DecodeKey(const std::vector<unsigned char>& der) {
  auto decode = [&](auto reader) -> EVP_PKEY* {
    // d2i moves the pointer it is given past what it read, so each attempt starts with a fresh
    // cursor.
    const unsigned char* cursor = der.data();
    EVP_PKEY* key = reader(&cursor, static_cast<long>(der.size()));
    // Trailing bytes mean the text is not one key.
    if (key != nullptr && cursor != der.data() + der.size()) {
      EVP_PKEY_free(key);
      return nullptr;
    }
    return key;
  };
  EVP_PKEY* key = decode(
      [](const unsigned char** p, long n) { return d2i_PublicKey(EVP_PKEY_RSA, nullptr, p, n); });
  if (key == nullptr) {
    key = decode([](const unsigned char** p, long n) { return d2i_PUBKEY(nullptr, p, n); });
  }
  if (key == nullptr) {
    key = decode(
        [](const unsigned char** p, long n) { return d2i_PublicKey(EVP_PKEY_DSA, nullptr, p, n); });
  }
  if (key == nullptr) return nullptr;
  ERR_clear_error();  // the failed attempts before the one that worked
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

}  // namespace

std::string GetCryptoMessageTemplate(std::string_view id) {
  for (const auto& [known, text] : kCatalog) {
    if (known == id) return std::string(text);
  }
  return "Unknown message.";
}

CryptoVerifier::CryptoVerifier(const EVP_MD* digest, std::shared_ptr<EVP_PKEY> key,
                               BaseMessageList& messages)
    : key_(std::move(key)), context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  // With no padding set, an RSA key gets EVP's default, PKCS #1 v1.5, which the RS names require.
  if (context_ && EVP_DigestVerifyInit(context_.get(), nullptr, digest, nullptr, key_.get()) == 1) {
    ready_ = true;
    return;
  }
  Append(messages, "sorn.crypto.verify.error", TakeOpensslError());
}

void CryptoVerifier::Update(const char* bytes, std::size_t length) {
  if (ready_) EVP_DigestUpdate(context_.get(), bytes, length);
}

// A signature that is not base64 returns before the digest is finished, so the verifier stays
// usable; after a completed check, later calls return false without a message.
bool CryptoVerifier::Verify(const std::string& signature, BaseMessageList& messages) {
  std::string error;
  const std::vector<unsigned char> bytes = Base64Decode(signature, error);
  if (!error.empty()) {
    Append(messages, "sorn.crypto.base64.decode.error", error);
    return false;
  }
  if (!ready_) return false;
  // Only 1 means a match: 0 is a wrong signature and a negative value an error, and both must
  // count as refused.
  const bool valid = EVP_DigestVerifyFinal(context_.get(), bytes.data(), bytes.size()) == 1;
  ERR_clear_error();  // a refused signature leaves its reason queued
  ready_ = false;     // one message per verifier
  return valid;
}

Security::Dsig::VerifierPtr CryptoVerifierFactory::Create(const std::string& algorithm,
                                                          const std::string& key,
                                                          BaseMessageList& messages) {
  std::string error;
  const std::vector<unsigned char> der = Base64Decode(key, error);
  if (!error.empty()) {
    Append(messages, "sorn.crypto.base64.decode.error", error);
    return nullptr;
  }
  std::shared_ptr<EVP_PKEY> publicKey = DecodeKey(der);
  if (!publicKey) {
    Append(messages, "sorn.crypto.key.error", TakeOpensslError());
    return nullptr;
  }
  const Algorithm* chosen = nullptr;
  for (const Algorithm& known : kAlgorithms) {
    // The match is exact and case-sensitive: "rs256" is unknown.
    if (known.name == algorithm) chosen = &known;
  }
  if (chosen == nullptr) {
    Append(messages, "sorn.crypto.unknown.algorithm", algorithm);
    return nullptr;
  }
  const int type = EVP_PKEY_base_id(publicKey.get());
  // For example, RS256 with an elliptic-curve key gives EVP_PKEY_EC where EVP_PKEY_RSA is needed,
  // so no verifier is made.
  const bool fits = chosen->scheme == Scheme::kRsa ? type == EVP_PKEY_RSA : type == EVP_PKEY_EC;
  if (!fits) {
    const char* typeName = OBJ_nid2sn(type);
    Append(messages, "sorn.crypto.invalid.key",
           algorithm + " does not take a " + (typeName ? typeName : "unknown") + " key");
    return nullptr;
  }
  // Not null even when the digest setup fails; the message list then tells, and Verify returns
  // false.
  return std::make_shared<CryptoVerifier>(chosen->digest(), std::move(publicKey), messages);
}

}  // namespace Sorn::Security::Openssl::Dsig
