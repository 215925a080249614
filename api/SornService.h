#pragma once

#include <cstdint>
#include <memory>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

class StatsService;
class SpanProcessorService;

// The API service: its own event loop, run by the API thread, which builds it
// on its stack. For now it holds only its loop and its "SornService" logger;
// the statistics, export and metadata services and the HTTP server on port
// 6832 are assembled here as they are built.
// Construction and Run on the API thread; Stop from any thread.
class SornService : public Service {
 public:
  SornService(std::shared_ptr<StatsService> stats,
              std::shared_ptr<SpanProcessorService> spanProcessor, int32_t reverseProxyPort);

  Logger& GetLogger() { return logger_; }

 private:
  Logger logger_{"SornService"};
  std::shared_ptr<StatsService> stats_;
  std::shared_ptr<SpanProcessorService> spanProcessor_;
  [[maybe_unused]] int32_t reverseProxyPort_;  // for the certificate cache
};
