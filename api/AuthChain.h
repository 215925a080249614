#pragma once

// The authentication links of the API's provider chain, put around the
// chain built so far (the administrator authorisation and what it guards):
//   request-signature filter -> authentication filter with the holder-of-key
//   handler -> authentication filter with the bearer handler -> head
// with one certificate cache for the handlers and the key extractor. Runs on
// the API thread during the API service's assembly; the cache's first fetch
// happens here, on this thread.

#include <cstdint>
#include <memory>

#include "auth/CertificateCache.h"
#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/common/Log.h"

class Logger;
class Service;

// head: the chain so far; proxyPort: the local reverse proxy's HTTP port
// ("/edgerelay/httpPort"); mainLoop: where the periodic certificate
// refreshes run; logger: where the signature filter's lines go (the
// LoggerEx the HTTP server also writes through). Returns the new head.
Sorn::Core::AsyncApiProviderPtr BuildAuthChain(Sorn::Core::AsyncApiProviderPtr head,
                                               int32_t proxyPort, Service& mainLoop,
                                               std::shared_ptr<Sorn::Log::Logger> logger,
                                               CertificateCacheSettings settings = {});

// The same, with a LoggerEx made over the API service's own Logger, which
// must outlive the chain.
Sorn::Core::AsyncApiProviderPtr BuildAuthChain(Sorn::Core::AsyncApiProviderPtr head,
                                               int32_t proxyPort, Service& mainLoop,
                                               ::Logger& apiLogger);
