// CPU time per datagram of the intake's two stages after the receive, each
// against a floor program doing the least the same work can cost, on the
// same bytes:
//
//   decode  floor    a minimal compact-protocol walker that visits every
//                    field of the message (varints decoded, string lengths
//                    summed), writing nothing;
//           generated the generated Thrift dispatch, as the span processor
//                    ran it before (argument record per call, virtual
//                    protocol calls, the batch swapped into a recycled one);
//           reader   the span processor's fast reader into recycled batches
//                    (absent from trees that have none);
//           tally    the fast reader keeping only what counting needs;
//           service  the span processor itself: datagrams posted as the UDP
//                    thread posts them, CPU time of its own thread (decoding,
//                    its queue, the fan-out to one handler): with a tally
//                    handler, as the daemon registers it, and with a batch
//                    handler, which has every batch made;
//           stream   the same with a statistics stream over every pair open
//                    besides counting (a stream service on its own thread):
//                    over a query of every pair's invocations (the docs'
//                    example), over one of every pair's spans and over one
//                    of one service's spans (of 200), each fed
//                    as the daemon feeds the streams (FeedStreams: only the
//                    spans a stream selects, a run at a time) and, as the
//                    floor's "before", as it fed them before (every batch
//                    made while a stream exists, posted batch by batch).
//   count   floor    one flat hash map increment per span, keyed by the
//                    (service, operation) names;
//           stats    StatsService::ProcessBatch, every pair already known,
//                    no query registered.
//
// Datagrams: --datagrams (512) "emitBatch" calls of 1 to 8 KB, about 12
// spans each, 200 services x 25 operations, made once before any timing.
// Method: every repetition (--repetitions, at least 3) runs every variant in
// turn over all datagrams for about --seconds of CPU time each, the order
// rotating by one per repetition; thread CPU time; per variant min/median/
// max of the microseconds per datagram, and per stage the ratio to its floor
// taken within each repetition. Timings never fail anything.
//
// Release build: cmake -DPYLO_BENCH=ON -DPYLO_TESTS=OFF; run bench/decode_bench.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <thrift/protocol/TJSONProtocol.h>

#include "api/stats/StatsInterfaces.h"
#include "bench/DecodeFloors.h"
#include "bench/JaegerBatches.h"
#include "collector/decode/SpanProcessorService.h"
#include "collector/decode/ThriftDatagram.h"
#include "collector/intake/BufferPool.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "collector/stats/StatsService.h"
#include "collector/thrift/Agent.h"
#include "stats_api/QueriesService.h"
#include "stats_api/StreamService.h"
#include "tests/support/AgentDatagram.h"

#if __has_include("collector/decode/BatchReader.h")
#include "collector/decode/BatchReader.h"
#define PYLO_BENCH_READER 1
#endif

namespace {

namespace jt = jaegertracing::thrift;

// ---- datagrams: the intake benchmarks' own (bench/JaegerBatches.h) ----

using IntakeBench::FlatCounter;
using IntakeBench::MakeDatagrams;
using IntakeBench::ThreadCpuSeconds;
using IntakeBench::Walker;

// ---- decode: the generated dispatch, as the span processor ran it -------

class GeneratedDecoder {
 public:
  GeneratedDecoder()
      : input_(std::make_shared<DatagramTransport>()),
        protocol_(std::make_shared<DatagramProtocol>(input_)),
        output_(std::make_shared<apache::thrift::transport::TMemoryBuffer>(1024)),
        outputProtocol_(std::make_shared<apache::thrift::protocol::TJSONProtocol>(output_)),
        handler_(std::make_shared<Handler>(*this)),
        processor_(handler_) {}

  std::size_t Decode(const std::string& datagram) {
    const auto length = static_cast<std::uint16_t>(datagram.size());
    input_->Observe(datagram.data(), length);
    protocol_->SetSizeLimits(length);
    processor_.process(protocol_, outputProtocol_, nullptr);
    output_->resetBuffer();
    return recycled_[next_ % recycled_.size()].spans.size();
  }

 private:
  struct Handler : jaegertracing::agent::thrift::AgentIf {
    explicit Handler(GeneratedDecoder& owner) : owner(owner) {}
    void emitZipkinBatch(const std::vector<twitter::zipkin::thrift::Span>&) override {}
    void emitBatch(const jt::Batch& batch) override {
      // Into a recycled object, whose old contents die with the record.
      swap(owner.recycled_[++owner.next_ % owner.recycled_.size()], const_cast<jt::Batch&>(batch));
    }
    GeneratedDecoder& owner;
  };

  std::shared_ptr<DatagramTransport> input_;
  std::shared_ptr<DatagramProtocol> protocol_;
  std::shared_ptr<apache::thrift::transport::TMemoryBuffer> output_;
  std::shared_ptr<apache::thrift::protocol::TJSONProtocol> outputProtocol_;
  std::shared_ptr<Handler> handler_;
  jaegertracing::agent::thrift::AgentProcessor processor_;
  std::vector<jt::Batch> recycled_ = std::vector<jt::Batch>(16);
  std::size_t next_ = 0;
};

// ---- the runs -------------------------------------------------------------

struct Variant {
  const char* stage;
  const char* name;
  bool floor;
  // Runs over every datagram once; returns the CPU seconds it took.
  std::function<double()> pass;
  std::vector<double> micros = {};  // per repetition, per datagram
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void PrintRow(const char* stage, const char* name, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("  %-6s %-22s min %8.3f  median %8.3f  max %8.3f  %s\n", stage, name, values.front(),
              Median(values), values.back(), unit);
}

}  // namespace

int main(int argc, char** argv) {
  int datagramCount = 512;
  int repetitions = 5;
  double seconds = 0.4;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--datagrams") {
      datagramCount = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--repetitions") {
      repetitions = std::max(3, std::atoi(argv[i + 1]));
    } else if (option == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    }
  }
  InitProcessObjects();
  // The daemon's default level: the streams' debug lines are filtered.
  InitConsoleLog(kInfo);
  apache::thrift::GlobalOutput.setOutputFunction([](const char*) {});

  const auto datagrams = MakeDatagrams(datagramCount);
  std::size_t bytes = 0, spans = 0;
  const auto batches = IntakeBench::ReadBatches(datagrams);
  for (const auto& datagram : datagrams) {
    bytes += datagram.size();
  }
  std::size_t held = 0;
  for (const auto& batch : batches) {
    spans += batch->spans.size();
#ifdef PYLO_BENCH_READER
    held += HeldBytes(*batch);
#endif
  }
  std::printf(
      "%zu datagrams, mean %zu bytes, %.1f spans each, decoded batches holding %zu bytes; 200 "
      "services x 25 operations\n",
      datagrams.size(), bytes / datagrams.size(),
      static_cast<double>(spans) / static_cast<double>(datagrams.size()), held / batches.size());

  std::uint64_t sink = 0;
  std::vector<Variant> variants;
  variants.push_back({"decode", "floor: walker", true, [&] {
                        const double start = ThreadCpuSeconds();
                        for (const auto& datagram : datagrams) {
                          Walker(datagram).Message(sink);
                        }
                        return ThreadCpuSeconds() - start;
                      }});
  auto generated = std::make_shared<GeneratedDecoder>();
  variants.push_back({"decode", "generated dispatch", false, [&, generated] {
                        const double start = ThreadCpuSeconds();
                        for (const auto& datagram : datagrams) {
                          sink += generated->Decode(datagram);
                        }
                        return ThreadCpuSeconds() - start;
                      }});
#ifdef PYLO_BENCH_READER
  auto recycled = std::make_shared<std::vector<jt::Batch>>(16);
  auto spares = std::make_shared<BatchSpares>();
  variants.push_back({"decode", "fast reader", false, [&, recycled, spares] {
                        const double start = ThreadCpuSeconds();
                        std::size_t next = 0;
                        for (const auto& datagram : datagrams) {
                          auto& batch = (*recycled)[next++ % recycled->size()];
                          sink += ReadEmitBatch(datagram.data(),
                                                static_cast<std::uint16_t>(datagram.size()), batch,
                                                *spares);
                        }
                        return ThreadCpuSeconds() - start;
                      }});
  variants.push_back({"decode", "tally reader", false, [&] {
                        const double start = ThreadCpuSeconds();
                        SpanTally::Run run;
                        for (const auto& datagram : datagrams) {
                          std::uint32_t spans = 0;
                          sink += ReadEmitTally(datagram.data(),
                                                static_cast<std::uint16_t>(datagram.size()), run,
                                                spans);
                          if (run.Batches().size() >= 32) run.Clear();
                        }
                        return ThreadCpuSeconds() - start;
                      }});
#endif

  // The span processor on its own thread, fed as the UDP thread feeds it:
  // as the daemon runs it (tallies for counting, no batch made) and with a
  // batch handler registered (every batch made and handed on).
  auto pool = std::make_shared<BufferPool>(256);
  struct Processor {
    std::shared_ptr<SpanProcessorService> service = std::make_shared<SpanProcessorService>();
    std::atomic<std::size_t> delivered{0};
    std::thread thread;
    clockid_t clock{};
  };
  std::vector<std::unique_ptr<Processor>> processors;
  const auto addProcessor = [&](const char* name, bool tallies,
                                const std::function<void(SpanProcessorService&)>& feed = {}) {
    auto& processor = *processors.emplace_back(std::make_unique<Processor>());
    auto& delivered = processor.delivered;
    if (feed) feed(*processor.service);
    if (tallies) {
      processor.service->AddTallyHandler(&delivered, [&delivered](const SpanTally::Run& run) {
        delivered.fetch_add(run.Batches().size(), std::memory_order_release);
      });
    } else {
      processor.service->AddHandler(&delivered,
                                    [&delivered](const SpanProcessorService::BatchPtr&) {
                                      delivered.fetch_add(1, std::memory_order_release);
                                    });
    }
    processor.thread = std::thread([service = processor.service] { service->Run(); });
    {
      // Until its thread runs it, the service drops datagrams unseen.
      std::promise<void> running;
      processor.service->Post([&running] { running.set_value(); });
      running.get_future().wait();
    }
    pthread_getcpuclockid(processor.thread.native_handle(), &processor.clock);
    variants.push_back({"decode", name, false, [&, &processor = processor] {
                          const double start = ThreadCpuSeconds(processor.clock);
                          std::size_t sent = 0;
                          for (std::size_t i = 0; i < datagrams.size(); i += 128) {
                            const std::size_t n = std::min<std::size_t>(128, datagrams.size() - i);
                            for (std::size_t j = i; j < i + n; ++j) {
                              auto buffer = pool->GetBuffer();
                              std::memcpy(buffer->data(), datagrams[j].data(), datagrams[j].size());
                              processor.service->Process(
                                  Scap::Format::kJaegerAgent, std::move(buffer),
                                  static_cast<std::uint16_t>(datagrams[j].size()));
                            }
                            sent += n;
                            while (processor.delivered.load(std::memory_order_acquire) < sent) {
                              std::this_thread::yield();
                            }
                          }
                          processor.delivered.store(0);
                          return ThreadCpuSeconds(processor.clock) - start;
                        }});
  };
  addProcessor("span processor", true);
  addProcessor("span processor, batches", false);

  // The streams: queries on an engine of their own, whose re-arms go to an
  // API loop, and a stream service on its own thread, as in the daemon; a
  // stream over each query, never attached (matching runs all the same).
  Service apiLoop;
  std::thread apiThread([&apiLoop] { apiLoop.Run(); });
  Service streamsMain;  // never run: the queries' engine posts nothing here
  auto queries =
      std::make_shared<QueriesService>(apiLoop, std::make_shared<StatsService>(streamsMain));
  const auto query = [&](const char* counter, const char* service) {
    auto instance = Com::Morvex::Stats::Provider::CounterInstance::Create();
    instance->counter = counter;
    instance->resource_ids = {{"service", service}, {"operation", "*"}};
    auto spec = QueriesService::Svc::CreateSpec::Create();
    spec->time_to_live = 600;
    spec->instances = {instance};
    return queries->CreateEx(spec).Value()->query;
  };
  std::vector<std::thread> streamThreads;
  const auto streamOver = [&](const char* counter, const char* service = "*") {
    auto streams = std::make_shared<StreamService>(queries);
    StreamService::Svc::CreateSpec spec;
    spec.interval = 3600;
    spec.timeout = 600;
    spec.buffer = 20;
    streams->CreateEx(query(counter, service), spec);
    streamThreads.emplace_back([streams] { streams->Run(); });
    return streams;
  };
  const auto before = [](std::shared_ptr<StreamService> streams) {
    return [streams](SpanProcessorService& decoder) {
      decoder.AddHandler(
          streams.get(),
          [streams](const SpanProcessorService::BatchPtr& batch) { streams->PostBatch(batch); },
          [streams] { return streams->HasStreams(); });
    };
  };
  const auto now = [](std::shared_ptr<StreamService> streams) {
    return [streams](SpanProcessorService& decoder) { FeedStreams(decoder, streams); };
  };
  const auto invocations = streamOver("operation.invocations.SERVICE.OPERATION");
  const auto everySpan = streamOver("operation.span.SERVICE.OPERATION");
  addProcessor("stream of counts, before", true, before(invocations));
  addProcessor("stream of counts", true, now(invocations));
  addProcessor("stream of spans, before", true, before(everySpan));
  addProcessor("stream of spans", true, now(everySpan));
  const auto oneService = streamOver("operation.span.SERVICE.OPERATION", "svc-7");
  addProcessor("stream of a service, before", true, before(oneService));
  addProcessor("stream of a service", true, now(oneService));

  auto flat = std::make_shared<FlatCounter>(batches);
  variants.push_back({"count", "floor: flat map", true, [&, flat] {
                        const double start = ThreadCpuSeconds();
                        for (const auto& batch : batches) {
                          flat->Count(*batch);
                        }
                        return ThreadCpuSeconds() - start;
                      }});
  auto packed = std::make_shared<IntakeBench::PackedCounter>(batches);
  variants.push_back({"count", "packed tallies, 3 counters", false, [packed] {
                        const double start = ThreadCpuSeconds();
                        packed->CountAll();
                        return ThreadCpuSeconds() - start;
                      }});
  Service mainLoop;  // never run: no query, so nothing is posted to it
  auto store = std::make_shared<StatsService>(mainLoop);
  for (const auto& batch : batches) {
    store->ProcessBatch(batch);  // every pair known before timing
  }
  variants.push_back({"count", "StatsService", false, [&, store] {
                        const double start = ThreadCpuSeconds();
                        for (const auto& batch : batches) {
                          store->ProcessBatch(batch);
                        }
                        return ThreadCpuSeconds() - start;
                      }});

  // Warm-up, and the passes per repetition for about `seconds` each.
  std::vector<int> passes;
  for (auto& variant : variants) {
    variant.pass();
    const double once = std::max(variant.pass(), 1e-6);
    passes.push_back(std::max(1, static_cast<int>(seconds / once)));
  }
  for (int r = 0; r < repetitions; ++r) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      const std::size_t v = (k + static_cast<std::size_t>(r)) % variants.size();
      double cpu = 0;
      for (int i = 0; i < passes[v]; ++i) {
        cpu += variants[v].pass();
      }
      variants[v].micros.push_back(1e6 * cpu / passes[v] / static_cast<double>(datagrams.size()));
    }
  }

  std::printf("CPU microseconds per datagram, %d interleaved repetitions:\n", repetitions);
  for (const auto& variant : variants) {
    PrintRow(variant.stage, variant.name, variant.micros, "us");
  }
  std::printf("Ratio to the stage's floor, within each repetition:\n");
  for (const auto& variant : variants) {
    if (variant.floor) {
      continue;
    }
    const auto floor = std::find_if(variants.begin(), variants.end(), [&](const Variant& f) {
      return f.floor && std::strcmp(f.stage, variant.stage) == 0;
    });
    std::vector<double> ratios;
    for (int r = 0; r < repetitions; ++r) {
      ratios.push_back(variant.micros[r] / floor->micros[r]);
    }
    PrintRow(variant.stage, variant.name, ratios, "x");
  }

  for (auto& processor : processors) {
    processor->service->Stop();
    processor->thread.join();
  }
  for (const auto& streams : {invocations, everySpan, oneService}) streams->Stop();
  for (auto& thread : streamThreads) thread.join();
  processors.clear();  // their handlers hold the stream services, whose queries' timers are the API
                       // loop's
  std::printf(
      "span batches the stream threads dropped behind: %llu\n",
      static_cast<unsigned long long>(invocations->DroppedBatches() + everySpan->DroppedBatches() +
                                      oneService->DroppedBatches()));
  apiLoop.Stop();
  apiThread.join();
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return 0;
}
