#pragma once

#include <cstdint>
#include <memory>

#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"

namespace Sorn::Transport::PicoHttp {
class AsioTcpApiServer;
class ServerCounters;
}  // namespace Sorn::Transport::PicoHttp

class StatsService;
class SpanProcessorService;

// The API service: its own event loop, run by the API thread, which builds it
// on its stack. It holds its loop, its "SornService" logger and the HTTP
// server on port 6832 (listening once constructed); the statistics, export
// and metadata services are assembled here as they are built.
// Construction and Run on the API thread; Stop from any thread.
class SornService : public Service {
 public:
  static constexpr uint16_t kApiPort = 6832;

  SornService(std::shared_ptr<StatsService> stats,
              std::shared_ptr<SpanProcessorService> spanProcessor, int32_t reverseProxyPort,
              Service& mainLoop,
              std::shared_ptr<Sorn::Transport::PicoHttp::ServerCounters> counters = {});
  ~SornService();

  Logger& GetLogger() { return logger_; }

 private:
  Logger logger_{"SornService"};
  std::shared_ptr<StatsService> stats_;
  std::shared_ptr<SpanProcessorService> spanProcessor_;
  std::shared_ptr<Sorn::Transport::PicoHttp::AsioTcpApiServer> server_;
};
