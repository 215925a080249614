#pragma once

// The authentication links of the API's provider chain, put around the
// chain built so far (the administrator authorisation and what it guards):
//   request-signature filter -> authentication filter with the holder-of-key
//   handler -> authentication filter with the bearer handler -> head
// with one certificate cache for the handlers and the key extractor. The
// signature filter's replay store is shared with the ReplayRecorder that
// head must lead to, after the authorisation (MakeReplayRecorder). Runs on
// the API thread during the API service's assembly; the cache's first fetch
// happens here, on this thread.

#include <cstdint>
#include <memory>

#include "auth/CertificateCache.h"
#include "auth/ReplayStore.h"
#include "sorn/core/call/AsyncApiProvider.h"
#include "sorn/core/common/Log.h"

class Logger;
class Service;

// head: the chain so far; proxyPort: the local reverse proxy's HTTP port
// ("/edgerelay/httpPort"); mainLoop: where the periodic certificate
// refreshes run; apiLoop: the loop the chain runs on, whose timers bound a
// call's wait for a certificate fetch (null: such calls are refused at
// once); logger: where the signature filter's lines go (the LoggerEx the
// HTTP server also writes through); replays: the store head's recorder
// records into. Returns the new head.
Sorn::Core::AsyncApiProviderPtr BuildAuthChain(
    Sorn::Core::AsyncApiProviderPtr head, int32_t proxyPort, Service& mainLoop, Service* apiLoop,
    std::shared_ptr<Sorn::Log::Logger> logger,
    std::shared_ptr<Sorn::Security::Filters::ReplayStore> replays,
    CertificateCacheSettings settings = {});

// The recorder of signed requests, in front of next: placed after the
// administrator authorisation, with the store given to BuildAuthChain.
Sorn::Core::AsyncApiProviderPtr MakeReplayRecorder(
    Sorn::Core::AsyncApiProviderPtr next,
    std::shared_ptr<Sorn::Security::Filters::ReplayStore> replays,
    std::shared_ptr<Sorn::Log::Logger> logger);

// The same as the first, with a LoggerEx made over the API service's own
// Logger, which must outlive the chain, and a store of its own whose
// recorder goes right in front of head.
Sorn::Core::AsyncApiProviderPtr BuildAuthChain(Sorn::Core::AsyncApiProviderPtr head,
                                               int32_t proxyPort, Service& mainLoop,
                                               ::Logger& apiLogger, Service* apiLoop = nullptr);
