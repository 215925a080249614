#include "auth/SamlAuthnHandlers.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <exception>
#include <list>

#include "saml/Exceptions.h"
#include "sorn/binding/StdErrors.h"
#include "sorn/core/common/Base64.h"
#include "sorn/core/data/DataValue.h"

namespace {

const Sorn::Core::SecurityContextValue* Find(
    const Sorn::Core::ExecutionContext::SecurityContext& context, const char* key) {
  const auto it = context.find(key);
  return it == context.end() ? nullptr : &it->second.Get();
}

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
  std::lock_guard lock(mutex_);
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

std::shared_ptr<Saml::SamlToken> ValidateSamlToken(TrustedKeys& keys, const std::string& text) {
  try {
    const auto resolver = keys.Resolver();
    return Saml::SamlToken::Create(text, *resolver);
  } catch (const Saml::Exception&) {
    return nullptr;
  } catch (const std::exception&) {
    // Whatever else the library's dependencies raise on hostile input: the
    // token is refused and the API thread goes on.
    return nullptr;
  }
}

std::shared_ptr<Saml::SamlToken> ValidateSamlTokenWithRefresh(TrustedKeys& keys,
                                                              const std::string& text) {
  std::shared_ptr<Saml::SamlToken> token = ValidateSamlToken(keys, text);
  // A token signed by a certificate published since the last fetch passes
  // after the refresh; when no fetch ran the list is unchanged, so a second
  // attempt could not succeed.
  if (!token && keys.Cache().RequestRefresh()) token = ValidateSamlToken(keys, text);
  return token;
}

void SamlAuthnHandler::Authenticate(Sorn::Core::AsyncActivationPtr activation, Callback cb) {
  std::string text;
  if (!activation || !FindToken(*activation, text)) {
    cb(nullptr);
    return;
  }
  const std::shared_ptr<Saml::SamlToken> token = ValidateSamlTokenWithRefresh(*keys_, text);
  if (!token || token->GetConfirmationType() != confirmation_) {
    cb(Sorn::Std::MakeError<Com::Morvex::Sorn::Std::Errors::Unauthenticated>());
    return;
  }
  cb(builder_(token));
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
  const std::shared_ptr<Saml::SamlToken> validated = ValidateSamlTokenWithRefresh(*keys_, token);
  if (!validated || validated->GetConfirmationType() != Saml::ConfirmationType::HolderOfKey ||
      !validated->GetHokCertificate()) {
    return {};
  }
  const std::vector<unsigned char>& certificate = *validated->GetHokCertificate();
  {
    std::lock_guard lock(kept_->mutex);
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
  std::lock_guard lock(kept_->mutex);
  kept_->keys.emplace_front(certificate, key);
  if (kept_->keys.size() > kKeptKeys) kept_->keys.pop_back();
  return key;
}
