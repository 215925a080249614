// The Pylo Service: start-up in a fixed order, the main loop until SIGINT or
// SIGTERM, then an orderly stop of the intake and the capture writer.
// The process ends through _exit only.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "admin/AdminServer.h"
#include "api/SornService.h"
#include "api/adapters/LoggerEx.h"
#include "app/Startup.h"
#include "collector/BufferPool.h"
#include "collector/LogStats.h"
#include "collector/SpanFileSinkService.h"
#include "collector/SpanFileStoreService.h"
#include "collector/SpanProcessorService.h"
#include "collector/UdpServer.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "sorn/http/ServerCounters.h"

namespace {

constexpr const char* kConfigPath = "/etc/morvex-pylo/config.json";
constexpr uint16_t kAgentPort = 6831;

// The API thread builds the API service on its own stack and runs its loop
// until the process ends.
void StartApiThread(std::shared_ptr<StatsService> stats,
                    std::shared_ptr<SpanProcessorService> spanProcessor, int32_t port,
                    Service& mainLoop,
                    std::shared_ptr<Sorn::Transport::PicoHttp::ServerCounters> counters) {
  StartLoopThread("pylo-api", [stats = std::move(stats), spanProcessor = std::move(spanProcessor),
                               port, &mainLoop, counters = std::move(counters)] {
    SornService api(stats, spanProcessor, port, mainLoop, counters);
    api.Run();
  });
}

}  // namespace

int main() {
  // Process-wide logger and main service, terminate handler.
  InitProcessObjects();
  InstallFrameworkChannels();
  // The main loop lives until the process ends (it never returns from main
  // but through ExitProcess).
  static Service mainLoop;
  InitConsoleLog(kInfo);
  InstallTerminateHandler();

  // Configuration; only main reads it, components get values.
  auto config = std::make_unique<JsonConfig>(kConfigPath);

  // Log level and sink (the file-log branch is in SetUpLogging, collector/Startup.cpp).
  SetUpLogging(*config);

  // Shutdown signals on the main service.
  auto signals = RegisterShutdownSignals(mainLoop);

  // Receive buffers.
  const uint16_t bufferPoolSize = config->Get<uint16_t>("/bufferPool/size");
  auto bufferPool = std::make_shared<BufferPool>(bufferPoolSize);

  // Buffer-pool statistics now and every interval.
  LogStats(mainLoop, ReadLogStatsInterval(*config), bufferPool);

  // Span-capture settings.
  const int32_t captureMaxFileNum = config->Get<int32_t>("/spanCapture/maxFileNum");
  const std::string captureDirectory = config->Get<std::string>("/spanCapture/directory");
  const uint64_t captureMaxFileSize = config->Get<uint64_t>("/spanCapture/maxFileSize");

  // Span processor; without the API no thread runs it and it drops every datagram.
  auto spanProcessor = std::make_shared<SpanProcessorService>();

  // Capture store (checks the directory, stores what an earlier
  // run left) and its detached thread.
  auto captureStore = std::make_shared<SpanFileStoreService>(
      captureDirectory, static_cast<uint32_t>(captureMaxFileNum));
  StartLoopThread("pylo-store", [captureStore] { captureStore->Run(); });

  // The admin listener's settings, checked before anything listens.
  const AdminSettings admin = ReadAdminSettings(*config);
  Admin::Sources adminSources;
  adminSources.perOperation = admin.perOperationMetrics;
  adminSources.pool = bufferPool;
  adminSources.decoder = spanProcessor;
  adminSources.captureStore = captureStore;

  // Statistics and the API.
  if (config->Get("/sornServices/enabled", true)) {
    const int32_t reverseProxyPort = ReadReverseProxyPort(*config);
    // The statistics store, counting every decoded batch.
    auto stats = std::make_shared<StatsService>(mainLoop);
    spanProcessor->AddRunHandler(stats.get(),
                                 [stats](const std::vector<SpanProcessorService::BatchPtr>& run) {
                                   stats->PostBatches(run);
                                 });
    // Span-processor thread, detached.
    StartLoopThread("pylo-decode", [spanProcessor] { spanProcessor->Run(); });
    // Statistics thread, detached.
    StartLoopThread("pylo-stats", [stats] { stats->Run(); });
    // API thread.
    auto apiCounters = std::make_shared<Sorn::Transport::PicoHttp::ServerCounters>();
    adminSources.stats = stats;
    adminSources.api = apiCounters;
    adminSources.apiEnabled = true;
    StartApiThread(stats, spanProcessor, reverseProxyPort, mainLoop, std::move(apiCounters));
  }

  // Capture writer; it opens its first capture file at once.
  SpanFileSinkService captureWriter(
      captureMaxFileSize, [captureStore] { return captureStore->NewFile(); },
      [captureStore](const std::string& path) { captureStore->HandOver(path); });
  // UDP server on port 6831. Every datagram is captured first, then decoded.
  UdpServer udpServer(
      kAgentPort, [bufferPool] { return bufferPool->GetBuffer(); },
      [&captureWriter, spanProcessor](std::vector<ReceivedDatagram>& datagrams) {
        captureWriter.WriteAll(Scap::Format::kJaegerAgent, datagrams);
        spanProcessor->ProcessAll(Scap::Format::kJaegerAgent, datagrams);
      });
  // Each receiver always holds one buffer; a datagram is delivered only when
  // one more is free. A smaller pool would receive nothing.
  if (bufferPoolSize < udpServer.GetReceiverCount() + 1) {
    PYLO_LOG(GetDefaultLogger(), kError)
        << "Config key /bufferPool/size is too small: " << bufferPoolSize << " buffers for "
        << udpServer.GetReceiverCount() << " receivers, at least "
        << udpServer.GetReceiverCount() + 1 << " are needed.";
    std::terminate();
  }
  // Admin listener and its thread (none with port 0); a port it cannot
  // bind costs only /health and /metrics.
  std::unique_ptr<Admin::AdminServer> adminServer;
  if (admin.port != 0) {
    adminSources.sockets = udpServer.GetSocketCounters();
    adminSources.captureWriter = &captureWriter;
    adminServer =
        std::make_unique<Admin::AdminServer>(admin.address, admin.port, std::move(adminSources));
    if (adminServer->Listen()) {
      adminServer->Start();
    }
  }
  // Capture-writer thread; when its loop stops it flushes and closes
  // the current file, which the next start compresses.
  const LoopEnd captureWriterEnd =
      StartLoopThread("pylo-capture", [&captureWriter] { captureWriter.RunWriter(); });
  // UDP thread.
  const LoopEnd udpEnd = StartLoopThread("pylo-udp", [&udpServer] { udpServer.Run(); });

  // The configuration is not needed any more.
  config.reset();

  LogFipsMode();

  // Until the first SIGINT or SIGTERM.
  mainLoop.Run();

  // Stop the UDP server's loop.
  udpServer.Stop();
  // Wait for the UDP thread's end; after it no datagram reaches the capture writer.
  udpEnd.Wait();
  // The capture writer writes every record still queued, then flushes
  // and closes its file: a clean stop loses no received datagram.
  captureWriter.StopAfterQueued();
  captureWriterEnd.Wait();
  // Compressions in progress are cut short and their partial
  // ".gz" files removed (the originals stay for the next start), so that the
  // process, which ends without destructors, leaves no broken capture file.
  captureStore->StopCompressions();
  ExitProcess(0);
}
