#pragma once

// Varied Jaeger agent datagrams for the intake benchmarks: emitBatch
// messages of 1 to 8 KB (about 12 spans each), 200 services x 25 operations,
// made from a fixed seed so every program and run sends the same bytes.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/AgentDatagram.h"

namespace IntakeBench {

inline constexpr int kServices = 200;
inline constexpr int kOperations = 25;

// `count` datagrams of minBytes to maxBytes (the defaults: 1 to 8 KB, mean
// about 4.8 KB).
inline std::vector<std::string> MakeDatagrams(int count, std::size_t minBytes = 1024,
                                              std::size_t maxBytes = 8192) {
  namespace jt = jaegertracing::thrift;
  std::mt19937_64 random(14);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const char* const kVerbs[] = {"GET", "POST", "PUT", "DELETE"};
  std::vector<std::string> out;
  while (static_cast<int>(out.size()) < count) {
    // A span is up to about 400 bytes: aim that far below the largest.
    const std::size_t spread = maxBytes > minBytes + 401 ? maxBytes - minBytes - 400 : 1;
    const std::size_t target = minBytes + static_cast<std::size_t>(pick(static_cast<int>(spread)));
    const int service = pick(kServices);
    jt::Batch batch;
    batch.process.serviceName = "svc-" + std::to_string(service);
    batch.process.__set_tags(
        {AgentDatagram::StringTag("hostname", "host-" + std::to_string(pick(9))),
         AgentDatagram::StringTag("client-uuid", std::to_string(random()))});
    std::string encoded;
    for (int i = 0;; ++i) {
      jt::Span span;
      span.traceIdLow = static_cast<std::int64_t>(random());
      span.traceIdHigh = static_cast<std::int64_t>(random());
      span.spanId = static_cast<std::int64_t>(random());
      span.parentSpanId = i == 0 ? 0 : batch.spans.front().spanId;
      const int operation = pick(kOperations);
      span.operationName = std::string(kVerbs[operation % 4]) + " /svc-" + std::to_string(service) +
                           "/op-" + std::to_string(operation);
      span.flags = 1;
      span.startTime = 1700000000000000LL + pick(1000000000);
      span.duration = 10 + pick(2000000);
      jt::Tag status;
      status.key = "http.status_code";
      status.vType = jt::TagType::LONG;
      status.__set_vLong(pick(10) == 0 ? 500 : 200);
      // An item path of random letters and digits: the part of a span that
      // does not repeat from one span to the next.
      std::string url = "/items/";
      for (int c = 20 + pick(100); c > 0; --c) {
        url += "abcdefghijklmnopqrstuvwxyz0123456789"[pick(36)];
      }
      std::vector<jt::Tag> tags = {AgentDatagram::StringTag("component", "http"), status,
                                   AgentDatagram::StringTag("http.url", url)};
      if (status.vLong == 500) {
        jt::Tag error;
        error.key = "error";
        error.vType = jt::TagType::BOOL;
        error.__set_vBool(true);
        tags.push_back(error);
      }
      span.__set_tags(tags);
      batch.spans.push_back(span);
      encoded = AgentDatagram::EmitBatch(batch);
      if (encoded.size() >= target) {
        break;
      }
    }
    if (encoded.size() >= minBytes && encoded.size() <= maxBytes) {
      out.push_back(std::move(encoded));
    }
  }
  return out;
}

}  // namespace IntakeBench
