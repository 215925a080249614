#include "api/SornService.h"

SornService::SornService(std::shared_ptr<StatsService> stats,
                         std::shared_ptr<SpanProcessorService> spanProcessor,
                         int32_t reverseProxyPort)
    : stats_(std::move(stats)),
      spanProcessor_(std::move(spanProcessor)),
      reverseProxyPort_(reverseProxyPort) {}
