// The Pylo Service: the command line, start-up in a fixed order, the main
// loop until SIGINT or SIGTERM, then an orderly stop of the doors and the
// capture writer. The process ends through _exit only.

#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>

#include "admin/AdminServer.h"
#include "api/ApiDoor.h"
#include "api/adapters/LoggerEx.h"
#include "app/detail/CommandLine.h"
#include "app/detail/DescriptorBudget.h"
#include "app/detail/Readiness.h"
#include "app/detail/Startup.h"
#include "collector/capture/SpanFileStoreService.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/LogStats.h"
#include "collector/intake/SpanFileSinkService.h"
#include "collector/intake/UdpDoor.h"
#include "collector/runtime/JsonConfig.h"
#include "forward/Forwarder.h"
#include "otlp/OtlpDoor.h"
#include "otlp_grpc/GrpcDoor.h"
#include "sampling/SamplingDoor.h"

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
  AnswerTextOnlyLines(line);

  // Process-wide logger and main service, terminate handler. The main loop
  // lives until the process ends (main never returns but through ExitProcess).
  InitProcessObjects();
  InstallFrameworkChannels();
  static Service mainLoop;
  InitConsoleLog(kInfo);
  InstallTerminateHandler();
  if (line.action == CommandLine::Action::kCheckConfig) {
    ExitProcess(CheckConfiguration(line.configPath));
  }

  // Configuration; only main reads it (with the readers `--check-config`
  // uses too), components get values. Logging first, then the signals.
  // The checks across keys are those of `--check-config`, in its order.
  auto config = std::make_unique<JsonConfig>(line.configPath);
  const LogSettings log = ReadLogSettings(*config);
  CheckLogSettings(*config, log);
  SetUpLogging(log);
  auto signals = RegisterShutdownSignals(mainLoop);
  const Settings settings = ReadSettings(*config);
  CheckSettings(*config, settings);
  config.reset();
  // Before any door is made: the API's cap follows the limit it finds.
  ApplyDescriptorBudget(settings);

  // The receive pool and its line every interval; the decoder (without the
  // API no thread runs it and it drops every datagram); the capture store
  // (it checks the directory and stores what an earlier run left) and the
  // capture writer, which opens its first file at once.
  auto pool = std::make_shared<BufferPool>(settings.intake.bufferPoolSize);
  LogStats(mainLoop, settings.intake.logStatsInterval, pool);
  auto decoder = std::make_shared<SpanProcessorService>();
  // With a forwarder the store keeps what it has not sent yet, within its bound.
  auto backlog = Forward::MakeBacklog(settings.forward, settings.capture.directory);
  auto store = std::make_shared<SpanFileStoreService>(
      settings.capture.directory, static_cast<uint32_t>(settings.capture.maxFileNum), 0,
      std::chrono::minutes(1), Forward::HoldOf(backlog));
  // The capture writer waits for the store's loop at every finished file
  // (HandOver), so the loop is on every datagram's road as much as the writer.
  StartLoopThread("pylo-store", [store, nice = settings.intake.nice] {
    RaiseIntakeThread(nice);
    store->Run();
  });
  SpanFileSinkService writer(
      settings.capture.maxFileSize, [store] { return store->NewFile(); },
      [store](const std::string& path) { store->HandOver(path); });

  // The doors, in the order they open, start and stop. Every datagram and
  // body is captured first, then decoded as its door's format says. Ready
  // for the service manager once the UDP sockets and the API listen.
  static Readiness readiness(settings.api.enabled ? 2 : 1);
  DoorList doors;
  const auto& udp = doors.Add<UdpDoor>(settings.intake, pool,
                                       [&writer, decoder](Scap::Format format, auto& datagrams) {
                                         writer.WriteAll(format, datagrams);
                                         decoder->ProcessAll(format, datagrams);
                                       });
  const auto& api = doors.Add<ApiDoor>(settings.api, settings.intake.nice, decoder, mainLoop,
                                       [] { readiness.Arrived(); });
  const auto& otlp = doors.Add<Otlp::OtlpDoor>(
      settings.otlp, pool,
      [&writer](Scap::Format format, const auto& pieces) { writer.WriteContinued(format, pieces); },
      api.Enabled() ? decoder : nullptr);
  const auto& otlpGrpc = doors.Add<OtlpGrpc::GrpcDoor>(settings.otlpGrpc, otlp.Intake());
  const auto& sampling = doors.Add<Sampling::SamplingDoor>(settings.sampling);
  const auto& forward = doors.Add<Forward::Forwarder>(settings.forward, backlog, store);
  doors.Open();

  // The admin listener (none with port 0) reads every door's state and
  // counters; a port it cannot bind costs only /health and /metrics.
  std::unique_ptr<Admin::AdminServer> admin;
  if (settings.admin.listen.port != 0) {
    admin = std::make_unique<Admin::AdminServer>(
        settings.admin.listen.address, settings.admin.listen.port,
        AdminSources(settings.admin, doors, udp, api, otlp, otlpGrpc, sampling, forward, pool,
                     decoder, store, writer));
    if (admin->Listen()) admin->Start();
  }

  // The capture writer's thread; when its loop stops it flushes and closes
  // the current file, which the next start compresses.
  const LoopEnd writerEnd = StartLoopThread("pylo-capture", [&writer, nice = settings.intake.nice] {
    RaiseIntakeThread(nice);
    writer.RunWriter();
  });
  doors.Start();
  // Every door listens: ready. The FIPS line comes after, as before the
  // main loop runs; asking OpenSSL initialises it, which no door waits for.
  readiness.Arrived();
  LogFipsMode();

  // Until the first SIGINT or SIGTERM.
  mainLoop.Run();
  Readiness::Stopping();

  // The doors in order: the UDP thread ends, the local socket's file goes
  // (callers still connected are cut off with the process), OTLP's thread
  // ends; after them nothing reaches the capture writer.
  doors.Stop();
  // The writer writes every record still queued, then flushes and closes
  // its file: a clean stop loses no received datagram.
  writer.StopAfterQueued();
  writerEnd.Wait();
  // Compressions in progress are cut short and their partial ".gz" files
  // removed (the originals stay for the next start), so that the process,
  // which ends without destructors, leaves no broken capture file.
  store->StopCompressions();
  ExitProcess(0);
}
