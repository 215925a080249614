// What an OTLP body's answer costs now that it waits for the capture file,
// under each sync policy ("/spanCapture/sync"): bodies a second and answer
// latency of the OTLP/HTTP door, in one run, interleaved and repeated.
//
// Door: OtlpServer on the loopback over the road's body intake, a real
// capture writer (SpanFileSinkService, files of 64 MiB in --dir, deleted
// as they are finished) and the span processor decoding each body, as the
// daemon runs them (the writer's and the decoder's threads at the intake's
// nice, -10). Clients: --clients keep-alive connections (a list:
// "1,8"), each posting a body of 512 spans (bench/OtlpBodies.h) and waiting
// for its answer, over and over, for --seconds of wall time.
// Variants:
//   floor         the answer waits for the decoding only, the write going
//                 on beside it (the door before answers waited for the
//                 file): what waiting for the write adds is measured
//                 against it;
//   none          answered once the write returned (the default policy);
//   interval      the same, the file synced every second on a thread of
//                 its own;
//   write         answered once the write returned and the file was synced
//                 (fdatasync).
// Every repetition (--repetitions, at least 3) runs every variant at every
// client count, the order rotating by one per repetition; per measure
// min / median / max over the repetitions, and of each variant's ratio to
// the floor within a repetition. --busy N threads spin on the processor all
// along (other work on the machine). Timings never fail anything; a lost
// span or a wrong answer does.
//
// On a tmpfs a sync costs nothing: give --dir a folder on the disk the
// capture goes to (default /var/tmp; `df --output=fstype DIR` tells).
//
// Release build: cmake -DPYLO_BENCH=ON -DPYLO_TESTS=OFF; run
// bench/capture_sync_bench.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/OtlpBodies.h"
#include "bench/OtlpClient.h"
#include "bench/SdkRequests.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/intake/IntakeSettings.h"
#include "collector/intake/SpanFileSinkService.h"
#include "collector/intake/UdpDoor.h"
#include "collector/runtime/LoopThread.h"
#include "otlp/OtlpServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kSpansPerBody = 512;

enum class Variant { kFloor, kNone, kInterval, kWrite };
constexpr Variant kVariants[] = {Variant::kFloor, Variant::kNone, Variant::kInterval,
                                 Variant::kWrite};
const char* Name(Variant variant) {
  switch (variant) {
    case Variant::kFloor:
      return "floor: answer not waiting for the write";
    case Variant::kNone:
      return "sync none (written, not synced)";
    case Variant::kInterval:
      return "sync interval of 1000 ms";
    case Variant::kWrite:
      return "sync write (fdatasync each write)";
  }
  return "";
}

struct Figure {
  double bodiesPerSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  std::uint64_t syncs = 0;
  double syncMsEach = 0;  // the time a sync took, on the thread that made it
  std::uint64_t spans = 0;
};

// One variant at one client count for `seconds` of wall time, on a door,
// writer and body intake of its own over the shared decoder.
Figure Run(Variant variant, int clients, double seconds, const fs::path& dir,
           const std::shared_ptr<BufferPool>& pool,
           const std::shared_ptr<SpanProcessorService>& decoder,
           const std::vector<std::string>& bodies) {
  static int files = 0;
  std::vector<std::string> finished;
  CaptureSyncPolicy policy;
  policy.when = variant == Variant::kInterval ? CaptureSync::kInterval
                : variant == Variant::kWrite  ? CaptureSync::kWrite
                                              : CaptureSync::kNone;
  auto writer = std::make_unique<SpanFileSinkService>(
      64 << 20, [&dir] { return (dir / ("c-" + std::to_string(++files) + ".scap")).string(); },
      [&finished](const std::string& path, std::uint64_t) { finished.push_back(path); },
      std::chrono::seconds(5), policy);
  const LoopEnd writerEnd = StartLoopThread("bench-capture", [w = writer.get()] {
    RaiseIntakeThread(kDefaultIntakeNice);
    w->RunWriter();
  });
  const LoopEnd syncerEnd = StartLoopThread("bench-sync", [w = writer.get()] { w->RunSyncer(); });
  SpanFileSinkService& sink = *writer;
  const bool floor = variant == Variant::kFloor;
  auto intake = std::make_shared<BodyIntake>(
      pool,
      [&sink, floor](Scap::Format format, const std::vector<ReceivedDatagram>& pieces,
                     BodyIntake::Written written) {
        if (floor) {
          sink.WriteContinued(format, pieces);
          written();
        } else {
          sink.WriteContinued(format, pieces, std::move(written));
        }
      },
      decoder);
  Otlp::OtlpServer server("127.0.0.1", 0, intake);
  if (!server.Listen()) std::exit(1);
  server.Start();

  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      OtlpBench::Client client(server.GetPort());
      auto& mine = latencies[static_cast<std::size_t>(c)];
      for (std::size_t n = static_cast<std::size_t>(c); !stop; ++n) {
        const auto sent = Clock::now();
        client.Post("application/x-protobuf", bodies[n % bodies.size()]);
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  server.Stop();

  Figure figure;
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  figure.bodiesPerSecond = static_cast<double>(all.size()) / wall;
  figure.p50Ms = all.empty() ? 0 : all[all.size() / 2];
  figure.p99Ms = all.empty() ? 0 : all[all.size() * 99 / 100];
  figure.spans = all.size() * kSpansPerBody;
  writer->StopAfterQueued();
  writerEnd.Wait();
  writer->StopSyncer();
  syncerEnd.Wait();
  const auto& counters = writer->GetCounters();
  figure.syncs = counters.syncs.load();
  figure.syncMsEach =
      figure.syncs == 0 ? 0
                        : counters.syncNanoseconds.load() / 1e6 / static_cast<double>(figure.syncs);
  std::error_code ignored;
  for (const auto& path : finished) fs::remove(path, ignored);
  fs::remove(dir / ("c-" + std::to_string(files) + ".scap"), ignored);
  return figure;
}

void Print(const char* label, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("  %-44s %10.3f / %10.3f / %10.3f %s\n", label, values.front(),
              values[values.size() / 2], values.back(), unit);
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  for (const char* p = text; *p != '\0';) {
    out.push_back(std::max(1, std::atoi(p)));
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  InitProcessObjects();
  int repetitions = 5;
  double seconds = 2.0;
  int busy = 2;
  std::vector<int> clientCounts = {1, 8};
  fs::path root = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--repetitions") {
      repetitions = std::max(3, std::atoi(argv[i + 1]));
    } else if (arg == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (arg == "--busy") {
      busy = std::max(0, std::atoi(argv[i + 1]));
    } else if (arg == "--clients") {
      clientCounts = ParseList(argv[i + 1]);
    } else if (arg == "--dir") {
      root = argv[i + 1];
    } else {
      std::fprintf(stderr, "unknown option %s (see the header of bench/CaptureSync_bench.cpp)\n",
                   arg.c_str());
      return 2;
    }
  }
  std::string templ = (root / "pylo-sync-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    std::perror(templ.c_str());
    return 1;
  }
  const fs::path dir = templ;

  // Bodies of 512 spans, as an SDK's default batch.
  std::vector<std::string> bodies;
  for (const auto& request : OtlpBench::SdkRequests(16, kSpansPerBody)) {
    bodies.push_back(request.SerializeAsString());
  }
  std::size_t bytes = 0;
  for (const auto& body : bodies) bytes += body.size();
  std::printf(
      "%zu bodies of %zu spans, %zu bytes on average; files in %s; %d busy threads; "
      "%d repetitions of %.1f s\n",
      bodies.size(), kSpansPerBody, bytes / bodies.size(), dir.c_str(), busy, repetitions, seconds);

  std::atomic<bool> done{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busy; ++i) {
    spinners.emplace_back([&done] {
      std::uint64_t x = 1;
      while (!done.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
      if (x == 0) std::puts("");
    });
  }

  auto pool = std::make_shared<BufferPool>(4096);
  auto decoder = std::make_shared<SpanProcessorService>();
  std::atomic<std::uint64_t> delivered{0};
  decoder->AddRunHandler(&delivered,
                         [&delivered](const std::vector<SpanProcessorService::BatchPtr>& run) {
                           for (const auto& batch : run)
                             delivered.fetch_add(batch->spans.size(), std::memory_order_relaxed);
                         });
  const LoopEnd decoderEnd = StartLoopThread("bench-decode", [decoder] {
    RaiseIntakeThread(kDefaultIntakeNice);
    decoder->Run();
  });
  while (decoder->IsStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  struct Cell {
    int clients;
    Variant variant;
    std::vector<Figure> figures;
  };
  std::vector<Cell> cells;
  for (const int clients : clientCounts) {
    for (const Variant variant : kVariants) cells.push_back({clients, variant, {}});
  }
  std::uint64_t posted = 0;
  for (int r = 0; r < repetitions; ++r) {
    for (std::size_t k = 0; k < cells.size(); ++k) {
      Cell& cell = cells[(k + static_cast<std::size_t>(r)) % cells.size()];
      cell.figures.push_back(Run(cell.variant, cell.clients, seconds, dir, pool, decoder, bodies));
      posted += cell.figures.back().spans;
    }
    std::printf("repetition %d done\n", r + 1);
    std::fflush(stdout);
  }
  done = true;
  for (auto& spinner : spinners) spinner.join();
  decoder->Stop();
  decoderEnd.Wait();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (delivered.load() != posted) {
    std::fprintf(stderr, "%llu spans answered, %llu decoded\n",
                 static_cast<unsigned long long>(posted),
                 static_cast<unsigned long long>(delivered.load()));
    return 1;
  }

  std::printf("\nmin / median / max over %d repetitions\n", repetitions);
  for (const int clients : clientCounts) {
    std::printf("\n%d client(s)\n", clients);
    const Cell* floor = nullptr;
    for (const Cell& cell : cells) {
      if (cell.clients == clients && cell.variant == Variant::kFloor) floor = &cell;
    }
    for (const Cell& cell : cells) {
      if (cell.clients != clients) continue;
      std::vector<double> rate, p50, p99, syncs, syncMs, rateRatio, p50Added;
      for (std::size_t r = 0; r < cell.figures.size(); ++r) {
        const Figure& f = cell.figures[r];
        rate.push_back(f.bodiesPerSecond);
        p50.push_back(f.p50Ms);
        p99.push_back(f.p99Ms);
        syncs.push_back(static_cast<double>(f.syncs) / seconds);
        syncMs.push_back(f.syncMsEach);
        rateRatio.push_back(f.bodiesPerSecond / floor->figures[r].bodiesPerSecond);
        p50Added.push_back(f.p50Ms - floor->figures[r].p50Ms);
      }
      std::printf(" %s\n", Name(cell.variant));
      Print("bodies a second", rate, "");
      Print("answer latency, median", p50, "ms");
      Print("answer latency, 99th percentile", p99, "ms");
      if (cell.variant != Variant::kFloor) {
        Print("bodies a second / floor's", rateRatio, "x");
        Print("median latency added to the floor's", p50Added, "ms");
      }
      if (cell.variant == Variant::kInterval || cell.variant == Variant::kWrite) {
        Print("syncs a second (the directory's too)", syncs, "");
        Print("time a sync took", syncMs, "ms");
      }
    }
  }
  return 0;
}
