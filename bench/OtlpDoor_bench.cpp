// CPU per span of the whole OTLP/HTTP door against the parse floors, on the
// same bodies, in one run.
//
// Door: OtlpServer on the loopback, as the daemon runs it (its listener
// thread reading and routing the bodies, the span processor's thread
// decoding them into batches handed to a consumer that lets them go; the
// capture takes the records and drops them, its writer's work is the
// capture's). One client on one keep-alive connection posts a body and waits
// for its answer, over and over. The door's cost is the process's CPU time
// less the client's own thread's.
// Floors: the protobuf library's parse of the same bodies into a message on
// an arena (reset per body), and RapidJSON's DOM parse of the JSON bodies,
// on this thread.
//
// Bodies: 512 spans each (an SDK's default batch), of the intake benchmarks'
// Jaeger batches made into OTLP as an SDK batches them (bench/SdkRequests.h);
// --bodies of them (8). Every repetition (--repetitions, at least 3) runs
// the four in turn for about --seconds of CPU each, the order rotating by
// one per repetition; per measure min/median/max of nanoseconds per span,
// and of the ratio of the door to its floor within each repetition.
// Timings never fail anything; a wrong answer or a lost span does.
//
// Release build: cmake -DPYLO_BENCH=ON -DPYLO_TESTS=OFF; run bench/otlp_door_bench.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/arena.h>
#include <rapidjson/document.h>

#include "bench/OtlpBodies.h"
#include "bench/OtlpClient.h"
#include "bench/SdkRequests.h"
#include "bench/ThreadCpu.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/runtime/LoopThread.h"
#include "otlp/OtlpServer.h"

namespace {

constexpr std::size_t kSpansPerBody = 512;

double ProcessCpuSeconds() { return IntakeBench::ThreadCpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

struct Measure {
  const char* name;
  std::vector<double> nsPerSpan;
};

void Print(const char* name, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%-34s min %8.2f median %8.2f max %8.2f %s\n", name, values.front(),
              values[values.size() / 2], values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  int bodies = 8;
  int repetitions = 5;
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--bodies") == 0) bodies = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--repetitions") == 0)
      repetitions = std::max(3, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }

  std::vector<std::string> protobuf;
  std::vector<std::string> json;
  for (const auto& request :
       OtlpBench::SdkRequests(static_cast<std::size_t>(bodies), kSpansPerBody)) {
    protobuf.push_back(request.SerializeAsString());
    json.push_back(OtlpBench::ToJson(request));
  }
  std::size_t protobufBytes = 0;
  std::size_t jsonBytes = 0;
  for (const auto& body : protobuf) protobufBytes += body.size();
  for (const auto& body : json) jsonBytes += body.size();
  std::printf("%zu bodies of %zu spans: protobuf %zu bytes, JSON %zu bytes on average\n",
              protobuf.size(), kSpansPerBody, protobufBytes / protobuf.size(),
              jsonBytes / json.size());

  // The door.
  auto pool = std::make_shared<BufferPool>(4096);
  auto decoder = std::make_shared<SpanProcessorService>();
  std::atomic<std::uint64_t> delivered{0};
  decoder->AddRunHandler(&delivered,
                         [&delivered](const std::vector<SpanProcessorService::BatchPtr>& run) {
                           for (const auto& batch : run)
                             delivered.fetch_add(batch->spans.size(), std::memory_order_relaxed);
                         });
  const LoopEnd decoderEnd = StartLoopThread("bench-decode", [decoder] { decoder->Run(); });
  while (decoder->IsStopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Otlp::OtlpServer server("127.0.0.1", 0,
                          std::make_shared<BodyIntake>(
                              pool,
                              [](Scap::Format, const std::vector<ReceivedDatagram>&,
                                 const BodyIntake::Written& written) { written(); },
                              decoder));
  if (!server.Listen()) return 1;
  server.Start();

  Measure measures[4] = {{"door, protobuf", {}},
                         {"door, JSON", {}},
                         {"floor: protobuf arena parse", {}},
                         {"floor: RapidJSON DOM parse", {}}};
  std::uint64_t posted = 0;
  for (int r = 0; r < repetitions; ++r) {
    for (int k = 0; k < 4; ++k) {
      const int index = (r + k) % 4;
      const auto& list = index % 2 == 0 ? protobuf : json;
      std::size_t spans = 0;
      double cpu = 0;
      if (index < 2) {
        OtlpBench::Client client(server.GetPort());
        const char* type = index == 0 ? "application/x-protobuf" : "application/json";
        const double processStart = ProcessCpuSeconds();
        const double clientStart = IntakeBench::ThreadCpuSeconds();
        while (cpu < seconds) {
          for (const auto& body : list) client.Post(type, body);
          spans += list.size() * kSpansPerBody;
          cpu = (ProcessCpuSeconds() - processStart) -
                (IntakeBench::ThreadCpuSeconds() - clientStart);
        }
        posted += spans;
      } else {
        const double start = IntakeBench::ThreadCpuSeconds();
        while (cpu < seconds) {
          for (const auto& body : list) {
            if (index == 2) {
              google::protobuf::Arena arena;
              auto* request =
                  google::protobuf::Arena::CreateMessage<pylo::otlp::v1::ExportTraceServiceRequest>(
                      &arena);
              if (!request->ParseFromArray(body.data(), static_cast<int>(body.size())))
                std::abort();
            } else {
              rapidjson::Document document;
              document.Parse(body.data(), body.size());
              if (document.HasParseError()) std::abort();
            }
          }
          spans += list.size() * kSpansPerBody;
          cpu = IntakeBench::ThreadCpuSeconds() - start;
        }
      }
      measures[index].nsPerSpan.push_back(cpu * 1e9 / static_cast<double>(spans));
    }
  }
  server.Stop();
  decoder->Stop();
  decoderEnd.Wait();
  if (delivered.load() != posted) {
    std::fprintf(stderr, "%llu spans posted, %llu handed on\n",
                 static_cast<unsigned long long>(posted),
                 static_cast<unsigned long long>(delivered.load()));
    return 1;
  }
  for (const auto& measure : measures) Print(measure.name, measure.nsPerSpan, "ns per span");
  for (int door = 0; door < 2; ++door) {
    std::vector<double> ratios;
    for (int r = 0; r < repetitions; ++r)
      ratios.push_back(measures[door].nsPerSpan[static_cast<std::size_t>(r)] /
                       measures[door + 2].nsPerSpan[static_cast<std::size_t>(r)]);
    Print(door == 0 ? "door / floor, protobuf" : "door / floor, JSON", ratios, "x");
  }
  return 0;
}
