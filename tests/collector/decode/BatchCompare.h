#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <thrift/protocol/TJSONProtocol.h>

#include "collector/decode/ThriftDatagram.h"
#include "collector/thrift/Agent.h"

// The generated reader as the span processor runs it, and a comparison of
// decoded batches that sees every field, set or not, every flag and every
// bit of a double: what the fast batch reader must match.
namespace BatchCompare {

namespace detail {
// Batches are swapped, never copied, as the span processor does: a copy
// would load enumerations that may hold any number a sender wrote.
struct Capture : jaegertracing::agent::thrift::AgentIf {
  explicit Capture(jaegertracing::thrift::Batch& into) : into(into) {}
  void emitZipkinBatch(const std::vector<twitter::zipkin::thrift::Span>&) override {}
  void emitBatch(const jaegertracing::thrift::Batch& batch) override {
    swap(into, const_cast<jaegertracing::thrift::Batch&>(batch));
    delivered = true;
  }
  jaegertracing::thrift::Batch& into;
  bool delivered = false;
};
}  // namespace detail

// Whether the generated dispatch delivers a batch for the datagram (not on an
// error or another call), and that batch.
inline bool GeneratedRead(const std::string& datagram, jaegertracing::thrift::Batch& batch) {
  auto input = std::make_shared<DatagramTransport>();
  auto protocol = std::make_shared<DatagramProtocol>(input);
  auto output = std::make_shared<apache::thrift::transport::TMemoryBuffer>(1024);
  auto outputProtocol = std::make_shared<apache::thrift::protocol::TJSONProtocol>(output);
  auto handler = std::make_shared<detail::Capture>(batch);
  jaegertracing::agent::thrift::AgentProcessor processor(handler);
  const auto length = static_cast<std::uint16_t>(datagram.size());
  input->Observe(datagram.data(), length);
  protocol->SetSizeLimits(length);
  try {
    processor.process(protocol, outputProtocol, nullptr);
  } catch (const std::exception&) {
    return false;
  }
  return handler->delivered;
}

namespace detail {
class Differ {
 public:
  void Check(const char* what, bool same) {
    if (!same) {
      out_ << what << " differs; ";
    }
  }
  template <typename T>
  void Raw(const char* what, const T& a, const T& b) {
    Check(what, std::memcmp(&a, &b, sizeof(T)) == 0);
  }
  void Batch(const jaegertracing::thrift::Batch& a, const jaegertracing::thrift::Batch& b) {
    Check("serviceName", a.process.serviceName == b.process.serviceName);
    Check("process.__isset.tags", a.process.__isset.tags == b.process.__isset.tags);
    Tags("process.tags", a.process.tags, b.process.tags);
    Check("spans.size", a.spans.size() == b.spans.size());
    for (std::size_t i = 0; i < a.spans.size() && i < b.spans.size(); ++i) {
      Span(a.spans[i], b.spans[i]);
    }
  }
  // `a` holds b's service name, no process tags, and in order those of b's
  // spans that `keep` takes.
  template <typename Keep>
  void Selected(const jaegertracing::thrift::Batch& a, const jaegertracing::thrift::Batch& b,
                Keep keep) {
    Check("serviceName", a.process.serviceName == b.process.serviceName);
    Check("process.tags", !a.process.__isset.tags && a.process.tags.empty());
    std::size_t kept = 0;
    for (const auto& span : b.spans) {
      if (!keep(span)) continue;
      if (kept < a.spans.size()) Span(a.spans[kept], span);
      ++kept;
    }
    Check("spans.size", kept == a.spans.size());
  }
  std::string Text() const { return out_.str(); }

 private:
  void Span(const jaegertracing::thrift::Span& a, const jaegertracing::thrift::Span& b) {
    Check("traceIdLow", a.traceIdLow == b.traceIdLow);
    Check("traceIdHigh", a.traceIdHigh == b.traceIdHigh);
    Check("spanId", a.spanId == b.spanId);
    Check("parentSpanId", a.parentSpanId == b.parentSpanId);
    Check("operationName", a.operationName == b.operationName);
    Check("flags", a.flags == b.flags);
    Check("startTime", a.startTime == b.startTime);
    Check("duration", a.duration == b.duration);
    Check("span.__isset.references", a.__isset.references == b.__isset.references);
    Check("span.__isset.tags", a.__isset.tags == b.__isset.tags);
    Check("span.__isset.logs", a.__isset.logs == b.__isset.logs);
    Check("references.size", a.references.size() == b.references.size());
    for (std::size_t i = 0; i < a.references.size() && i < b.references.size(); ++i) {
      const auto& x = a.references[i];
      const auto& y = b.references[i];
      Raw("refType", x.refType, y.refType);
      Check("ref ids",
            x.traceIdLow == y.traceIdLow && x.traceIdHigh == y.traceIdHigh && x.spanId == y.spanId);
    }
    Tags("span.tags", a.tags, b.tags);
    Check("logs.size", a.logs.size() == b.logs.size());
    for (std::size_t i = 0; i < a.logs.size() && i < b.logs.size(); ++i) {
      Check("timestamp", a.logs[i].timestamp == b.logs[i].timestamp);
      Tags("log.fields", a.logs[i].fields, b.logs[i].fields);
    }
  }
  void Tags(const char* what, const std::vector<jaegertracing::thrift::Tag>& a,
            const std::vector<jaegertracing::thrift::Tag>& b) {
    Check(what, a.size() == b.size());
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const auto& x = a[i];
      const auto& y = b[i];
      Check("key", x.key == y.key);
      Raw("vType", x.vType, y.vType);
      Check("vStr", x.vStr == y.vStr);
      Raw("vDouble", x.vDouble, y.vDouble);
      Check("vBool", x.vBool == y.vBool);
      Check("vLong", x.vLong == y.vLong);
      Check("vBinary", x.vBinary == y.vBinary);
      Check("tag.__isset",
            x.__isset.vStr == y.__isset.vStr && x.__isset.vDouble == y.__isset.vDouble &&
                x.__isset.vBool == y.__isset.vBool && x.__isset.vLong == y.__isset.vLong &&
                x.__isset.vBinary == y.__isset.vBinary);
    }
  }

  std::ostringstream out_;
};
}  // namespace detail

// Empty when `selected` is what a selecting reader should make of `whole`:
// its service name and the spans `keep` takes, each the same in every field
// and flag.
template <typename Keep>
std::string SelectedDifferences(const jaegertracing::thrift::Batch& selected,
                                const jaegertracing::thrift::Batch& whole, Keep keep) {
  detail::Differ differ;
  differ.Selected(selected, whole, keep);
  return differ.Text();
}

// Empty when the two batches are the same in every field and flag.
inline std::string Differences(const jaegertracing::thrift::Batch& a,
                               const jaegertracing::thrift::Batch& b) {
  detail::Differ differ;
  differ.Batch(a, b);
  return differ.Text();
}

}  // namespace BatchCompare
