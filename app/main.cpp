// The Pylo Service: the command line, start-up in a fixed order, the main
// loop until SIGINT or SIGTERM, then an orderly stop of the intake and the
// capture writer. The process ends through _exit only.

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "admin/AdminServer.h"
#include "api/SornService.h"
#include "api/adapters/LoggerEx.h"
#include "app/detail/CommandLine.h"
#include "app/detail/Readiness.h"
#include "app/detail/Startup.h"
#include "auth/ProviderMetrics.h"
#include "collector/capture/SpanFileStoreService.h"
#include "collector/capture/StoreMetrics.h"
#include "collector/decode/DecodeMetrics.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/BufferPool.h"
#include "collector/intake/IntakeMetrics.h"
#include "collector/intake/LogStats.h"
#include "collector/intake/SpanFileSinkService.h"
#include "collector/intake/UdpServer.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsMetrics.h"
#include "collector/stats/StatsService.h"
#include "farwind/ExportCounters.h"
#include "otlp/OtlpMetrics.h"
#include "otlp/OtlpServer.h"
#include "sorn/core/common/DoorState.h"
#include "sorn/http/ServerCounters.h"
#include "sorn/http/ServerMetrics.h"
#include "sorn/http/UnixServer.h"

namespace {

// The API thread builds the API service on its own stack and runs its loop
// until the process ends.
void StartApiThread(std::shared_ptr<StatsService> stats,
                    std::shared_ptr<SpanProcessorService> spanProcessor, int32_t port,
                    Service& mainLoop, Readiness& readiness, LocalApiSettings local,
                    std::shared_ptr<Sorn::Transport::PicoHttp::ServerCounters> counters,
                    ApiDoors doors) {
  StartLoopThread("pylo-api", [stats = std::move(stats), spanProcessor = std::move(spanProcessor),
                               port, &mainLoop, &readiness, local = std::move(local),
                               counters = std::move(counters), doors = std::move(doors)] {
    SornService api(stats, spanProcessor, port, mainLoop, local, counters, doors);
    // The API listens once it is constructed.
    readiness.Arrived();
    api.Run();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // A freed block of 128 KiB or more goes back to the system at once. With
  // glibc's sliding threshold the first such block freed (a compressor's
  // state, a body's buffer) raised the threshold for every thread, and
  // later blocks of that size stayed in the threads' heaps after use: about
  // 3 MiB of resident memory at high datagram rates that nothing held.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The command line first: a line that cannot be read, or one that asks
  // only for text, starts nothing.
  const CommandLine line = ParseCommandLine(argc, argv);
  switch (line.action) {
    case CommandLine::Action::kUsageError:
      std::fprintf(stderr, "pylo: %s\n%s", line.error.c_str(), UsageText().c_str());
      ExitProcess(2);
    case CommandLine::Action::kHelp:
      std::fputs(UsageText().c_str(), stdout);
      ExitProcess(0);
    case CommandLine::Action::kVersion:
      std::printf("%s\n", VersionText().c_str());
      ExitProcess(0);
    case CommandLine::Action::kCheckConfig:
    case CommandLine::Action::kRun:
      break;
  }

  // Process-wide logger and main service, terminate handler.
  InitProcessObjects();
  InstallFrameworkChannels();
  // The main loop lives until the process ends (it never returns from main
  // but through ExitProcess).
  static Service mainLoop;
  InitConsoleLog(kInfo);
  InstallTerminateHandler();

  if (line.action == CommandLine::Action::kCheckConfig) {
    ExitProcess(CheckConfiguration(line.configPath));
  }

  // Configuration; only main reads it, components get values.
  auto config = std::make_unique<JsonConfig>(line.configPath);

  // Log level and sink (the file-log branch is in InitFileLog, collector/logfiles/FileLog.cpp).
  SetUpLogging(ReadLogSettings(*config));

  // Shutdown signals on the main service.
  auto signals = RegisterShutdownSignals(mainLoop);

  // Every other key, by the readers `--check-config` uses too.
  const Settings settings = ReadSettings(*config);

  // Receive buffers.
  const uint16_t bufferPoolSize = settings.bufferPoolSize;
  auto bufferPool = std::make_shared<BufferPool>(bufferPoolSize);

  // Buffer-pool statistics now and every interval.
  LogStats(mainLoop, settings.logStatsInterval, bufferPool);

  // The binary-protocol port; 0: none.
  const uint16_t binaryPort = settings.binaryPort;
  // Ahead of other work on the host: a receiver or consumer that waits for
  // a processor loses datagrams, which nothing can ask for again.
  const int intakeNice = settings.intakeNice;

  // Span-capture settings.
  const CaptureSettings& capture = settings.capture;

  // Span processor; without the API no thread runs it and it drops every datagram.
  auto spanProcessor = std::make_shared<SpanProcessorService>();

  // Capture store (checks the directory, stores what an earlier
  // run left) and its detached thread.
  auto captureStore = std::make_shared<SpanFileStoreService>(
      capture.directory, static_cast<uint32_t>(capture.maxFileNum));
  StartLoopThread("pylo-store", [captureStore] { captureStore->Run(); });

  // The local API socket's file, removed at a clean stop.
  auto localSocketFile = std::make_shared<Sorn::Transport::PicoHttp::UnixSocketFile>();

  // The admin listener's settings, checked before anything listens.
  const AdminSettings& admin = settings.admin;
  const OtlpSettings& otlp = settings.otlp;
  Admin::Sources adminSources;
  adminSources.perOperation = admin.perOperationMetrics;
  adminSources.maxOperationSeries = admin.maxOperationSeries;
  // Every door's state, set by its owner once it tried to open it; /health
  // lists them (the UDP sockets' come first, once they are bound).
  using DoorStatus = Sorn::DoorState::Status;
  auto localDoor = std::make_shared<Sorn::DoorState>("local socket");
  auto otlpDoor = std::make_shared<Sorn::DoorState>("otlp");
  auto providerDoor = std::make_shared<Sorn::DoorState>("identity provider", false);
  adminSources.captureStore = captureStore;
  // The OTLP listener's answers, made here so that the admin listener,
  // made first, reads them.
  auto otlpCounters = otlp.port != 0 ? std::make_shared<Otlp::Counters>() : nullptr;
  // The API's parts of the scrape; the list is put in order below.
  std::vector<std::shared_ptr<const Metrics::Source>> apiMetrics;

  // Statistics and the API.
  const bool apiEnabled = settings.apiEnabled;
  // Ready for the service manager once the UDP sockets and the API listen;
  // it lives until the process ends, as the API thread that reports to it.
  static Readiness readiness(apiEnabled ? 2 : 1);
  if (apiEnabled) {
    const int32_t reverseProxyPort = settings.reverseProxyPort;
    // The statistics store, counting every decoded batch.
    auto stats = std::make_shared<StatsService>(mainLoop, StatsService::kDefaultMaxPairs,
                                                StatsService::kMaxQueuedWeight,
                                                settings.maxOperationsPerService);
    spanProcessor->AddRunHandler(stats.get(),
                                 [stats](const std::vector<SpanProcessorService::BatchPtr>& run) {
                                   stats->PostBatches(run);
                                 });
    // Span-processor thread, detached.
    StartLoopThread("pylo-decode", [spanProcessor, intakeNice] {
      RaiseIntakeThread(intakeNice);
      spanProcessor->Run();
    });
    // Statistics thread, detached.
    StartLoopThread("pylo-stats", [stats, intakeNice] {
      RaiseIntakeThread(intakeNice);
      stats->Run();
    });
    // API thread.
    LocalApiSettings local;
    local.socketPath = settings.local.socketPath;
    local.group = settings.local.group;
    local.file = localSocketFile;
    auto apiCounters = std::make_shared<Sorn::Transport::PicoHttp::ServerCounters>();
    adminSources.stats = stats;
    adminSources.api = apiCounters;
    adminSources.apiEnabled = true;
    apiMetrics = {MakeStatsMetrics(stats),
                  Sorn::Transport::PicoHttp::MakeServerMetrics(apiCounters)};
    const std::string apiPort = std::to_string(SornService::kApiPort);
    ApiDoors doors{std::make_shared<Sorn::DoorState>("api 0.0.0.0:" + apiPort),
                   std::make_shared<Sorn::DoorState>("api [::]:" + apiPort), localDoor,
                   providerDoor};
    adminSources.doors = {doors.ipv4, doors.ipv6};
    StartApiThread(stats, spanProcessor, reverseProxyPort, mainLoop, readiness, std::move(local),
                   std::move(apiCounters), std::move(doors));
  } else {
    localDoor->Set(DoorStatus::kDisabled);
    providerDoor->Set(DoorStatus::kDisabled);
  }
  adminSources.doors.insert(adminSources.doors.end(), {localDoor, otlpDoor, providerDoor});

  // Capture writer; it opens its first capture file at once.
  SpanFileSinkService captureWriter(
      capture.maxFileSize, [captureStore] { return captureStore->NewFile(); },
      [captureStore](const std::string& path) { captureStore->HandOver(path); });
  // UDP server on port 6831 (compact) and the binary port. Every datagram
  // is captured first, then decoded, both as its socket's format says.
  std::vector<UdpServer::Intake> intakes{{kAgentPort, Scap::Format::kJaegerAgent}};
  if (binaryPort != 0) {
    intakes.push_back({binaryPort, Scap::Format::kJaegerAgentBinary});
  }
  UdpServer udpServer(intakes, bufferPool,
                      [&captureWriter, spanProcessor](Scap::Format format,
                                                      std::vector<ReceivedDatagram>& datagrams) {
                        captureWriter.WriteAll(format, datagrams);
                        spanProcessor->ProcessAll(format, datagrams);
                      });
  // The bound keeps the floor it always had (room for a datagram of the
  // largest size per socket and one more), so that a configuration refused
  // before is refused still.
  if (const std::string small = BufferPoolTooSmall(bufferPoolSize, udpServer.GetReceiverCount());
      !small.empty()) {
    PYLO_LOG(GetDefaultLogger(), kError) << small;
    std::terminate();
  }
  // Admin listener and its thread (none with port 0); a port it cannot
  // bind costs only /health and /metrics.
  std::unique_ptr<Admin::AdminServer> adminServer;
  if (admin.port != 0) {
    adminSources.udpBound = !udpServer.GetSocketCounters().empty();
    const auto udpDoors = udpServer.GetDoors();
    adminSources.doors.insert(adminSources.doors.begin(), udpDoors.begin(), udpDoors.end());
    // The scrape's parts, in the order /metrics writes them.
    auto& metrics = adminSources.metrics;
    metrics = {MakeUdpSocketMetrics(udpServer.GetSocketCounters()),
               MakeBufferPoolMetrics(bufferPool), MakeUdpDrainMetrics(udpServer.GetDrainCounters()),
               MakeDecodeMetrics(spanProcessor)};
    if (otlpCounters) metrics.push_back(Otlp::MakeMetrics(otlpCounters));
    metrics.push_back(MakeCaptureWriterMetrics(captureWriter));
    metrics.push_back(MakeCaptureStoreMetrics(captureStore));
    metrics.push_back(Admin::MakeCaptureProbeMetrics(adminSources.captureProbe));
    metrics.insert(metrics.end(), apiMetrics.begin(), apiMetrics.end());
    metrics.push_back(MakeIdentityProviderMetrics(providerDoor));
    metrics.push_back(MakeExportMetrics());
    adminServer =
        std::make_unique<Admin::AdminServer>(admin.address, admin.port, std::move(adminSources));
    if (adminServer->Listen()) {
      adminServer->Start();
    }
  }
  // OTLP/HTTP listener and its thread (none with port 0): every body is
  // captured, then decoded with the datagrams (when the API runs the
  // decoder). A port it cannot bind costs only this intake.
  std::unique_ptr<Otlp::OtlpServer> otlpServer;
  if (otlp.port != 0) {
    otlpServer = std::make_unique<Otlp::OtlpServer>(
        otlp.address, otlp.port, bufferPool,
        [&captureWriter](Scap::Format format, const std::vector<ReceivedDatagram>& pieces) {
          captureWriter.WriteContinued(format, pieces);
        },
        apiEnabled ? spanProcessor : nullptr, otlpCounters);
    if (otlpServer->Listen()) {
      otlpDoor->Set(DoorStatus::kUp);
      otlpServer->Start();
    } else {
      otlpDoor->Set(DoorStatus::kDown, otlpServer->ListenFailureText());
    }
  } else {
    otlpDoor->Set(DoorStatus::kDisabled);
  }
  // Capture-writer thread; when its loop stops it flushes and closes
  // the current file, which the next start compresses.
  const LoopEnd captureWriterEnd = StartLoopThread("pylo-capture", [&captureWriter, intakeNice] {
    RaiseIntakeThread(intakeNice);
    captureWriter.RunWriter();
  });
  // UDP thread.
  const LoopEnd udpEnd = StartLoopThread("pylo-udp", [&udpServer, intakeNice] {
    RaiseIntakeThread(intakeNice);
    udpServer.Run();
  });

  // The configuration is not needed any more.
  config.reset();

  LogFipsMode();

  // The UDP sockets were bound when the server was made.
  readiness.Arrived();

  // Until the first SIGINT or SIGTERM.
  mainLoop.Run();
  Readiness::Stopping();

  // No new local caller finds the socket; those connected are cut off with
  // the process.
  localSocketFile->Remove();
  // Stop the UDP server's loop.
  udpServer.Stop();
  // Wait for the UDP thread's end; after it no datagram reaches the capture writer.
  udpEnd.Wait();
  // The same for OTLP bodies.
  if (otlpServer) {
    otlpServer->Stop();
  }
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
