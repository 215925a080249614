#pragma once

// Everything the admin listener reads: the scrape's sources in their order,
// what /health looks at, and the listener's own settings. Each part may be
// missing (null, empty): the daemon without the API has no statistics and
// no API counters. Every source is read without a lock on the intake's path.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/AdminSettings.h"
#include "admin/detail/AdminMetrics.h"
#include "admin/detail/SeriesPlan.h"
#include "collector/capture/SpanFileStoreService.h"
#include "collector/stats/StatsService.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/http/ServerCounters.h"
#include "sorn/metrics/Source.h"

namespace Admin {

struct Sources {
  // The scrape's families after the build's and before the process's, in
  // this order; each room's source comes from beside its counters.
  std::vector<std::shared_ptr<const Metrics::Source>> metrics;
  // The capture directory's checks, counted by the admin thread; its source
  // (MakeCaptureProbeMetrics) goes into metrics after the capture store's.
  std::shared_ptr<CaptureProbeCounters> captureProbe = std::make_shared<CaptureProbeCounters>();

  // /health: whether a UDP socket is bound, the capture directory to check,
  // the API listener, the statistics thread's beat.
  bool udpBound = false;
  std::shared_ptr<const SpanFileStoreService> captureStore;
  std::shared_ptr<const Sorn::Transport::PicoHttp::ServerCounters> api;
  bool apiEnabled = false;
  // Every door (UDP socket, API listener per family, local socket, OTLP) and
  // the identity provider, in the order /health lists them; each owner sets
  // its state from its own thread, the admin reads it.
  std::vector<std::shared_ptr<const Sorn::DoorState>> doors;

  // The statistics store: its beat on /health, and the per (service,
  // operation) families, written last, each with at most
  // maxOperationSeries series (see MetricsWriter).
  std::shared_ptr<const StatsService> stats;
  bool perOperation = true;
  std::uint64_t maxOperationSeries = kDefaultMaxOperationSeries;
  // Where each pair counts in them, kept by the scrapes over these sources.
  std::shared_ptr<SeriesPlan> seriesPlan = std::make_shared<SeriesPlan>();
};

}  // namespace Admin
