// The Pylo Service: the command line, start-up in a fixed order, the main
// loop until SIGINT or SIGTERM, then an orderly stop of the doors and the
// capture writer. The process ends through _exit only.

#include <malloc.h>

#include <memory>
#include <string>

#include "api/adapters/LoggerEx.h"
#include "app/detail/CommandLine.h"
#include "app/detail/DescriptorBudget.h"
#include "app/detail/Readiness.h"
#include "app/detail/Startup.h"
#include "collector/road/Component.h"
#include "collector/road/Road.h"
#include "collector/runtime/JsonConfig.h"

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

  // The road every datagram and body takes: the receive pool, the decoder
  // (without the API no thread runs it and it drops every datagram), the
  // capture store and writer, the statistics store. Its decode and
  // statistics threads turn before any door takes input.
  static Road road(settings.road, RoadCounting(settings), mainLoop, RoadHolder(settings));
  road.StartCounting();

  // The components (Components.h), in the order they open, start and stop;
  // the admin port, which reads every other one, last. Every datagram and
  // body is captured first, then decoded as its door's format says. Ready
  // for the service manager once the UDP sockets and the API listen. A
  // port the admin listener cannot bind costs only /health and /metrics.
  static Readiness readiness(ReadinessArrivals(settings));
  static DoorList doors;
  static Assembly assembly{road, [] { readiness.Arrived(); }, doors, OwnPorts(settings)};
  MakeComponents(settings, assembly, doors);
  doors.Open();

  // The capture writer's thread.
  road.StartCapture();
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
  // The writer writes every record still queued and closes its file;
  // compressions in progress are cut short.
  road.Stop();
  ExitProcess(0);
}
