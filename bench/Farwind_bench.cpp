// Cost of the metrics export.
//   span_lines: span lines (10 tags, 2 logs of 2 fields per span) written
//   per second by the trace sender's writer, one buffer per 100-span batch.
//   intake: the statistics engine's intake rate (spans counted per second,
//   wall and process CPU time) with an export's two senders fed every batch
//   as the span processor feeds them, against no export; runs interleaved
//   and repeated, min/median/max. The senders' line client discards the
//   buffers; senders that fall behind drop the oldest batches, as in the
//   service, so the figure is what the export costs the engine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/stats/StatsService.h"

#include "collector/runtime/Service.h"
#include "collector/thrift/jaeger_types.h"
#include "farwind/FarwindFilters.h"
#include "farwind/FarwindLines.h"
#include "farwind/FarwindSenders.h"

namespace {

namespace jt = jaegertracing::thrift;

// Summed over every Intake call. Only the main thread touches it, so it needs no atomic.
std::uint64_t g_dropped = 0;

// Reports every buffer as sent without any I/O, so the senders never meet a failed send here.
class NullClient {
 public:
  NullClient(const std::string&, std::uint16_t, std::chrono::milliseconds) {}
  SendResult Send(std::string_view data) {
    bytes += data.size();
    return SendResult::kSent;
  }
  std::size_t bytes = 0;
};

jt::Tag StringTag(const std::string& key, const std::string& value) {
  jt::Tag tag;
  tag.key = key;
  tag.vType = jt::TagType::STRING;
  // The Thrift setter also raises the field's __isset flag, which a plain assignment to vStr would
  // leave false.
  tag.__set_vStr(value);
  return tag;
}

// The batch is returned as shared and const, so one copy can be posted again and again to several
// consumers.
std::shared_ptr<const jt::Batch> MakeBatch(int service, int spans) {
  auto batch = std::make_shared<jt::Batch>();
  batch->process.serviceName = "service" + std::to_string(service);
  for (int i = 0; i < spans; ++i) {
    jt::Span span;
    span.traceIdLow = i + 1;
    span.spanId = i + 1;
    // Span i has id i + 1 and parent i, so the first span's parent is 0.
    span.parentSpanId = i;
    // Names repeat every 20 spans: a batch of 100 holds each operation five times.
    span.operationName = "operation" + std::to_string(i % 20);
    span.startTime = 1700000000000000 + i;
    span.duration = 1000 + 137 * i;
    std::vector<jt::Tag> tags;
    for (int t = 0; t < 10; ++t) {
      // Tag 0 is "value-0" in every span, while the others vary with the span: tag 9 of span 99 is
      // "value-891".
      tags.push_back(StringTag("tag" + std::to_string(t), "value-" + std::to_string(t * i)));
    }
    span.__set_tags(tags);
    std::vector<jt::Log> logs(2);
    for (auto& log : logs) {
      log.timestamp = span.startTime + 10;
      log.fields = {StringTag("event", "retry"), StringTag("message", "a \"quoted\" text")};
    }
    span.__set_logs(logs);
    batch->spans.push_back(std::move(span));
  }
  return batch;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Counts the CPU time of all the process's threads, so in Intake it includes the engine, both
// senders and the polling main thread.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void SpanLines() {
  const auto batch = MakeBatch(0, 100);
  const auto context = MakeLineContext("host", "app", "none", "none");
  std::vector<double> rates;
  for (int round = 0; round < 5; ++round) {
    const double start = ProcessCpuSeconds();
    std::size_t lines = 0;
    std::size_t bytes = 0;
    for (int i = 0; i < 2000; ++i) {
      // A fresh string per batch keeps the allocation inside the measured cost. One round writes
      // 2000 x 100 = 200,000 lines.
      std::string out;
      out.reserve(kLineBufferReserve);
      for (const auto& span : batch->spans) WriteSpanLine(out, context, "service0", span);
      lines += batch->spans.size();
      bytes += out.size();
    }
    rates.push_back(static_cast<double>(lines) / (ProcessCpuSeconds() - start));
    // Reading the byte total keeps the written output in use, so the work cannot be optimized
    // away.
    if (bytes == 0) std::puts("");
  }
  std::sort(rates.begin(), rates.end());
  std::printf("span_lines (CPU time): min %.0f median %.0f max %.0f lines/s\n", rates.front(),
              rates[rates.size() / 2], rates.back());
}

// Both fields are rates, in spans per second of wall time and per second of process CPU time, not
// durations.
struct Sample {
  double wall;
  double cpu;
};

// Counts `rounds` x 200 batches of 100 spans, with or without an export.
Sample Intake(bool withExport, int rounds) {
  // Declared before the statistics service that is built on it, so it is destroyed after it.
  Service mainLoop;
  auto stats = std::make_shared<StatsService>(mainLoop);
  std::thread statsThread([stats] { stats->Run(); });
  FarwindTimings timings;
  auto metrics = std::make_shared<FarwindMetricsService<NullClient>>(
      [stats] { return stats->GetStats(); }, timings);
  auto trace = std::make_shared<FarwindTraceService<NullClient>>(timings);
  FarwindFilters filters;
  CompileMetrics(DefaultMetrics(), filters);
  metrics->Configure(filters, "collector", "host", "app", "none", "none");
  trace->Configure(filters, "collector", "host", "app", "none", "none");
  // Both senders run whether or not withExport is set. The flag only decides if they are fed, so
  // the cost of idle senders is in the baseline too.
  std::thread metricsThread([metrics] { metrics->Run(); });
  std::thread traceThread([trace] { trace->Run(); });

  std::vector<std::shared_ptr<const jt::Batch>> batches;
  for (int s = 0; s < 10; ++s) batches.push_back(MakeBatch(s, 100));
  // Sums invocations over all services and operations. The wait after each round ends only once
  // this total reaches the spans posted, so every posted span must be counted or the loop never
  // finishes.
  const auto counted = [&] {
    std::uint64_t total = 0;
    for (const auto& [service, operations] : stats->GetStats()) {
      for (const auto& [operation, s] : operations) total += s.invocations;
    }
    return total;
  };
  const double cpu0 = ProcessCpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  // Runs on across rounds, as the engine's counts do: 20,000 after the first round, 400,000 after
  // twenty.
  std::uint64_t sent = 0;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 200; ++i) {
      const auto& batch = batches[i % batches.size()];
      stats->PostBatch(batch);
      if (withExport) {
        trace->PostBatch(batch);
        metrics->PostBatch(batch);
      }
      sent += batch->spans.size();
    }
    while (counted() < sent) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  g_dropped += trace->DroppedBatches();
  // The clocks are read once the engine has counted everything. Batches still queued in the
  // senders are not waited for.
  const Sample sample{static_cast<double>(sent) / Seconds(std::chrono::steady_clock::now() - wall0),
                      static_cast<double>(sent) / (ProcessCpuSeconds() - cpu0)};
  // The senders stop before the engine because the metrics sender's callback calls into it. All
  // three threads must be joined before returning, since destroying a joinable std::thread
  // terminates the process.
  metrics->Shutdown();
  trace->Shutdown();
  stats->Stop();
  metricsThread.join();
  traceThread.join();
  statsThread.join();
  return sample;
}

// Takes its values by copy, so sorting leaves the caller's order alone. The list must not be
// empty.
void Report(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%s: min %.0f median %.0f max %.0f spans/s\n", name, values.front(),
              values[values.size() / 2], values.back());
}

}  // namespace

int main() {
  InitProcessObjects();
  SpanLines();
  std::vector<double> noneWall, noneCpu, exportWall, exportCpu;
  for (int repeat = 0; repeat < 5; ++repeat) {
    const auto none = Intake(false, 20);
    const auto with = Intake(true, 20);
    noneWall.push_back(none.wall);
    noneCpu.push_back(none.cpu);
    exportWall.push_back(with.wall);
    exportCpu.push_back(with.cpu);
  }
  Report("intake without export (wall)", noneWall);
  Report("intake with export (wall)", exportWall);
  Report("intake without export (per CPU second)", noneCpu);
  Report("intake with export (per CPU second)", exportCpu);
  // Report sorted only its copies, so these are sorted here. Index 2 is the median only while
  // there are five repeats.
  std::sort(noneWall.begin(), noneWall.end());
  std::sort(exportWall.begin(), exportWall.end());
  std::printf("median ratio export/none (wall): %.2f\n", exportWall[2] / noneWall[2]);
  std::printf("batches the trace sender dropped behind: %llu\n",
              static_cast<unsigned long long>(g_dropped));
  return 0;
}
