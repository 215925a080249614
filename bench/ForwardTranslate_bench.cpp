// CPU time per span of the forwarder's translation (Forward::AppendRecord:
// a captured record into the bytes of an OTLP export request) for each
// record format, against the floor of the protobuf library serializing the
// same spans: the ExportTraceServiceRequest messages built from batches
// already decoded (every tag an attribute of its type, logs as events,
// references as links) and written with SerializeToString, message and
// string reused as a tight loop would reuse them.
//
// Spans: the intake benchmarks' --datagrams (512) emitBatch datagrams of 1 to
// 8 KB (bench/JaegerBatches.h, about 12 spans each), as compact and binary
// Thrift datagrams, and each batch as one OTLP export request in protobuf and
// in JSON (bench/OtlpBodies.h). Method: every repetition (--repetitions, at
// least 3) runs the five in turn over all records for about --seconds of CPU
// time each, the order rotating by one per repetition; thread CPU time; per
// format min/median/max of the nanoseconds per span and of its ratio to the
// floor of the same repetition. Timings never fail anything. Before them,
// the JSON records' requests against the library's bytes for the same
// messages: their size, and how many are the very bytes.
//
// Then the request's gzip (forward/Gzip.cpp, as the transport sends it, and
// libdeflate at a few levels to weigh it): the compact records joined into
// requests of --request-spans (8192, "/forward/maxExportBatchSize"'s
// default) as the forwarder batches them, each compressor
// compressing all of them for about --seconds of CPU time, interleaved and
// rotating like the above; per compressor min/median/max of the nanoseconds
// per span, and the compressed size over the request's.
//
// Release build: cmake -DPYLO_BENCH=ON -DPYLO_TESTS=OFF; run
// bench/forward_translate_bench.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "bench/JaegerBatches.h"
#include "bench/OtlpBodies.h"
#include "bench/OtlpFloor.h"
#include "bench/ThreadCpu.h"
#include "collector/decode/BatchReader.h"
#include "collector/otlp/trace.pb.h"
#include "forward/Gzip.h"
#include "forward/Translate.h"
#include "tests/support/AgentDatagram.h"

namespace {

namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;

struct Variant {
  const char* name;
  Scap::Format format;
  std::vector<std::string> records;
  std::vector<double> nsPerSpan;
  std::vector<double> ratio;
};

void Print(const char* name, std::vector<double> values, const char* unit) {
  std::sort(values.begin(), values.end());
  std::printf("%-26s %s: min %.2f median %.2f max %.2f\n", name, unit, values.front(),
              values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv) {
  int datagrams = 512;
  int repetitions = 5;
  double seconds = 1.0;
  std::uint64_t requestSpans = 8192;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--datagrams") == 0) datagrams = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--repetitions") == 0)
      repetitions = std::max(3, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--request-spans") == 0) {
      requestSpans = std::max<std::uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    }
  }
  constexpr int kFormats = 4;
  constexpr int kFloor = kFormats;
  Variant variants[kFormats + 1] = {
      {"compact Thrift", Scap::Format::kJaegerAgent, {}, {}, {}},
      {"binary Thrift", Scap::Format::kJaegerAgentBinary, {}, {}, {}},
      {"OTLP protobuf", Scap::Format::kOtlpProtobuf, {}, {}, {}},
      {"OTLP JSON", Scap::Format::kOtlpJson, {}, {}, {}},
      {"floor", Scap::Format::kJaegerAgent, {}, {}, {}},
  };
  std::vector<jt::Batch> batches;
  std::size_t spans = 0;
  for (const std::string& datagram : IntakeBench::MakeDatagrams(datagrams)) {
    jt::Batch batch;
    if (!ReadEmitBatch(datagram.data(), static_cast<std::uint16_t>(datagram.size()), batch)) {
      std::fprintf(stderr, "a datagram did not decode\n");
      return 1;
    }
    spans += batch.spans.size();
    const auto request = OtlpBench::ToOtlp({batch});
    variants[0].records.push_back(datagram);
    variants[1].records.push_back(AgentDatagram::EmitBatchBinary(batch));
    variants[2].records.push_back(request.SerializeAsString());
    variants[3].records.push_back(OtlpBench::ToJson(request));
    batches.push_back(std::move(batch));
  }
  // Every format gives all its spans, none refused.
  std::string request;
  for (int v = 0; v < kFormats; ++v) {
    std::uint64_t added = 0;
    for (const auto& record : variants[v].records) {
      const auto result = Forward::AppendRecord(variants[v].format, record, request);
      if (result.refused != 0) {
        std::fprintf(stderr, "%s: a record was refused\n", variants[v].name);
        return 1;
      }
      added += result.spans;
      request.clear();
    }
    if (added != spans) {
      std::fprintf(stderr, "%s: %llu spans, not %zu\n", variants[v].name,
                   static_cast<unsigned long long>(added), spans);
      return 1;
    }
  }
  std::printf("%zu records per format, %zu spans\n", batches.size(), spans);
  // A JSON record's request against the library's bytes for the same message.
  std::size_t jsonBytes = 0;
  std::size_t libraryBytes = 0;
  std::size_t same = 0;
  for (std::size_t i = 0; i < variants[3].records.size(); ++i) {
    Forward::AppendRecord(variants[3].format, variants[3].records[i], request);
    jsonBytes += request.size();
    libraryBytes += variants[2].records[i].size();
    same += request == variants[2].records[i] ? 1 : 0;
    request.clear();
  }
  std::printf("OTLP JSON requests: %zu bytes, %.3f of the library's; %zu of %zu byte for byte\n",
              jsonBytes, static_cast<double>(jsonBytes) / static_cast<double>(libraryBytes), same,
              variants[3].records.size());
  v1::ExportTraceServiceRequest message;
  using OtlpBench::Serialize;
  for (int r = 0; r < repetitions; ++r) {
    for (int k = 0; k <= kFormats; ++k) {
      const int index = (r + k) % (kFormats + 1);
      Variant& variant = variants[index];
      std::size_t done = 0;
      const double start = IntakeBench::ThreadCpuSeconds();
      double now = start;
      while (now - start < seconds) {
        if (index == kFloor) {
          for (const auto& batch : batches) Serialize(batch, message, request);
        } else {
          for (const auto& record : variant.records) {
            Forward::AppendRecord(variant.format, record, request);
            request.clear();
          }
        }
        done += spans;
        now = IntakeBench::ThreadCpuSeconds();
      }
      variant.nsPerSpan.push_back((now - start) * 1e9 / static_cast<double>(done));
    }
    for (int v = 0; v < kFormats; ++v) {
      variants[v].ratio.push_back(variants[v].nsPerSpan.back() / variants[kFloor].nsPerSpan.back());
    }
  }
  for (const auto& variant : variants) {
    Print(variant.name, variant.nsPerSpan, "ns per span");
  }
  for (int v = 0; v < kFormats; ++v) {
    Print(variants[v].name, variants[v].ratio, "x the floor");
  }

  // The requests the forwarder would send from the compact records.
  std::vector<std::string> requests(1);
  std::uint64_t inRequest = 0;
  for (const auto& record : variants[0].records) {
    inRequest += Forward::AppendRecord(Scap::Format::kJaegerAgent, record, requests.back()).spans;
    if (inRequest >= requestSpans) {
      requests.emplace_back();
      inRequest = 0;
    }
  }
  if (requests.back().empty()) requests.pop_back();
  // The shipped compressor (forward/Gzip.cpp) and, to weigh it, libdeflate,
  // which the forwarder used before, at a few levels.
  struct Compressor {
    std::string name;
    std::function<std::size_t(const std::string&, std::string&)> compress;
    std::vector<double> nsPerSpan;
    double ratio = 0;
  };
  std::vector<Compressor> compressors;
  Forward::Gzip gzip;
  compressors.push_back({"igzip level 1 (as shipped)",
                         [&gzip](const std::string& request, std::string& body) {
                           body.clear();
                           if (!gzip.Append(request, body)) std::abort();
                           return body.size();
                         },
                         {}});
  std::vector<std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)>>
      deflaters;
  for (int level : {1, 3, 6}) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
    deflaters.emplace_back(compressor, &libdeflate_free_compressor);
    compressors.push_back(
        {"libdeflate level " + std::to_string(level),
         [compressor](const std::string& request, std::string& body) {
           body.resize(libdeflate_gzip_compress_bound(compressor, request.size()));
           return libdeflate_gzip_compress(compressor, request.data(), request.size(), body.data(),
                                           body.size());
         },
         {}});
  }
  std::string body;
  for (int r = 0; r < repetitions; ++r) {
    for (std::size_t k = 0; k < compressors.size(); ++k) {
      Compressor& compressor = compressors[(static_cast<std::size_t>(r) + k) % compressors.size()];
      std::size_t done = 0;
      std::size_t in = 0;
      std::size_t out = 0;
      const double start = IntakeBench::ThreadCpuSeconds();
      double now = start;
      while (now - start < seconds) {
        for (const auto& request : requests) {
          out += compressor.compress(request, body);
          in += request.size();
        }
        done += spans;
        now = IntakeBench::ThreadCpuSeconds();
      }
      compressor.nsPerSpan.push_back((now - start) * 1e9 / static_cast<double>(done));
      compressor.ratio = static_cast<double>(out) / static_cast<double>(in);
    }
  }
  std::printf("%zu requests of up to %llu spans\n", requests.size(),
              static_cast<unsigned long long>(requestSpans));
  for (Compressor& compressor : compressors) {
    Print(compressor.name.c_str(), compressor.nsPerSpan, "ns per span");
    std::printf("%-26s compressed to %.3f of the request\n", compressor.name.c_str(),
                compressor.ratio);
  }
  std::vector<double> shippedOverLibdeflate;
  for (std::size_t r = 0; r < compressors[0].nsPerSpan.size(); ++r) {
    shippedOverLibdeflate.push_back(compressors[0].nsPerSpan[r] / compressors[1].nsPerSpan[r]);
  }
  Print("igzip 1 / libdeflate 1", shippedOverLibdeflate, "x the processor");
  return 0;
}
