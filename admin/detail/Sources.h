#pragma once

// Everything the admin listener reads: the counters of the intake, the
// capture, the statistics, the API and the export. Each part may be missing
// (null): the daemon without the API has no statistics and no API counters.
// Every source is read without a lock on the intake's path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/AdminSettings.h"
#include "collector/capture/SpanFileStoreService.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/intake/SpanFileSinkService.h"
#include "collector/intake/UdpServer.h"
#include "collector/stats/StatsService.h"
#include "otlp/OtlpCounters.h"
#include "otlp_grpc/GrpcCounters.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/http/ServerCounters.h"

namespace Admin {

struct Sources {
  std::vector<std::shared_ptr<const UdpServer::SocketCounters>> sockets;
  std::shared_ptr<const UdpServer::DrainCounters> drains;
  std::shared_ptr<const BufferPool> pool;
  std::shared_ptr<const SpanProcessorService> decoder;
  // The OTLP listener's answers; null without the listener.
  std::shared_ptr<const Otlp::Counters> otlp;
  // The OTLP/gRPC door's answers; null without the listener.
  std::shared_ptr<const OtlpGrpc::Counters> otlpGrpc;
  // The writer lives until the process ends (main's frame never unwinds).
  const SpanFileSinkService* captureWriter = nullptr;
  std::shared_ptr<const SpanFileStoreService> captureStore;
  std::shared_ptr<const StatsService> stats;
  std::shared_ptr<const Sorn::Transport::PicoHttp::ServerCounters> api;
  bool apiEnabled = false;
  // Every door (UDP socket, API listener per family, local socket, OTLP) and
  // the identity provider, in the order /health lists them; each owner sets
  // its state from its own thread, the admin reads it.
  std::vector<std::shared_ptr<const Sorn::DoorState>> doors;
  // The identity provider's among them, for its metric families.
  std::shared_ptr<const Sorn::DoorState> identityProvider;
  // The per (service, operation) families, and the series each of them has
  // at most in a scrape (see MetricsWriter).
  bool perOperation = true;
  std::uint64_t maxOperationSeries = kDefaultMaxOperationSeries;
};

}  // namespace Admin
