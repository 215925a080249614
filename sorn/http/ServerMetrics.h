#pragma once

// An API server's part of /metrics (PYLO_API_SERVER_METRICS): connections
// opened, closed by reason and open, calls by result, answer bytes waiting.

#include <memory>

#include "sorn/http/ServerCounters.h"
#include "sorn/metrics/Source.h"

namespace Sorn::Transport::PicoHttp {

std::shared_ptr<const Metrics::Source> MakeServerMetrics(
    std::shared_ptr<const ServerCounters> counters);

}  // namespace Sorn::Transport::PicoHttp
