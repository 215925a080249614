#include "auth/SamlAuthnHandlers.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <exception>
#include <list>

#include "collector/runtime/Service.h"
#include "saml/Exceptions.h"
#include "sorn/binding/StdErrors.h"
#include "sorn/core/call/RequestId.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/common/Mutex.h"
#include "sorn/core/data/DataValue.h"

namespace {

const Sorn::Core::SecurityContextValue* Find(
    const Sorn::Core::ExecutionContext::SecurityContext& context, const char* key) {
  const auto it = context.find(key);
  return it == context.end() ? nullptr : &it->second.Get();
}

// Watches a validation's key lookups: the library reports a token whose
// signer has no trusted key like any other bad signature.
class SignerWatch final : public Saml::Xml::Security::KeyInfoResolver {
 public:
  // inner: null when no certificate is trusted.
  explicit SignerWatch(boost::intrusive_ptr<Saml::Xml::Security::KeyInfoResolver> inner)
      : inner_(std::move(inner)) {}
  void ResolveKeys(const Saml::Xml::Security::KeyInfo* keyInfo,
                   std::list<Saml::Xml::Security::SharedBytes>& keys) const override {
    keys.clear();
    if (inner_) inner_->ResolveKeys(keyInfo, keys);
    if (keys.empty()) noKey = true;
  }
  mutable bool noKey = false;

 private:
  boost::intrusive_ptr<Saml::Xml::Security::KeyInfoResolver> inner_;
};

}  // namespace

std::shared_ptr<const Sorn::Data::DataValue> SamlTokenToDataValue(
    const std::shared_ptr<Saml::SamlToken>& token) {
  auto result = Sorn::Data::StructValue::Create(kSamlTokenStruct);
  const Saml::PrincipalId* subject = token->GetSubject();
  result->SetField(kSamlUsernameField,
                   Sorn::Data::StringValue::Create(subject ? subject->name : std::string()));
  result->SetField(kSamlDomainField,
                   Sorn::Data::StringValue::Create(subject ? subject->domain : std::string()));
  std::vector<Saml::PrincipalId> groups;
  token->GetGroups(groups);
  bool administrator = false;
  for (const auto& group : groups) {
    if (group.name == kAdministratorsGroup) {
      administrator = true;
      break;
    }
  }
  result->SetField(kIsAdministratorField, Sorn::Data::BooleanValue::Create(administrator));
  return result;
}

boost::intrusive_ptr<Saml::Xml::Security::KeyInfoResolver> TrustedKeys::Resolver() {
  CertificateCache::Certificates certificates = cache_->GetCertificates();
  Sorn::MutexLock lock(mutex_);
  // The cache hands out the same certificate objects until a fetch replaces them.
  if (!resolver_ || certificates != certificates_) {
    const std::list<Saml::Xml::Security::SharedBytes> trusted(certificates.begin(),
                                                              certificates.end());
    boost::intrusive_ptr<Saml::Xml::Security::KeyInfoResolver> made;
    Saml::Xml::Security::X509TrustSetKeyResolver::Create(trusted, made);
    resolver_ = std::move(made);
    certificates_ = std::move(certificates);
  }
  return resolver_;
}

std::shared_ptr<Saml::SamlToken> ValidateSamlToken(TrustedKeys& keys, const std::string& text,
                                                   bool& signerUnknown) {
  TokenRefusal why = TokenRefusal::kMalformed;
  std::shared_ptr<Saml::SamlToken> token = ValidateSamlToken(keys, text, why);
  signerUnknown = !token && why == TokenRefusal::kUnknownSigner;
  return token;
}

std::shared_ptr<Saml::SamlToken> ValidateSamlToken(TrustedKeys& keys, const std::string& text,
                                                   TokenRefusal& why) {
  boost::intrusive_ptr<Saml::Xml::Security::KeyInfoResolver> trusted;
  try {
    trusted = keys.Resolver();
  } catch (const std::exception&) {
    // No usable certificate cached: the token is still read, so that only
    // one that gets as far as its signer counts as signed by an unknown one.
  }
  const boost::intrusive_ptr<SignerWatch> watch(new SignerWatch(std::move(trusted)));
  std::shared_ptr<Saml::SamlToken> token;
  why = TokenRefusal::kMalformed;
  try {
    token = Saml::SamlToken::Create(text, *watch);
  } catch (const Saml::ValidityException&) {
    why = TokenRefusal::kOutsideValidity;
  } catch (const Saml::InvalidSignatureException&) {
    why = watch->noKey ? TokenRefusal::kUnknownSigner : TokenRefusal::kBadSignature;
  } catch (const Saml::Exception&) {
    // The signature is checked last: a key lookup that found nothing means
    // the token got that far.
    if (watch->noKey) why = TokenRefusal::kUnknownSigner;
  } catch (const std::exception&) {
    // Whatever else the library's dependencies raise on hostile input: the
    // token is refused and the API thread goes on.
    if (watch->noKey) why = TokenRefusal::kUnknownSigner;
  }
  return token;
}

std::shared_ptr<Saml::SamlToken> ValidateSamlTokenOrAskRefresh(TrustedKeys& keys,
                                                               const std::string& text) {
  TokenRefusal why = TokenRefusal::kMalformed;
  return ValidateSamlTokenOrAskRefresh(keys, text, why);
}

std::shared_ptr<Saml::SamlToken> ValidateSamlTokenOrAskRefresh(TrustedKeys& keys,
                                                               const std::string& text,
                                                               TokenRefusal& why) {
  std::shared_ptr<Saml::SamlToken> token = ValidateSamlToken(keys, text, why);
  // Waiting here for the fetch would hold the API thread on the proxy.
  if (!token && why == TokenRefusal::kUnknownSigner) keys.Cache().RequestRefresh();
  return token;
}

bool SignerFetchWait::Await(std::function<void()> then) const {
  // The fetch's end and the bound both come to the API loop; the first runs
  // `then`, the other finds it gone.
  auto once = std::make_shared<std::function<void()>>(std::move(then));
  const auto run = [once] {
    if (auto then = std::exchange(*once, nullptr)) then();
  };
  Service* loop = &apiLoop_;
  if (!cache_->AwaitRefresh([loop, run] { loop->Post(run); })) return false;
  apiLoop_.PostDelayed(bound_, run);
  return true;
}

namespace {

// One validation of a handler's token, and its answer; a token of an
// unknown signer may wait for a fetch once and is then validated again.
void AuthenticateSamlToken(const std::shared_ptr<TrustedKeys>& keys,
                           const SamlResultBuilder& builder, Saml::ConfirmationType confirmation,
                           const std::shared_ptr<const SignerFetchWait>& wait,
                           const Sorn::Core::AsyncActivationPtr& activation,
                           const std::string& text, const Sorn::Authn::AuthnHandler::Callback& cb) {
  TokenRefusal why = TokenRefusal::kMalformed;
  const std::shared_ptr<Saml::SamlToken> token =
      wait ? ValidateSamlToken(*keys, text, why) : ValidateSamlTokenOrAskRefresh(*keys, text, why);
  if (!token && why == TokenRefusal::kUnknownSigner && wait &&
      wait->Await([keys, builder, confirmation, activation, text, cb] {
        AuthenticateSamlToken(keys, builder, confirmation, nullptr, activation, text, cb);
      })) {
    return;
  }
  if (!token || token->GetConfirmationType() != confirmation) {
    std::string requestId;
    Sorn::Core::GetRequestId(activation->GetRequestValues(), requestId);
    TokenRefusalLog::Process().Refused(token ? TokenRefusal::kWrongConfirmation : why, requestId,
                                       {});
    cb(Sorn::Std::MakeError<Com::Morvex::Sorn::Std::Errors::Unauthenticated>());
    return;
  }
  cb(builder(token));
}

}  // namespace

void SamlAuthnHandler::Authenticate(Sorn::Core::AsyncActivationPtr activation, Callback cb) {
  std::string text;
  if (!activation || !FindToken(*activation, text)) {
    cb(nullptr);
    return;
  }
  AuthenticateSamlToken(keys_, builder_, confirmation_, wait_, activation, text, cb);
}

bool SamlBearerHandler::FindToken(const Sorn::Core::AsyncActivation& activation,
                                  std::string& token) const {
  const auto& context = activation.GetExecutionContext();
  if (!context) return false;
  const auto& security = context->GetSecurityContext();
  const Sorn::Core::SecurityContextValue* scheme = Find(security, kSchemeIdKey);
  const Sorn::Core::SecurityContextValue* value = Find(security, kSamlTokenKey);
  if (!scheme || scheme->text != kSamlBearerScheme || !value) return false;
  token = value->text;
  return true;
}

bool SamlHokHandler::FindToken(const Sorn::Core::AsyncActivation& activation,
                               std::string& token) const {
  const auto& values = activation.GetRequestValues();
  const auto scheme = values.find(kSchemeIdKey);
  const auto value = values.find(kSamlHokTokenKey);
  if (scheme == values.end() || scheme->second != kSamlHokScheme || value == values.end() ||
      !values.contains(kSamlHokTokenAlgorithmKey)) {
    return false;
  }
  token = value->second;
  return true;
}

std::string PublicKeyTextOf(const std::vector<unsigned char>& certificate) {
  const unsigned char* cursor = certificate.data();
  std::unique_ptr<X509, decltype(&X509_free)> parsed(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificate.size())), X509_free);
  if (!parsed) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(parsed.get()),
                                                          EVP_PKEY_free);
  if (!key) return {};
  // RSA keys travel as PKCS #1; the other kinds need the SubjectPublicKeyInfo
  // wrapping to name their parameters (an elliptic curve, for one).
  const bool rsa = EVP_PKEY_base_id(key.get()) == EVP_PKEY_RSA;
  const int size = rsa ? i2d_PublicKey(key.get(), nullptr) : i2d_PUBKEY(key.get(), nullptr);
  if (size <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(size));
  unsigned char* out = der.data();
  if (rsa) {
    i2d_PublicKey(key.get(), &out);
  } else {
    i2d_PUBKEY(key.get(), &out);
  }
  return Sorn::Base64Encode(der);
}

std::string SamlVerifyKeyExtractor::operator()(const std::string& token) const {
  TokenRefusal why = TokenRefusal::kMalformed;
  return (*this)(token, why);
}

std::string SamlVerifyKeyExtractor::operator()(const std::string& token, TokenRefusal& why) const {
  const std::shared_ptr<Saml::SamlToken> validated =
      ValidateSamlTokenOrAskRefresh(*keys_, token, why);
  if (!validated) return {};
  if (validated->GetConfirmationType() != Saml::ConfirmationType::HolderOfKey ||
      !validated->GetHokCertificate()) {
    why = TokenRefusal::kWrongConfirmation;
    return {};
  }
  const std::vector<unsigned char>& certificate = *validated->GetHokCertificate();
  {
    Sorn::MutexLock lock(kept_->mutex);
    auto& keys = kept_->keys;
    for (auto it = keys.begin(); it != keys.end(); ++it) {
      if (it->first == certificate) {
        keys.splice(keys.begin(), keys, it);
        return it->second;
      }
    }
  }
  std::string key = PublicKeyTextOf(certificate);
  if (key.empty()) return key;
  Sorn::MutexLock lock(kept_->mutex);
  kept_->keys.emplace_front(certificate, key);
  if (kept_->keys.size() > kKeptKeys) kept_->keys.pop_back();
  return key;
}
