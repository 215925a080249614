// CPU time per span of the span processor's decoding, for the same spans in
// three encodings: OTLP/HTTP protobuf and OTLP/HTTP JSON (Otlp::Decode: the
// bounds walk, the parse, the mapping into Jaeger batches) and Jaeger's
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
#include "bench/ThreadCpu.h"
#include "collector/decode/BatchReader.h"
#include "collector/decode/OtlpDecoder.h"
#include "collector/otlp/trace.pb.h"

namespace {

namespace jt = jaegertracing::thrift;
namespace v1 = pylo::otlp::v1;

std::string IdBytes(std::int64_t high, std::int64_t low, bool wide) {
  std::string out;
  for (std::int64_t part :
       wide ? std::vector<std::int64_t>{high, low} : std::vector<std::int64_t>{low}) {
    for (int i = 7; i >= 0; --i)
      out.push_back(static_cast<char>(static_cast<std::uint64_t>(part) >> (8 * i)));
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

v1::ExportTraceServiceRequest ToOtlp(const jt::Batch& batch) {
  v1::ExportTraceServiceRequest request;
  auto* resource = request.add_resource_spans();
  auto* name = resource->mutable_resource()->add_attributes();
  name->set_key("service.name");
  name->mutable_value()->set_string_value(batch.process.serviceName);
  for (const auto& tag : batch.process.tags) {
    auto* pair = resource->mutable_resource()->add_attributes();
    pair->set_key(tag.key);
    pair->mutable_value()->set_string_value(tag.vStr);
  }
  auto* scope = resource->add_scope_spans();
  for (const auto& in : batch.spans) {
    auto* span = scope->add_spans();
    span->set_trace_id(IdBytes(in.traceIdHigh | 1, in.traceIdLow, true));
    span->set_span_id(IdBytes(0, in.spanId | 1, false));
    if (in.parentSpanId != 0) span->set_parent_span_id(IdBytes(0, in.parentSpanId, false));
    span->set_name(in.operationName);
    span->set_kind(v1::Span::SPAN_KIND_SERVER);
    span->set_start_time_unix_nano(static_cast<std::uint64_t>(in.startTime) * 1000);
    span->set_end_time_unix_nano(static_cast<std::uint64_t>(in.startTime + in.duration) * 1000);
    for (const auto& tag : in.tags) {
      if (tag.key == "error") {
        span->mutable_status()->set_code(v1::Status::STATUS_CODE_ERROR);
        continue;
      }
      auto* pair = span->add_attributes();
      pair->set_key(tag.key);
      if (tag.vType == jt::TagType::LONG) {
        pair->mutable_value()->set_int_value(tag.vLong);
      } else {
        pair->mutable_value()->set_string_value(tag.vStr);
      }
    }
  }
  return request;
}

// OTLP's JSON mapping of the request (hex ids, 64-bit integers as strings).
std::string ToJson(const v1::ExportTraceServiceRequest& request) {
  auto quoted = [](const std::string& text) { return "\"" + text + "\""; };  // no escapes needed
  auto attributes = [&](const auto& list) {
    std::string out = "[";
    for (const auto& pair : list) {
      if (out.size() > 1) out += ",";
      out += "{\"key\":" + quoted(pair.key()) + ",\"value\":";
      out += pair.value().has_int_value()
                 ? "{\"intValue\":\"" + std::to_string(pair.value().int_value()) + "\"}}"
                 : "{\"stringValue\":" + quoted(pair.value().string_value()) + "}}";
    }
    return out + "]";
  };
  const auto& resource = request.resource_spans(0);
  std::string out = "{\"resourceSpans\":[{\"resource\":{\"attributes\":" +
                    attributes(resource.resource().attributes()) + "},\"scopeSpans\":[{\"spans\":[";
  bool first = true;
  for (const auto& span : resource.scope_spans(0).spans()) {
    if (!first) out += ",";
    first = false;
    out += "{\"traceId\":" + quoted(Hex(span.trace_id())) +
           ",\"spanId\":" + quoted(Hex(span.span_id()));
    if (!span.parent_span_id().empty())
      out += ",\"parentSpanId\":" + quoted(Hex(span.parent_span_id()));
    out += ",\"name\":" + quoted(span.name()) + ",\"kind\":2,\"startTimeUnixNano\":\"" +
           std::to_string(span.start_time_unix_nano()) + "\",\"endTimeUnixNano\":\"" +
           std::to_string(span.end_time_unix_nano()) +
           "\",\"attributes\":" + attributes(span.attributes());
    if (span.status().code() != 0) out += ",\"status\":{\"code\":2}";
    out += "}";
  }
  return out + "]}]}]}";
}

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
    const auto request = ToOtlp(batch);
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
            const auto result =
                Otlp::Decode(index == 0 ? Otlp::Encoding::kProtobuf : Otlp::Encoding::kJson, body);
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
