#pragma once

// An API server's part of /metrics (PYLO_API_SERVER_METRICS): connections
// opened, closed by reason and open, calls by result, answer bytes waiting.

#include <memory>

#include "metrics/Source.h"
#include "sorn/http/ServerCounters.h"

namespace Sorn::Transport::PicoHttp {

std::shared_ptr<const Metrics::Source> MakeServerMetrics(
    std::shared_ptr<const ServerCounters> counters);

}  // namespace Sorn::Transport::PicoHttp
