#pragma once

// The identity provider's part of /metrics, read from the door state the
// certificate cache sets (its status, and its failures counted by each
// fetch that failed). Nothing while the provider is switched off.

#include <memory>

#include "sorn/core/common/DoorState.h"
#include "sorn/metrics/Source.h"

#define PYLO_IDENTITY_PROVIDER_METRICS(FAMILY, SAMPLE)                                      \
  FAMILY("pylo_identity_provider_up", kGauge, "",                                           \
         "1 when the identity provider answered the last certificate fetch, else 0 (token " \
         "calls are refused while no certificate was ever fetched).",                       \
         "only with the API enabled")                                                       \
  FAMILY("pylo_identity_provider_failed_fetches_total", kCounter, "",                       \
         "Certificate fetches from the identity provider that failed, retries included.")

std::shared_ptr<const Metrics::Source> MakeIdentityProviderMetrics(
    std::shared_ptr<const Sorn::DoorState> provider);
