// Cost of counting batches and reading queries in the statistics engine.
//   ProcessBatch: batches of 10 and 100 spans over 1,000 known pairs, with 0
//   and 10 queries registered (the query updates on the main Service run
//   outside the timed region, as they run on another thread in the service).
//   UpdateQueries: the main thread's share of such a batch.
//   ExecuteQuery: a counting query over 1,000 pairs, against GetStats over the
//   same pairs as the baseline.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "collector/thrift/jaeger_types.h"

namespace {

// The product of these two constants also bounds the first field of the duration samples built
// further down, so the seeding and the samples change together.
constexpr int kServices = 10;
constexpr int kOperationsPerService = 100;  // 1,000 pairs

// Operation numbers wrap at kOperationsPerService: offset 95 with 10 spans gives 95 to 99, then 0
// to 4. With 100 spans, every operation occurs exactly once whatever the offset.
std::shared_ptr<const jaegertracing::thrift::Batch> MakeBatch(int service, int spans, int offset) {
  auto batch = std::make_shared<jaegertracing::thrift::Batch>();
  batch->process.serviceName = "service" + std::to_string(service);
  for (int i = 0; i < spans; ++i) {
    jaegertracing::thrift::Span span;
    span.operationName = "operation" + std::to_string((offset + i) % kOperationsPerService);
    span.duration = 1000 + 137 * i;
    jaegertracing::thrift::Tag tag;
    tag.key = "error";
    tag.vType = jaegertracing::thrift::TagType::BOOL;
    // Thrift's setters also mark an optional field as present; a plain assignment would leave it
    // out. In a batch of 10, spans 0 and 7 carry a true error tag.
    tag.__set_vBool(i % 7 == 0);
    span.__set_tags({tag});
    batch->spans.push_back(std::move(span));
  }
  return batch;
}

// Built on the first call and shared by every benchmark, so jobs left queued by one would run in
// the next one's drain.
Service& MainLoop() {
  static Service loop;
  return loop;
}

void DrainMainService() {
  auto& io = MainLoop().GetIoContext();
  // A stopped io_context returns from poll() at once, so the restart must come first. poll() then
  // runs the ready handlers on this thread without waiting for more.
  io.restart();
  io.poll();
  io.stop();
}

// Seeds all 1,000 pairs before any query exists, so the timed batches meet only known names.
// InitProcessObjects runs before the first MainLoop() call constructs the Service.
std::shared_ptr<StatsService> MakeStore() {
  InitProcessObjects();
  auto store = std::make_shared<StatsService>(MainLoop());
  for (int s = 0; s < kServices; ++s) {
    store->ProcessBatch(MakeBatch(s, kOperationsPerService, 0));
  }
  return store;
}

void AddQueries(StatsService& store, int count) {
  for (int q = 0; q < count; ++q) {
    // Odd queries name a service for their durations counter: 10 queries use services 1, 3, 5, 7
    // and 9.
    const std::string service = "service" + std::to_string(q % kServices);
    store.CreateQuery({
        CounterInstance{CounterKind::Invocations, 0, std::nullopt, "", ""},
        CounterInstance{CounterKind::Durations, -1, std::nullopt, q % 2 ? service : "", ""},
    });
  }
}

void BM_ProcessBatch(benchmark::State& state) {
  const int spans = static_cast<int>(state.range(0));
  const int queries = static_cast<int>(state.range(1));
  auto store = MakeStore();
  AddQueries(*store, queries);
  std::vector<std::shared_ptr<const jaegertracing::thrift::Batch>> batches;
  // Built ahead so that construction stays out of the timing. Batches 0 and 10 share service0 but
  // start at operations 0 and 30.
  for (int b = 0; b < 64; ++b) {
    batches.push_back(MakeBatch(b % kServices, spans, b * 13));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    store->ProcessBatch(batches[next++ % batches.size()]);
    // Draining once per 256 batches bounds the queued jobs while keeping the cost of pausing the
    // timer rare.
    if (queries > 0 && next % 256 == 0) {
      state.PauseTiming();
      DrainMainService();
      state.ResumeTiming();
    }
  }
  DrainMainService();
  // A rate counter divides by elapsed time, and the inversion turns spans per second into seconds
  // per span.
  state.counters["per_span"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * spans,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessBatch)->ArgNames({"spans", "queries"})->ArgsProduct({{10, 100}, {0, 10}});

// The main thread's share of a batch of 100 spans with 10 queries.
void BM_UpdateQueries(benchmark::State& state) {
  auto store = MakeStore();
  AddQueries(*store, 10);
  std::vector<StatsService::DurationSample> samples;
  for (std::uint32_t i = 0; i < 100; ++i) {
    // 37 shares no factor with 1,000, so the 100 samples hit distinct pairs: i = 27 gives 999, i =
    // 28 wraps to 36.
    samples.push_back({(i * 37) % (kServices * kOperationsPerService), 1000 * (1 + i % 5)});
  }
  for (auto _ : state) {
    store->UpdateQueries(samples);
  }
  state.counters["per_span"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * samples.size(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpdateQueries);

// Reads the same seeded store as BM_ExecuteQuery, with no query registered.
void BM_GetStatsBaseline(benchmark::State& state) {
  auto store = MakeStore();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->GetStats());
  }
}
BENCHMARK(BM_GetStatsBaseline);

// No batch arrives after the query is created, so each iteration reads unchanged counts.
void BM_ExecuteQuery(benchmark::State& state) {
  auto store = MakeStore();
  const auto query = store->CreateQuery({
      CounterInstance{CounterKind::Invocations, 0, std::nullopt, "", ""},
      CounterInstance{CounterKind::Errors, 1, std::nullopt, "", ""},
      CounterInstance{CounterKind::Time, 2, std::nullopt, "", ""},
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(store->ExecuteQuery(query));
  }
}
BENCHMARK(BM_ExecuteQuery);

// With fresh duration samples for every pair before each read.
void BM_ExecuteQueryWithHistograms(benchmark::State& state) {
  auto store = MakeStore();
  const auto query = store->CreateQuery({
      CounterInstance{CounterKind::Invocations, 0, std::nullopt, "", ""},
      CounterInstance{CounterKind::Durations, -1, std::nullopt, "", ""},
  });
  std::vector<StatsService::DurationSample> samples;
  for (std::uint32_t i = 0; i < kServices * kOperationsPerService; ++i) {
    samples.push_back({i, 1000 * (1 + i % 5)});
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Called directly on this thread, so the samples are applied before the timed read; the pause
    // keeps their cost out of the result.
    store->UpdateQueries(samples);
    state.ResumeTiming();
    benchmark::DoNotOptimize(store->ExecuteQuery(query));
  }
}
BENCHMARK(BM_ExecuteQueryWithHistograms);

}  // namespace

BENCHMARK_MAIN();
