// Bodies a second and CPU per body of the Jaeger Thrift/HTTP door (14268)
// against the OTLP/HTTP door on the same spans, in one process and one run,
// so that the ratio holds whatever else the machine does.
//
// Both doors listen on the loopback on the body doors' server, as the
// daemon runs them, and share one road in (a pool of 4,096 buffers, the
// capture taking the records and dropping them, the span processor's thread
// decoding each body into batches handed to a consumer that counts their
// spans). The floor is the OTLP/HTTP door: the same server, bounds and
// road, the body read by the OTLP decoder instead of the Thrift reader.
// One client on the main thread, one keep-alive connection per door, posts
// a body and waits for its answer, over and over; a door's cost is the
// process's CPU time less the client thread's.
//
// Bodies: --bodies (16) Jaeger batches of --spans (100, the batch a Jaeger
// client's HTTP sender flushes at) spans, each of one process, made of the
// intake benchmarks' spans (bench/JaegerBatches.h), posted as Thrift binary
// Batches to /api/traces, and the same spans as one OTLP protobuf request
// each (bench/OtlpBodies.h) to /v1/traces. Every repetition (--repetitions,
// 5, at least 3) runs both doors for about --seconds (1) of the doors' CPU
// each, the order swapping each repetition; per door min/median/max of
// bodies a second (wall clock) and of microseconds of CPU per body, and of
// the ratio Jaeger / OTLP of each within each repetition. --load N runs N
// processes that spin for the whole run (other work on the machine); the
// load average is printed before and after. Timings never fail anything; a
// wrong answer or a lost span does.
//
// Release build: cmake -DPYLO_BENCH=ON -DPYLO_TESTS=OFF; run
// bench/jaeger_http_door_bench.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/JaegerBatches.h"
#include "bench/OtlpBodies.h"
#include "bench/OtlpClient.h"
#include "bench/ThreadCpu.h"
#include "collector/decode/BatchReader.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/runtime/LoopThread.h"
#include "door/BodyServer.h"
#include "jaeger_http/JaegerHttpProtocol.h"
#include "otlp/OtlpServer.h"
#include "tests/support/AgentDatagram.h"

namespace {

namespace jt = jaegertracing::thrift;

double ProcessCpuSeconds() { return IntakeBench::ThreadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void Print(const char* name, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%-30s min %9.2f median %9.2f max %9.2f %s\n", name, values.front(),
              values[values.size() / 2], values.back(), unit);
}

// `count` batches of `spans` spans each, a batch's spans under the process
// of the first datagram it took them from, as one client's tracer sends.
std::vector<jt::Batch> MakeBatches(std::size_t count, std::size_t spans) {
  std::vector<jt::Batch> batches;
  jt::Batch gathering;
  for (const std::string& datagram :
       IntakeBench::MakeDatagrams(static_cast<int>(count * spans / 4 + 16))) {
    jt::Batch batch;
    if (!ReadEmitBatch(datagram.data(), static_cast<std::uint16_t>(datagram.size()), batch)) {
      std::fprintf(stderr, "a datagram did not decode\n");
      std::exit(1);
    }
    if (gathering.spans.empty()) gathering.process = batch.process;
    for (auto& span : batch.spans) {
      gathering.spans.push_back(std::move(span));
      if (gathering.spans.size() == spans) {
        batches.push_back(std::move(gathering));
        gathering = {};
        if (batches.size() == count) return batches;
        gathering.process = batch.process;
      }
    }
  }
  std::fprintf(stderr, "too few datagrams for the batches\n");
  std::exit(1);
}

// Processes that spin until killed, for work on the machine besides the run.
std::vector<pid_t> StartLoad(int count) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      volatile std::uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    if (child > 0) children.push_back(child);
  }
  return children;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t bodyCount = 16;
  std::size_t spans = 100;
  int repetitions = 5;
  int load = 0;
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--bodies") == 0) bodyCount = std::max(1, value);
    if (std::strcmp(argv[i], "--spans") == 0) spans = std::max(1, value);
    if (std::strcmp(argv[i], "--repetitions") == 0) repetitions = std::max(3, value);
    if (std::strcmp(argv[i], "--load") == 0) load = std::max(0, value);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }

  std::vector<std::string> bodies[2];  // Jaeger Thrift, OTLP protobuf
  for (const auto& batch : MakeBatches(bodyCount, spans)) {
    bodies[0].push_back(AgentDatagram::BatchBody(batch));
    bodies[1].push_back(OtlpBench::ToOtlp({batch}).SerializeAsString());
  }
  std::size_t bytes[2] = {0, 0};
  for (int door = 0; door < 2; ++door) {
    for (const auto& body : bodies[door]) bytes[door] += body.size();
  }
  std::printf(
      "%zu bodies of %zu spans: Thrift %zu bytes, OTLP protobuf %zu bytes on average; "
      "%u processors, %d spinning besides\n",
      bodyCount, spans, bytes[0] / bodyCount, bytes[1] / bodyCount,
      std::thread::hardware_concurrency(), load);
  const std::vector<pid_t> loaders = StartLoad(load);
  const std::string loadBefore = LoadAverage();

  auto pool = std::make_shared<BufferPool>(4096);
  auto decoder = std::make_shared<SpanProcessorService>();
  std::atomic<std::uint64_t> delivered{0};
  decoder->AddRunHandler(&delivered,
                         [&delivered](const std::vector<SpanProcessorService::BatchPtr>& run) {
                           for (const auto& batch : run) {
                             delivered.fetch_add(batch->spans.size(), std::memory_order_relaxed);
                           }
                         });
  const LoopEnd decoderEnd = StartLoopThread("bench-decode", [decoder] { decoder->Run(); });
  while (decoder->IsStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto intake = std::make_shared<BodyIntake>(
      pool,
      [](Scap::Format, const std::vector<ReceivedDatagram>&, const BodyIntake::Written& written) {
        written();
      },
      decoder);
  BodyServer jaeger(
      JaegerHttp::ServerNames(), ListenSettings{"127.0.0.1", 0}, intake,
      std::make_shared<JaegerHttp::JaegerHttpProtocol>(std::make_shared<JaegerHttp::Counters>()));
  Otlp::OtlpServer otlp("127.0.0.1", 0, intake);
  if (!jaeger.Listen() || !otlp.Listen()) return 1;
  jaeger.Start();
  otlp.Start();

  OtlpBench::Client clients[2] = {
      OtlpBench::Client(jaeger.GetPort(), std::string(JaegerHttp::kTracesPath), 202),
      OtlpBench::Client(otlp.GetPort())};
  const char* types[2] = {"application/x-thrift", "application/x-protobuf"};
  const char* names[2] = {"Jaeger Thrift/HTTP", "OTLP/HTTP (floor)"};
  std::vector<double> rate[2], cpu[2], rateRatio, cpuRatio;
  std::uint64_t posted = 0;
  // Warm both: connections, the decoder's first batches.
  for (int door = 0; door < 2; ++door) {
    for (const auto& body : bodies[door]) clients[door].Post(types[door], body);
    posted += bodies[door].size() * spans;
  }
  for (int r = 0; r < repetitions; ++r) {
    double repRate[2] = {0, 0};
    double repCpu[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const int door = (turn + r) % 2;
      std::size_t count = 0;
      double used = 0;
      const double processStart = ProcessCpuSeconds();
      const double clientStart = IntakeBench::ThreadCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      while (used < seconds) {
        for (const auto& body : bodies[door]) clients[door].Post(types[door], body);
        count += bodies[door].size();
        used =
            (ProcessCpuSeconds() - processStart) - (IntakeBench::ThreadCpuSeconds() - clientStart);
      }
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      posted += count * spans;
      repRate[door] = static_cast<double>(count) / wall;
      repCpu[door] = used * 1e6 / static_cast<double>(count);
      rate[door].push_back(repRate[door]);
      cpu[door].push_back(repCpu[door]);
    }
    rateRatio.push_back(repRate[0] / repRate[1]);
    cpuRatio.push_back(repCpu[0] / repCpu[1]);
  }
  jaeger.Stop();
  otlp.Stop();
  decoder->Stop();
  decoderEnd.Wait();
  const std::string loadAfter = LoadAverage();
  for (const pid_t child : loaders) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  if (delivered.load() != posted) {
    std::fprintf(stderr, "%llu spans posted, %llu handed on\n",
                 static_cast<unsigned long long>(posted),
                 static_cast<unsigned long long>(delivered.load()));
    return 1;
  }
  for (int door = 0; door < 2; ++door) {
    Print((std::string(names[door]) + ", bodies/s").c_str(), rate[door], "");
    Print((std::string(names[door]) + ", CPU").c_str(), cpu[door], "us per body");
  }
  Print("Jaeger / OTLP, bodies/s", rateRatio, "x");
  Print("Jaeger / OTLP, CPU per body", cpuRatio, "x");
  std::printf("load average before %s, after %s\n", loadBefore.c_str(), loadAfter.c_str());
  return 0;
}
