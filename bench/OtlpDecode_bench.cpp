// CPU time per span of the span processor's decoding, for the same spans in
// three encodings: OTLP/HTTP protobuf and OTLP/HTTP JSON (one Otlp::Decoder
// reused: the reading and the mapping into Jaeger batches) and Jaeger's
// compact Thrift (the fast reader into a batch, as datagrams are decoded).
//
// Spans: the intake benchmarks' --datagrams (512) emitBatch datagrams of 1 to
// 8 KB (bench/JaegerBatches.h, about 12 spans each); each batch is also
// written as one OTLP export request of one resource, every tag an
// attribute of its type, ids as they were. Method: every repetition
// (--repetitions, at least 3) runs the three in turn over all bodies for
// about --seconds of CPU time each, the order rotating by one per
// repetition; thread CPU time; per encoding min/median/max of the
// nanoseconds per span. Timings never fail anything.
//
// Release build: cmake -DPYLO_BENCH=ON -DPYLO_TESTS=OFF; run bench/otlp_decode_bench.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/JaegerBatches.h"
#include "bench/OtlpBodies.h"
#include "bench/ThreadCpu.h"
#include "collector/decode/BatchReader.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/otlp/trace.pb.h"

namespace {

namespace jt = jaegertracing::thrift;
using OtlpBench::ToJson;
using OtlpBench::ToOtlp;

struct Variant {
  const char* name;
  std::vector<std::string> bodies;
  std::vector<double> nsPerSpan;
};

}  // namespace

int main(int argc, char** argv) {
  int datagrams = 512;
  int repetitions = 5;
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--datagrams") == 0) datagrams = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--repetitions") == 0)
      repetitions = std::max(3, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  Variant variants[3] = {
      {"OTLP protobuf", {}, {}}, {"OTLP JSON", {}, {}}, {"compact Thrift", {}, {}}};
  std::size_t spans = 0;
  for (const std::string& datagram : IntakeBench::MakeDatagrams(datagrams)) {
    jt::Batch batch;
    if (!ReadEmitBatch(datagram.data(), static_cast<std::uint16_t>(datagram.size()), batch)) {
      std::fprintf(stderr, "a datagram did not decode\n");
      return 1;
    }
    spans += batch.spans.size();
    const auto request = ToOtlp({batch});
    variants[0].bodies.push_back(request.SerializeAsString());
    variants[1].bodies.push_back(ToJson(request));
    variants[2].bodies.push_back(datagram);
  }
  // The same spans come out of every encoding.
  for (int v = 0; v < 2; ++v) {
    std::size_t decoded = 0;
    for (const auto& body : variants[v].bodies) {
      const auto result =
          Otlp::Decode(v == 0 ? Otlp::Encoding::kProtobuf : Otlp::Encoding::kJson, body);
      if (!result.ok) {
        std::fprintf(stderr, "%s: %s\n", variants[v].name, result.error.c_str());
        return 1;
      }
      decoded += result.spans;
    }
    if (decoded != spans) {
      std::fprintf(stderr, "%s: %zu spans, not %zu\n", variants[v].name, decoded, spans);
      return 1;
    }
  }
  std::printf("%zu bodies, %zu spans\n", variants[0].bodies.size(), spans);
  jt::Batch batch;
  BatchSpares spares;
  // Reused, as the span processor reuses its own.
  Otlp::Decoder decoder;
  for (int r = 0; r < repetitions; ++r) {
    for (int k = 0; k < 3; ++k) {
      Variant& variant = variants[(r + k) % 3];
      const int index = static_cast<int>(&variant - variants);
      std::size_t done = 0;
      const double start = IntakeBench::ThreadCpuSeconds();
      double now = start;
      while (now - start < seconds) {
        for (const auto& body : variant.bodies) {
          if (index == 2) {
            ReadEmitBatch(body.data(), static_cast<std::uint16_t>(body.size()), batch, spares);
          } else {
            const auto& result = decoder.Decode(
                index == 0 ? Otlp::Encoding::kProtobuf : Otlp::Encoding::kJson, body);
            if (!result.ok) std::abort();
          }
        }
        done += spans;
        now = IntakeBench::ThreadCpuSeconds();
      }
      variant.nsPerSpan.push_back((now - start) * 1e9 / static_cast<double>(done));
    }
  }
  for (auto& variant : variants) {
    std::sort(variant.nsPerSpan.begin(), variant.nsPerSpan.end());
    std::printf("%-15s ns per span: min %.0f median %.0f max %.0f\n", variant.name,
                variant.nsPerSpan.front(), variant.nsPerSpan[variant.nsPerSpan.size() / 2],
                variant.nsPerSpan.back());
  }
  return 0;
}
