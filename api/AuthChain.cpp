#include "api/AuthChain.h"

#include <vector>

#include "api/adapters/LoggerEx.h"
#include "auth/AsyncSamlVerifierFilter.h"
#include "auth/CryptoVerifier.h"
#include "auth/SamlAuthnHandlers.h"
#include "sorn/core/provider/AsyncAuthnFilter.h"

Sorn::Core::AsyncApiProviderPtr BuildAuthChain(Sorn::Core::AsyncApiProviderPtr head,
                                               int32_t proxyPort, Service& mainLoop,
                                               std::shared_ptr<Sorn::Log::Logger> logger,
                                               CertificateCacheSettings settings) {
  const std::shared_ptr<CertificateCache> cache =
      CertificateCache::Create(proxyPort, mainLoop, settings);
  // The holder-of-key handler first, so its filter is the outer one.
  const std::vector<Sorn::Authn::AuthnHandlerPtr> handlers{
      std::make_shared<SamlHokHandler>(cache, SamlTokenToDataValue),
      std::make_shared<SamlBearerHandler>(cache, SamlTokenToDataValue)};
  head = Sorn::Authn::Filter::AsyncAuthnFilter::CreateChain(std::move(head), handlers);
  return Sorn::Security::Filters::AsyncSamlVerifierFilter::Create(
      std::move(head), std::make_shared<Sorn::Security::Openssl::Dsig::CryptoVerifierFactory>(),
      SamlVerifyKeyExtractor(cache), std::move(logger));
}

Sorn::Core::AsyncApiProviderPtr BuildAuthChain(Sorn::Core::AsyncApiProviderPtr head,
                                               int32_t proxyPort, Service& mainLoop,
                                               ::Logger& apiLogger) {
  return BuildAuthChain(std::move(head), proxyPort, mainLoop,
                        std::make_shared<LoggerEx>(apiLogger));
}
