// Resident memory of the statistics store at its pair bound, worst case:
// every pair has its own service, both names at the longest length counted,
// one counting query and one durations query registered (their per-pair
// tables grow with the registry). Then, at the bound, batches of new services
// keep arriving: the resident size must not move.
//   stats_memory [name bytes [pairs]]   (defaults: the longest name counted, the default bound)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "collector/runtime/Service.h"
#include "collector/stats/CounterInstance.h"
#include "collector/stats/StatsService.h"
#include "collector/thrift/jaeger_types.h"

namespace {

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) {
      return std::atol(line.c_str() + std::string(field).size());
    }
  }
  return -1;
}

std::string Name(char tag, std::uint64_t i, std::size_t bytes) {
  std::string name = tag + std::to_string(i) + '-';
  name.resize(bytes, 'x');
  return name;
}

// Runs the store's pending jobs (its query updates) on this thread.
void RunJobs(Service& loop) {
  auto& io = loop.GetIoContext();
  io.restart();
  io.poll();
}

}  // namespace

int main(int argc, char** argv) {
  InitProcessObjects();
  const std::size_t nameBytes =
      argc > 1 ? std::strtoull(argv[1], nullptr, 10) : StatsService::kMaxNameBytes;
  const long before = StatusKb("VmRSS:");
  const std::uint64_t pairs =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : StatsService::kDefaultMaxPairs;
  Service mainLoop;
  auto store = std::make_shared<StatsService>(mainLoop, pairs);
  store->CreateQuery({CounterInstance{CounterKind::Invocations, -1, std::nullopt, "", ""}});
  store->CreateQuery({CounterInstance{CounterKind::Durations, -1, std::nullopt, "", ""}});
  for (std::uint64_t i = 0; i < pairs; ++i) {
    auto batch = std::make_shared<jaegertracing::thrift::Batch>();
    batch->process.serviceName = Name('s', i, nameBytes);
    jaegertracing::thrift::Span span;
    span.operationName = Name('o', i, nameBytes);
    span.duration = 1000 + static_cast<std::int64_t>(i);
    batch->spans.push_back(span);
    store->ProcessBatch(batch);
    if (i % 4096 == 0) {
      RunJobs(mainLoop);
    }
  }
  RunJobs(mainLoop);
  const long atCap = StatusKb("VmRSS:");
  for (std::uint64_t i = 0; i < 100000; ++i) {
    auto batch = std::make_shared<jaegertracing::thrift::Batch>();
    batch->process.serviceName = Name('n', i, nameBytes);
    if (i % 2 == 0) {
      jaegertracing::thrift::Span span;
      span.operationName = Name('p', i, nameBytes);
      batch->spans.push_back(span);
    }
    store->ProcessBatch(batch);
    if (i % 4096 == 0) {
      RunJobs(mainLoop);
    }
  }
  RunJobs(mainLoop);
  const long after = StatusKb("VmRSS:");
  const long peak = StatusKb("VmHWM:");
  const std::size_t services = store->GetStats().size();
  std::printf(
      "%llu pairs, names of %zu bytes: RSS %ld kB before, %ld kB at the bound (+%ld kB), "
      "%ld kB after 100,000 more new-service batches; peak %ld kB; registry %llu, services %zu\n",
      static_cast<unsigned long long>(pairs), nameBytes, before, atCap, atCap - before, after, peak,
      static_cast<unsigned long long>(store->GetRegistry().Size()), services);
  return 0;
}
