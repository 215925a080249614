#pragma once

// The SAML authentication handlers of the API's provider chain and the key
// extractor of the holder-of-key request-signature filter. All three
// validate a token against the certificate cache's trusted signing
// certificates. A token whose signer is not among them may come from a
// certificate published since the last fetch: the cache is asked for a
// rate-limited fetch on its own thread, and the call waits for it (at most
// SignerFetchWait's bound, on the API loop's timers: the thread serves
// everyone else meanwhile) and is validated once more. Tokens that fail for
// any other reason (malformed, expired, a bad signature by a known signer)
// never cause a fetch. Nothing here blocks on the network.
// Called on the API thread; the callbacks run before Authenticate returns
// unless the call waits for a fetch.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "auth/CertificateCache.h"
#include "auth/detail/TokenRefusal.h"
#include "saml/SamlToken.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/core/provider/AuthnHandler.h"

class Service;

namespace Sorn::Data {
class DataValue;
}

// The authentication result and the texts it is made of.
inline constexpr char kSamlTokenStruct[] = "SamlToken";
inline constexpr char kSamlUsernameField[] = "username";
inline constexpr char kSamlDomainField[] = "domain";
inline constexpr char kIsAdministratorField[] = "isAdministrator";
inline constexpr char kAdministratorsGroup[] = "Tarnhold.Administrators";

// Security-context and activation entries of the two token schemes.
inline constexpr char kSchemeIdKey[] = "schemeId";
inline constexpr char kSamlBearerScheme[] = "com.morvex.sorn.std.security.saml_bearer_token";
inline constexpr char kSamlHokScheme[] = "com.morvex.sorn.std.security.saml_hok_token";
inline constexpr char kSamlTokenKey[] = "samlToken";
inline constexpr char kSamlHokTokenKey[] = "samlHokToken";
inline constexpr char kSamlHokTokenAlgorithmKey[] = "samlHokTokenAlgorithm";

using SamlResultBuilder = std::function<std::shared_ptr<const Sorn::Data::DataValue>(
    const std::shared_ptr<Saml::SamlToken>&)>;

// The structure "SamlToken" {username, domain, isAdministrator}: the
// subject's name and domain, and whether one of the token's groups is named
// exactly "Tarnhold.Administrators" (in any domain).
std::shared_ptr<const Sorn::Data::DataValue> SamlTokenToDataValue(
    const std::shared_ptr<Saml::SamlToken>& token);

// The key resolver over the certificate cache's list, made again only when
// the list changed: making one parses every certificate, which costs more
// than the rest of a token's validation. Validity periods are still checked
// at each use. Any thread.
class TrustedKeys {
 public:
  explicit TrustedKeys(std::shared_ptr<CertificateCache> cache) : cache_(std::move(cache)) {}

  CertificateCache& Cache() const { return *cache_; }
  // Raises what X509TrustSetKeyResolver::Create raises (an empty list, no
  // usable certificate).
  boost::intrusive_ptr<Saml::Xml::Security::KeyInfoResolver> Resolver();

 private:
  std::shared_ptr<CertificateCache> cache_;
  Sorn::Mutex mutex_;
  CertificateCache::Certificates certificates_ GUARDED_BY(mutex_);  // what resolver_ was made from
  boost::intrusive_ptr<Saml::Xml::Security::KeyInfoResolver> resolver_ GUARDED_BY(mutex_);
};

// Validates text against the cache's certificates as they are now; null on
// any failure (nothing is logged: token texts are credentials). signerUnknown
// tells whether it failed for want of a trusted key: no certificate cached,
// or none of them (valid now) is the one the token's signature names.
std::shared_ptr<Saml::SamlToken> ValidateSamlToken(TrustedKeys& keys, const std::string& text,
                                                   bool& signerUnknown);
// The same, telling on failure why: malformed, outside its validity, a bad
// signature or an unknown signer.
std::shared_ptr<Saml::SamlToken> ValidateSamlToken(TrustedKeys& keys, const std::string& text,
                                                   TokenRefusal& why);

// Validates; when the signer is unknown, also asks the cache for a refresh.
std::shared_ptr<Saml::SamlToken> ValidateSamlTokenOrAskRefresh(TrustedKeys& keys,
                                                               const std::string& text);
std::shared_ptr<Saml::SamlToken> ValidateSamlTokenOrAskRefresh(TrustedKeys& keys,
                                                               const std::string& text,
                                                               TokenRefusal& why);

// Lets a call whose token names an unknown signer wait for the certificate
// fetch that the cache runs on its own thread, without holding the API
// thread: Await has `then` run on the API loop once such a fetch ended, or
// once the bound passed, whichever comes first, and exactly once.
class SignerFetchWait {
 public:
  static constexpr std::chrono::milliseconds kDefaultBound{5000};

  SignerFetchWait(std::shared_ptr<CertificateCache> cache, Service& apiLoop,
                  std::chrono::milliseconds bound = kDefaultBound)
      : cache_(std::move(cache)), apiLoop_(apiLoop), bound_(bound) {}

  // False, and `then` is dropped, when no fetch is coming (the cache's
  // spacing between fetches holds): the caller answers at once.
  bool Await(std::function<void()> then) const;

 private:
  std::shared_ptr<CertificateCache> cache_;
  Service& apiLoop_;
  std::chrono::milliseconds bound_;
};

// Common part of the two handlers: a token text found by the subclass is
// validated and must carry the subclass's subject confirmation. A refused
// token is reported to TokenRefusalLog::Process() with its reason.
class SamlAuthnHandler : public Sorn::Authn::AuthnHandler {
 public:
  SamlAuthnHandler(std::shared_ptr<CertificateCache> cache, SamlResultBuilder builder,
                   Saml::ConfirmationType confirmation)
      : keys_(std::make_shared<TrustedKeys>(std::move(cache))),
        builder_(std::move(builder)),
        confirmation_(confirmation) {}

  void Authenticate(Sorn::Core::AsyncActivationPtr activation, Callback cb) override;

  // Without one, a call whose signer is unknown is refused at once.
  void SetSignerWait(std::shared_ptr<const SignerFetchWait> wait) { wait_ = std::move(wait); }

 protected:
  // The token text when the call carries this handler's scheme.
  virtual bool FindToken(const Sorn::Core::AsyncActivation& activation,
                         std::string& token) const = 0;

 private:
  std::shared_ptr<TrustedKeys> keys_;
  SamlResultBuilder builder_;
  Saml::ConfirmationType confirmation_;
  std::shared_ptr<const SignerFetchWait> wait_;
};

// Bearer tokens from the security context ("schemeId" = the bearer scheme,
// "samlToken" = the token). A holder-of-key token is refused here: without
// its request signature it proves nothing about the caller.
class SamlBearerHandler final : public SamlAuthnHandler {
 public:
  SamlBearerHandler(std::shared_ptr<CertificateCache> cache, SamlResultBuilder builder)
      : SamlAuthnHandler(std::move(cache), std::move(builder), Saml::ConfirmationType::Bearer) {}

 protected:
  bool FindToken(const Sorn::Core::AsyncActivation& activation, std::string& token) const override;
};

// Holder-of-key tokens from the activation entries that the request-signature
// filter sets after it verified the request's signature.
class SamlHokHandler final : public SamlAuthnHandler {
 public:
  SamlHokHandler(std::shared_ptr<CertificateCache> cache, SamlResultBuilder builder)
      : SamlAuthnHandler(std::move(cache), std::move(builder),
                         Saml::ConfirmationType::HolderOfKey) {}

 protected:
  bool FindToken(const Sorn::Core::AsyncActivation& activation, std::string& token) const override;
};

// Token text -> base64 of the public key of its holder-of-key certificate
// (PKCS #1 DER for RSA, SubjectPublicKeyInfo DER for other key types); empty
// for a bearer token or a token that does not validate. Copies share their
// state; any thread.
class SamlVerifyKeyExtractor {
 public:
  // Certificates whose key text is kept: parsing one costs more than
  // validating the token that carries it, and a client keeps its certificate.
  static constexpr std::size_t kKeptKeys = 16;

  explicit SamlVerifyKeyExtractor(std::shared_ptr<CertificateCache> cache)
      : keys_(std::make_shared<TrustedKeys>(std::move(cache))), kept_(std::make_shared<Kept>()) {}

  std::string operator()(const std::string& token) const;
  // The same, telling why the key is empty (the token's refusal).
  std::string operator()(const std::string& token, TokenRefusal& why) const;

 private:
  struct Kept {
    Sorn::Mutex mutex;
    // Most recently used first; at most kKeptKeys.
    std::list<std::pair<std::vector<unsigned char>, std::string>> keys GUARDED_BY(mutex);
  };

  std::shared_ptr<TrustedKeys> keys_;
  std::shared_ptr<Kept> kept_;
};

// The key text of a DER certificate's public key as above; empty when the
// certificate does not parse.
std::string PublicKeyTextOf(const std::vector<unsigned char>& certificate);
