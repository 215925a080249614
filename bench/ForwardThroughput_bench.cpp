// The forwarder whole, every thread of it (pylo-forward reading the capture
// files, pylo-fwd-work translating and compressing, pylo-fwd-send sending
// and moving the position), against a backend that answers at once,
// weighed against a floor in the same run: the protobuf library building
// and serializing the same spans' requests plus igzip level 1 (as shipped)
// compressing those bytes.
//
// Spans: --datagrams (512) emitBatch datagrams of 1 to 8 KB
// (bench/JaegerBatches.h, about 20 spans each), --copies times over (40),
// as compact Thrift records in capture files of 8 MiB, compressed as the
// store leaves them behind a backlog (".gz", inflated with zlib by the
// reader) unless --plain. The backend: the body the workers made is taken
// as sent at once (nothing on a socket: what the forwarder costs is its
// own, not a backend's or the kernel's loopback). Requests of
// --request-spans (8192, "/forward/maxExportBatchSize"'s default).
//
// Method: every repetition (--repetitions, at least 3) runs the floor and
// the forwarder with each of --workers (1,2,4) threads in turn, the order
// rotating by one per repetition. A forwarder's run starts from no
// position, sends every span and ends; its processor time is its threads'
// (/proc/self/task/*/schedstat by name, read before they end), also given
// thread by thread; the floor's is its thread's. Per variant min / median /
// max of the nanoseconds per span, of its ratio to the floor of the same
// repetition, of the spans sent per second of wall time; then what that
// makes a datagram, and the cores it takes at 40,000 and 80,000 datagrams a
// second. Timings never fail anything.
//
// Release build: cmake -DPYLO_BENCH=ON; run bench/forward_throughput_bench.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/JaegerBatches.h"
#include "bench/OtlpFloor.h"
#include "bench/ThreadCpu.h"
#include "collector/capture/CompressFile.h"
#include "collector/decode/BatchReader.h"
// The forwarder's face: its door (Forwarder, Pace, Sender) and its backlog
// come with it.
#include "forward/ForwardComponent.h"
#include "forward/Gzip.h"
#include "forward/Transport.h"
#include "tests/forward/CaptureFiles.h"

namespace {

namespace fs = std::filesystem;
namespace jt = jaegertracing::thrift;

// Takes every request at once: its body as the workers made it (or made
// here for a part of a split, which does not happen here).
class InstantBackend final : public Forward::Sender {
 public:
  explicit InstantBackend(Forward::TransportSettings settings) : settings_(std::move(settings)) {}
  bool Prepare(std::string_view request, std::string& body) override {
    return Forward::MakeBody(settings_, request, body);
  }
  Forward::SendResult Send(std::string_view request, const std::string* body) override {
    if (body == nullptr) Forward::MakeBody(settings_, request, body_);
    Forward::SendResult result;
    result.kind = Forward::SendResult::Kind::kSent;
    return result;
  }
  Forward::SendResult Probe() override {
    Forward::SendResult result;
    result.kind = Forward::SendResult::Kind::kSent;
    return result;
  }
  void Cancel() override {}

 private:
  const Forward::TransportSettings settings_;
  std::string body_;
};

const char* const kThreads[] = {"pylo-forward", "pylo-fwd-work", "pylo-fwd-send"};

struct Run {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  std::map<std::string, double> byThread;
};

// The forwarder from no position to every span sent.
Run Forwarding(const fs::path& dir, std::size_t workers, std::uint64_t requestSpans,
               std::uint64_t spans) {
  for (const char* name : {Forward::kPositionFile, Forward::kManifestFile}) fs::remove(dir / name);
  Forward::Settings settings;
  settings.transport.endpoint = "http://127.0.0.1:4318";
  settings.transport.protocol = Forward::Protocol::kHttpProtobuf;
  settings.transport.gzip = true;
  // No look at the disk: its free space is the host's.
  auto backlog = std::make_shared<Forward::Backlog>(dir.string(), std::uint64_t{1} << 40,
                                                    Forward::DiskReserve{}, nullptr);
  Forward::Pace pace;
  pace.workers = workers;
  pace.maxSpans = requestSpans;
  // The last request, short of the bound, goes at once: the wall time is
  // the forwarder's pace through a backlog, not a linger at its end.
  pace.linger = std::chrono::milliseconds(1);
  Forward::Forwarder forwarder(settings, backlog, nullptr,
                               std::make_unique<InstantBackend>(settings.transport), pace);
  const auto& counters = *forwarder.GetCounters();
  const auto start = std::chrono::steady_clock::now();
  forwarder.Start();
  while (counters.spansSent.load() < spans) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Run run;
  run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto threads = IntakeBench::ThreadCpuSecondsByName(::getpid());
  for (const char* name : kThreads) {
    const auto it = threads.find(name);
    run.byThread[name] = it == threads.end() ? 0 : it->second;
    run.cpuSeconds += run.byThread[name];
  }
  forwarder.Stop();
  return run;
}

// The floor: the same spans' requests by the protobuf library, each
// compressed by igzip level 1, `copies` times over.
Run Floor(const std::vector<jt::Batch>& batches, int copies, std::uint64_t requestSpans) {
  pylo::otlp::v1::ExportTraceServiceRequest message;
  std::string part, request, body;
  Forward::Gzip gzip;
  const auto start = std::chrono::steady_clock::now();
  const double cpu = IntakeBench::ThreadCpuSeconds();
  std::uint64_t inRequest = 0;
  const auto send = [&] {
    body.clear();
    if (!gzip.Append(request, body)) std::abort();
    request.clear();
    inRequest = 0;
  };
  for (int c = 0; c < copies; ++c) {
    for (const auto& batch : batches) {
      OtlpBench::Serialize(batch, message, part);
      request += part;
      inRequest += batch.spans.size();
      if (inRequest >= requestSpans) send();
    }
  }
  if (!request.empty()) send();
  Run run;
  run.cpuSeconds = IntakeBench::ThreadCpuSeconds() - cpu;
  run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return run;
}

std::string Spread(std::vector<double> values, const char* format) {
  std::sort(values.begin(), values.end());
  char buffer[160];
  std::string out;
  for (const double value : {values.front(), values[values.size() / 2], values.back()}) {
    std::snprintf(buffer, sizeof buffer, format, value);
    out += (out.empty() ? "" : " / ") + std::string(buffer);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int datagrams = 512;
  int copies = 40;
  int repetitions = 5;
  std::uint64_t requestSpans = 8192;
  bool plain = false;
  std::vector<std::size_t> workerCounts = {1, 2, 4};
  fs::path dir = fs::path("/var/tmp") / ("pylo-fwd-bench-" + std::to_string(::getpid()));
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--plain") {
      plain = true;
      continue;
    }
    ++i;
    if (arg == "--datagrams") datagrams = std::max(1, std::atoi(value));
    if (arg == "--copies") copies = std::max(1, std::atoi(value));
    if (arg == "--repetitions") repetitions = std::max(3, std::atoi(value));
    if (arg == "--request-spans") requestSpans = std::max(1ull, std::strtoull(value, nullptr, 10));
    if (arg == "--dir") dir = value;
    if (arg == "--workers") {
      workerCounts.clear();
      for (const char* at = value; *at != '\0';) {
        char* end = nullptr;
        workerCounts.push_back(std::max(1ul, std::strtoul(at, &end, 10)));
        at = *end == ',' ? end + 1 : end;
      }
    }
  }

  std::vector<jt::Batch> batches;
  std::vector<std::string> records;
  std::uint64_t spansOnce = 0;
  for (const std::string& datagram : IntakeBench::MakeDatagrams(datagrams)) {
    jt::Batch batch;
    if (!ReadEmitBatch(datagram.data(), static_cast<std::uint16_t>(datagram.size()), batch)) {
      std::fprintf(stderr, "a datagram did not decode\n");
      return 1;
    }
    spansOnce += batch.spans.size();
    records.push_back(ForwardTest::Records(Scap::Format::kJaegerAgent, datagram));
    batches.push_back(std::move(batch));
  }
  const std::uint64_t spans = spansOnce * static_cast<std::uint64_t>(copies);
  const double perDatagram = static_cast<double>(spansOnce) / static_cast<double>(datagrams);

  // The capture files, as the store leaves them.
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::int64_t number = 1;
  std::string file = ForwardTest::FileHeader();
  const auto finish = [&] {
    const fs::path path = dir / ForwardTest::CaptureName(number++);
    ForwardTest::Append(path, file);
    file = ForwardTest::FileHeader();
    if (plain) return;
    std::string gz;
    if (CompressFile(path.string(), gz)) {
      std::fprintf(stderr, "cannot compress %s\n", path.c_str());
      std::exit(1);
    }
    fs::remove(path);
  };
  for (int c = 0; c < copies; ++c) {
    for (const std::string& record : records) {
      file += record;
      if (file.size() >= (8u << 20)) finish();
    }
  }
  finish();
  std::printf(
      "%llu spans in %d datagrams of %.1f spans, %lld capture files%s; requests of %llu spans\n",
      static_cast<unsigned long long>(spans), datagrams * copies, perDatagram,
      static_cast<long long>(number - 1), plain ? "" : " (.gz)",
      static_cast<unsigned long long>(requestSpans));

  struct Variant {
    std::string name;
    std::size_t workers;  // 0: the floor
    std::vector<double> nsPerSpan, ratio, spansPerSecond;
    std::map<std::string, std::vector<double>> threadNsPerSpan;
  };
  std::vector<Variant> variants;
  variants.push_back({"floor: protobuf + igzip 1", 0, {}, {}, {}, {}});
  for (const std::size_t workers : workerCounts) {
    variants.push_back(
        {"forwarder, " + std::to_string(workers) + " worker(s)", workers, {}, {}, {}, {}});
  }
  const auto count = static_cast<double>(spans);
  for (int r = 0; r < repetitions; ++r) {
    for (std::size_t k = 0; k < variants.size(); ++k) {
      Variant& variant = variants[(static_cast<std::size_t>(r) + k) % variants.size()];
      const Run run = variant.workers == 0 ? Floor(batches, copies, requestSpans)
                                           : Forwarding(dir, variant.workers, requestSpans, spans);
      variant.nsPerSpan.push_back(run.cpuSeconds * 1e9 / count);
      variant.spansPerSecond.push_back(count / run.wallSeconds);
      for (const auto& [name, seconds] : run.byThread) {
        variant.threadNsPerSpan[name].push_back(seconds * 1e9 / count);
      }
    }
    for (Variant& variant : variants) {
      variant.ratio.push_back(variant.nsPerSpan.back() / variants[0].nsPerSpan.back());
    }
  }
  fs::remove_all(dir);

  std::printf("%d repetitions, min / median / max\n", repetitions);
  for (const Variant& variant : variants) {
    std::vector<double> perCore, micros, at40, at80;
    for (const double ns : variant.nsPerSpan) {
      perCore.push_back(1e9 / ns);
      micros.push_back(ns * perDatagram / 1e3);
      at40.push_back(ns * perDatagram * 40'000 / 1e9);
      at80.push_back(ns * perDatagram * 80'000 / 1e9);
    }
    std::printf("%s\n", variant.name.c_str());
    std::printf("  processor a span        %s ns\n", Spread(variant.nsPerSpan, "%.0f").c_str());
    if (variant.workers != 0) {
      std::printf("  times the floor         %s\n", Spread(variant.ratio, "%.2f").c_str());
      for (const auto& [name, values] : variant.threadNsPerSpan) {
        std::printf("    %-21s %s ns a span\n", name.c_str(), Spread(values, "%.0f").c_str());
      }
    }
    std::printf("  spans a second a core   %s\n", Spread(perCore, "%.0f").c_str());
    std::printf("  processor a datagram    %s us\n", Spread(micros, "%.1f").c_str());
    std::printf("  cores at 40,000 dgram/s %s\n", Spread(at40, "%.2f").c_str());
    std::printf("  cores at 80,000 dgram/s %s\n", Spread(at80, "%.2f").c_str());
    std::printf("  spans a second (wall)   %s (%s datagrams)\n",
                Spread(variant.spansPerSecond, "%.0f").c_str(),
                [&] {
                  std::vector<double> d;
                  for (const double s : variant.spansPerSecond) d.push_back(s / perDatagram);
                  return Spread(d, "%.0f");
                }()
                    .c_str());
  }
  return 0;
}
