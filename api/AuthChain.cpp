/*
 * Wraps a provider chain in its authentication links from the inside out: each step moves head
 * into a new link, and the signature filter, made last, is what the caller gets. The certificate
 * cache and the fetch wait come first because the links are built over them. The shorter overload
 * makes a logger and a replay store, puts a recorder in front of head and hands over to the longer
 * one.
 */
#include "api/AuthChain.h"

#include <vector>

#include "api/adapters/LoggerEx.h"
#include "auth/AsyncSamlVerifierFilter.h"
#include "auth/CryptoVerifier.h"
#include "auth/SamlAuthnHandlers.h"
#include "sorn/core/provider/AsyncAuthnFilter.h"

Sorn::Core::AsyncApiProviderPtr BuildAuthChain(
    Sorn::Core::AsyncApiProviderPtr head, int32_t proxyPort, Service& mainLoop, Service* apiLoop,
    std::shared_ptr<Sorn::Log::Logger> logger,
    std::shared_ptr<Sorn::Security::Filters::ReplayStore> replays,
    CertificateCacheSettings settings) {
  const std::shared_ptr<CertificateCache> cache =
      CertificateCache::Create(proxyPort, mainLoop, settings);
  // One wait serves both handlers and the signature filter, so a null apiLoop leaves all three
  // without one.
  const std::shared_ptr<const SignerFetchWait> wait =
      apiLoop ? std::make_shared<SignerFetchWait>(cache, *apiLoop) : nullptr;
  auto hok = std::make_shared<SamlHokHandler>(cache, SamlTokenToDataValue);
  auto bearer = std::make_shared<SamlBearerHandler>(cache, SamlTokenToDataValue);
  hok->SetSignerWait(wait);
  bearer->SetSignerWait(wait);
  // The holder-of-key handler first, so its filter is the outer one.
  const std::vector<Sorn::Authn::AuthnHandlerPtr> handlers{hok, bearer};
  head = Sorn::Authn::Filter::AsyncAuthnFilter::CreateChain(std::move(head), handlers);
  auto filter = Sorn::Security::Filters::AsyncSamlVerifierFilter::Create(
      std::move(head), std::make_shared<Sorn::Security::Openssl::Dsig::CryptoVerifierFactory>(),
      SamlVerifyKeyExtractor(cache), std::move(logger), std::move(replays));
  filter->SetSignerWait(wait);
  return filter;
}

Sorn::Core::AsyncApiProviderPtr MakeReplayRecorder(
    Sorn::Core::AsyncApiProviderPtr next,
    std::shared_ptr<Sorn::Security::Filters::ReplayStore> replays,
    std::shared_ptr<Sorn::Log::Logger> logger) {
  return std::make_shared<Sorn::Security::Filters::ReplayRecorder>(
      std::move(next), std::move(replays), std::move(logger));
}

Sorn::Core::AsyncApiProviderPtr BuildAuthChain(Sorn::Core::AsyncApiProviderPtr head,
                                               int32_t proxyPort, Service& mainLoop,
                                               ::Logger& apiLogger, Service* apiLoop) {
  auto logger = std::make_shared<LoggerEx>(apiLogger);
  auto replays = std::make_shared<Sorn::Security::Filters::ReplayStore>();
  // The recorder and the signature filter must hold the same store, so replays is copied here and
  // moved only in the last call.
  head = MakeReplayRecorder(std::move(head), replays, logger);
  return BuildAuthChain(std::move(head), proxyPort, mainLoop, apiLoop, logger, std::move(replays));
}
