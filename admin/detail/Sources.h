#pragma once

// Everything the admin listener reads: the counters of the intake, the
// capture, the statistics, the API and the export. Each part may be missing
// (null): the daemon without the API has no statistics and no API counters.
// Every source is read without a lock on the intake's path.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "collector/capture/SpanFileStoreService.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/intake/SpanFileSinkService.h"
#include "collector/intake/UdpServer.h"
#include "collector/stats/StatsService.h"
#include "otlp/OtlpCounters.h"
#include "sorn/http/ServerCounters.h"

namespace Admin {

struct Sources {
  std::vector<std::shared_ptr<const UdpServer::SocketCounters>> sockets;
  std::shared_ptr<const UdpServer::DrainCounters> drains;
  std::shared_ptr<const BufferPool> pool;
  std::shared_ptr<const SpanProcessorService> decoder;
  // The OTLP listener's answers; null without the listener.
  std::shared_ptr<const Otlp::Counters> otlp;
  // The writer lives until the process ends (main's frame never unwinds).
  const SpanFileSinkService* captureWriter = nullptr;
  std::shared_ptr<const SpanFileStoreService> captureStore;
  std::shared_ptr<const StatsService> stats;
  std::shared_ptr<const Sorn::Transport::PicoHttp::ServerCounters> api;
  bool apiEnabled = false;
  // The per (service, operation) families.
  bool perOperation = true;
};

}  // namespace Admin
