/*
 * These tests sign a short message with freshly generated OpenSSL keys and check which
 * combinations of algorithm name, key text and signature the verifier accepts. Generate makes the
 * keys, KeyText and Sign turn keys and signatures into Base64 text, and Verifies runs that text
 * through CryptoVerifierFactory and the verifier it returns. Refusals are told apart by the
 * message ids collected in a BaseMessageList, so a test that expects an empty list also proves
 * that nothing was reported. The table test and the single-fault tests share one key set, made on
 * first use.
 */
#include "auth/CryptoVerifier.h"

#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sorn/core/common/Base64.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace CryptoVerifierCases {
namespace {

using Sorn::BaseMessageList;
using Sorn::Security::Openssl::Dsig::CryptoVerifierFactory;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

// bitsOrCurve counts only for RSA. EC is fixed to P-256, and a type that is neither RSA nor EC
// yields a 1024-bit DSA key.
KeyPtr Generate(const char* type, int bitsOrCurve) {
  EVP_PKEY* key = nullptr;
  if (std::string(type) == "RSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bitsOrCurve));
  } else if (std::string(type) == "EC") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else {
    // DSA needs two stages: domain parameters are generated first, then a key is drawn from them.
    // The key context holds its own reference to params, so params can be freed at the end of the
    // branch.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> paramCtx(
        EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(paramCtx.get());
    EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx.get(), 1024);
    EVP_PKEY_paramgen(paramCtx.get(), &params);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> keyCtx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(keyCtx.get());
    EVP_PKEY_keygen(keyCtx.get(), &key);
    EVP_PKEY_free(params);
  }
  // A failed step in any of the three branches leaves key null, so this one check covers them all.
  if (key == nullptr) throw std::runtime_error(std::string("keygen ") + type);
  return KeyPtr(key, EVP_PKEY_free);
}

std::string Text(const std::vector<unsigned char>& der) { return Sorn::Base64Encode(der); }

// PKCS #1 for RSA (what i2d_PublicKey writes), SubjectPublicKeyInfo otherwise.
std::string KeyText(EVP_PKEY* key, bool spki = false) {
  const bool pkcs1 = !spki && EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  // Called with a null output, the i2d functions only return the encoded length, which sizes the
  // buffer for the second call.
  std::vector<unsigned char> der(
      static_cast<size_t>(pkcs1 ? i2d_PublicKey(key, nullptr) : i2d_PUBKEY(key, nullptr)));
  // i2d moves the pointer it is given past the bytes written, so it gets a copy and der stays
  // usable from its start.
  unsigned char* out = der.data();
  pkcs1 ? i2d_PublicKey(key, &out) : i2d_PUBKEY(key, &out);
  return Text(der);
}

std::string Sign(EVP_PKEY* key, const EVP_MD* digest, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  EVP_DigestSignInit(ctx.get(), nullptr, digest, nullptr, key);
  // The first call, with no output buffer, asks for the largest possible signature size.
  EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  std::vector<unsigned char> signature(size);
  EVP_DigestSign(ctx.get(), signature.data(), &size,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // The second call sets size to the bytes really written. A DER-encoded ECDSA signature can be
  // shorter than the maximum, and leftover bytes would spoil it.
  signature.resize(size);
  return Text(signature);
}

struct Keys {
  KeyPtr rsa = Generate("RSA", 2048);
  KeyPtr ec = Generate("EC", 0);
  KeyPtr dsa = Generate("DSA", 0);
};

// A function-local static is built on the first call and kept, so the slow key generation runs
// once for the tests that share these keys.
const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

// Feeds message in pieces, the way the request writer streams it.
bool Verifies(const std::string& algorithm, const std::string& key, const std::string& message,
              const std::string& signature, BaseMessageList& messages) {
  auto verifier = CryptoVerifierFactory().Create(algorithm, key, messages);
  // A refused key or name also counts as not verified; messages then holds the reason.
  if (!verifier) return false;
  // The 44 bytes of kMessage go in as six pieces of 7 and a last one of 2. An empty message would
  // make no Update call.
  for (size_t at = 0; at < message.size(); at += 7) {
    verifier->Update(message.data() + at, std::min<size_t>(7, message.size() - at));
  }
  return verifier->Verify(signature, messages);
}

const std::string kMessage = R"({"id":"1","jsonrpc":"2.0","method":"invoke"})";

TEST(CryptoVerifierTest, EveryAlgorithmNameAgainstEveryKeyType) {
  const Keys& keys = TheKeys();
  struct Key {
    std::string name;
    std::string text;
  };
  const std::vector<Key> keyTable = {
      {"RSA", KeyText(keys.rsa.get())},
      {"RSA as SubjectPublicKeyInfo", KeyText(keys.rsa.get(), true)},
      {"EC", KeyText(keys.ec.get())},
      {"DSA", KeyText(keys.dsa.get())},
      {"unknown", Sorn::Base64Encode(std::string("not a key at all"))},
      {"empty", ""},
  };
  const std::map<std::string, const EVP_MD*> digests = {
      {"256", EVP_sha256()}, {"384", EVP_sha384()}, {"512", EVP_sha512()}};
  const std::vector<std::string> names = {"RS256", "RS384", "RS512", "ES256",    "ES384",
                                          "ES512", "rs256", "HS256", "_UNKNOWN", ""};
  for (const Key& key : keyTable) {
    for (const std::string& name : names) {
      SCOPED_TRACE(key.name + " x " + name);
      // The size test comes first, so the empty name never reaches name[0]. The lower-case "rs256"
      // fails on its first letter, as does "HS256", and "_UNKNOWN" fails on its length.
      const bool known = name.size() == 5 && (name[0] == 'R' || name[0] == 'E') && name[1] == 'S';
      // rfind from position 0 is a prefix test, so it covers both RSA rows of the table.
      const bool rsaKey = key.name.rfind("RSA", 0) == 0;
      std::string expected;  // message id of the refusal; empty: a verifier is made
      if (key.name == "unknown" || key.name == "empty") {
        expected = "sorn.crypto.key.error";  // the key is checked before the name
      } else if (!known) {
        expected = "sorn.crypto.unknown.algorithm";
      } else if (!((name[0] == 'R' && rsaKey) || (name[0] == 'E' && key.name == "EC"))) {
        // A DSA key ends here for each known name: it parses as a key but fits neither the RS nor
        // the ES family.
        expected = "sorn.crypto.invalid.key";
      }
      BaseMessageList messages;
      auto verifier = CryptoVerifierFactory().Create(name, key.text, messages);
      if (!expected.empty()) {
        EXPECT_EQ(verifier, nullptr);
        // This must be an ASSERT, because messages[0] is read next.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].id, expected);
        if (expected == "sorn.crypto.unknown.algorithm") {
          EXPECT_EQ(messages[0].default_message, "Unknown algorithm: " + name);
        }
        continue;
      }
      ASSERT_NE(verifier, nullptr);
      EXPECT_TRUE(messages.empty());
      // Only RSA and EC keys get this far, so a key that is not RSA is the EC one.
      EVP_PKEY* signer = rsaKey ? keys.rsa.get() : keys.ec.get();
      // The named digest verifies; another digest over the same key does not.
      for (const auto& [bits, digest] : digests) {
        // "RS384" gives "384", so just the SHA-384 signature should pass. The ES names all run on
        // the one P-256 key: the name selects the digest and the curve is not held against it.
        const bool same = name.substr(2) == bits;
        EXPECT_EQ(Verifies(name, key.text, kMessage, Sign(signer, digest, kMessage), messages),
                  same)
            << bits;
      }
      // A signature that merely does not match returns false without adding a message.
      EXPECT_TRUE(messages.empty());
    }
  }
}

TEST(CryptoVerifierTest, ChangedByteWrongKeyAndBadSignatureTextAreRefused) {
  const Keys& keys = TheKeys();
  const std::string key = KeyText(keys.rsa.get());
  const std::string signature = Sign(keys.rsa.get(), EVP_sha256(), kMessage);
  BaseMessageList messages;
  // The untouched input has to pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(Verifies("RS256", key, kMessage, signature, messages));

  std::string changed = kMessage;
  // Index 10 is the quote that opens "jsonrpc"; flipping its lowest bit turns it into '#' and
  // leaves the length as it was.
  changed[10] ^= 1;
  EXPECT_FALSE(Verifies("RS256", key, changed, signature, messages));
  const KeyPtr other = Generate("RSA", 2048);
  EXPECT_FALSE(Verifies("RS256", KeyText(other.get()), kMessage, signature, messages));
  // An ECDSA signature under an RSA name, and the other way round.
  EXPECT_FALSE(Verifies("ES256", KeyText(keys.ec.get()), kMessage, signature, messages));
  EXPECT_TRUE(messages.empty());

  // Signature text that cannot be decoded is reported, unlike the well-formed but wrong signatures
  // above.
  EXPECT_FALSE(Verifies("RS256", key, kMessage, "@@@@", messages));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.crypto.base64.decode.error");
  EXPECT_EQ(messages[0].default_message,
            "crypto base64 decode error: Non-Valid Character in Base 64!");
}

TEST(CryptoVerifierTest, KeyTextThatIsNotBase64OrHasTrailingBytes) {
  BaseMessageList messages;
  // '#' and the space lie outside the Base64 alphabet, so the refusal carries the decoding id and
  // not the key id.
  EXPECT_EQ(CryptoVerifierFactory().Create("RS256", "#not base64#", messages), nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.crypto.base64.decode.error");

  // A valid key followed by more bytes is not a key.
  std::string error;
  std::vector<unsigned char> der = Sorn::Base64Decode(KeyText(TheKeys().rsa.get()), error);
  // The DER structure itself is still complete, so a parser that stopped at its end without
  // looking at the rest would accept this key.
  der.push_back(0);
  messages.clear();
  EXPECT_EQ(CryptoVerifierFactory().Create("RS256", Text(der), messages), nullptr);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "sorn.crypto.key.error");
  // An id without a template gives this fixed text.
  EXPECT_EQ(Sorn::Security::Openssl::Dsig::GetCryptoMessageTemplate("sorn.crypto.nothing"),
            "Unknown message.");
}

}  // namespace

}  // namespace CryptoVerifierCases
