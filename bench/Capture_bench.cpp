// Capture throughput.
//   CaptureWriter: records per second through SpanFileSinkService for 1 KB
//   datagrams (Write on the calling thread, records written on the writer's
//   thread, timed until the queue is drained), against FileSinkOnly: the same
//   records written straight through Scap::FileSink as the baseline.
//   CompressFile: MB/s of the store's gzip copy of a 64 MB capture file,
//   against GzipNine: `gzip -9` on the same file in the same run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "collector/CompressFile.h"
#include "collector/ScapFileSink.h"
#include "collector/SpanFileSinkService.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDatagramSize = 1024;
constexpr int kRecordsPerIteration = 100000;
constexpr std::size_t kCaptureFileSize = 64 << 20;

fs::path BenchDir() {
  static const fs::path dir = [] {
    std::string templ = (fs::temp_directory_path() / "pylo-capture-bench-XXXXXX").string();
    return fs::path(::mkdtemp(templ.data()));
  }();
  return dir;
}

// A datagram that compresses like span batches do: repeated service and
// operation names and tag keys around random identifiers and timings.
std::shared_ptr<const SpanFileSinkService::Buffer> MakeDatagram(std::mt19937_64& random) {
  auto buffer = std::make_shared<SpanFileSinkService::Buffer>();
  std::string text;
  while (text.size() < kDatagramSize) {
    const auto id = random();
    text +=
        "\x18\x0c"
        "checkout-service"
        "\x19\x1c"
        "GET /api/v1/orders/{id}";
    text.append(reinterpret_cast<const char*>(&id), sizeof id);
    text += "\x16\x08http.status_code\x15" + std::to_string(200 + random() % 5) + "\x00duration";
    const auto duration = random() % 100000;
    text.append(reinterpret_cast<const char*>(&duration), 4);
  }
  std::memcpy(buffer->data(), text.data(), kDatagramSize);
  return buffer;
}

const std::vector<std::shared_ptr<const SpanFileSinkService::Buffer>>& Datagrams() {
  static const auto datagrams = [] {
    std::mt19937_64 random(42);
    std::vector<std::shared_ptr<const SpanFileSinkService::Buffer>> all;
    for (int i = 0; i < 256; ++i) {
      all.push_back(MakeDatagram(random));
    }
    return all;
  }();
  return datagrams;
}

void RemoveFiles(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    fs::remove(path);
  }
}

void BM_CaptureWriter(benchmark::State& state) {
  const auto& datagrams = Datagrams();
  int fileNumber = 0;
  for (auto _ : state) {
    std::vector<std::string> files;
    {
      SpanFileSinkService sink(
          16 << 20,
          [&] {
            files.push_back(
                (BenchDir() / ("spans-" + std::to_string(++fileNumber) + ".scap")).string());
            return files.back();
          },
          [](const std::string&) {});
      std::thread writer([&sink] { sink.RunWriter(); });
      for (int i = 0; i < kRecordsPerIteration; ++i) {
        sink.Write(Scap::Format::kJaegerAgent, datagrams[i % datagrams.size()], kDatagramSize);
      }
      sink.StopAfterQueued();
      writer.join();
    }
    state.PauseTiming();
    RemoveFiles(files);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
  state.SetBytesProcessed(state.iterations() * kRecordsPerIteration * (kDatagramSize + 4));
}
BENCHMARK(BM_CaptureWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileSinkOnly(benchmark::State& state) {
  const auto& datagrams = Datagrams();
  const std::string path = (BenchDir() / "baseline.scap").string();
  for (auto _ : state) {
    Scap::FileSink sink;
    fs::remove(path);
    if (sink.Create(path)) {
      state.SkipWithError("cannot create the baseline file");
      break;
    }
    std::error_code ec;
    for (int i = 0; i < kRecordsPerIteration; ++i) {
      sink.WriteRecord(Scap::Format::kJaegerAgent, datagrams[i % datagrams.size()]->data(),
                       kDatagramSize, ec);
    }
    sink.Flush();
  }
  fs::remove(path);
  state.SetItemsProcessed(state.iterations() * kRecordsPerIteration);
  state.SetBytesProcessed(state.iterations() * kRecordsPerIteration * (kDatagramSize + 4));
}
BENCHMARK(BM_FileSinkOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 64 MB capture file shared by both compression benchmarks.
const std::string& CaptureFile() {
  static const std::string path = [] {
    const std::string p = (BenchDir() / "full.scap").string();
    Scap::FileSink sink;
    sink.Create(p);
    std::error_code ec;
    const auto& datagrams = Datagrams();
    for (std::size_t i = 0; i * (kDatagramSize + 4) < kCaptureFileSize; ++i) {
      sink.WriteRecord(Scap::Format::kJaegerAgent, datagrams[i % datagrams.size()]->data(),
                       kDatagramSize, ec);
    }
    sink.Flush();
    return p;
  }();
  return path;
}

void BM_CompressFile(benchmark::State& state) {
  const auto& source = CaptureFile();
  std::string output;
  for (auto _ : state) {
    // The store never overwrites an existing .gz: each round starts without one.
    state.PauseTiming();
    fs::remove(source + ".gz");
    state.ResumeTiming();
    if (CompressFile(source, output)) {
      state.SkipWithError("compression failed");
      break;
    }
  }
  state.counters["ratio"] =
      static_cast<double>(fs::file_size(source)) / static_cast<double>(fs::file_size(output));
  fs::remove(output);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(source)));
}
BENCHMARK(BM_CompressFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_GzipNine(benchmark::State& state) {
  const auto& source = CaptureFile();
  const std::string command = "gzip -9 -n -c " + source + " > " + source + ".gzip9";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("gzip failed");
      break;
    }
  }
  state.counters["ratio"] = static_cast<double>(fs::file_size(source)) /
                            static_cast<double>(fs::file_size(source + ".gzip9"));
  fs::remove(source + ".gzip9");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(source)));
}
BENCHMARK(BM_GzipNine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(BenchDir());
  return 0;
}
