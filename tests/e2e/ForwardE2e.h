#pragma once

// What the forwarder's end-to-end tests share: the forwarding pylo's
// configuration, spans with known ids by every door, and its counters.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/otlp/trace.pb.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/OtlpReceiver.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

namespace ForwardE2e {

using nlohmann::json;
using PyloE2e::Harness;
using PyloE2e::kOtlpReceiverPort;
using Testing::Shell;
using Testing::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline json ForwardingConfig(const Harness& pylo) {
  json config = pylo.BaseConfig();
  config["udp"] = {{"binaryPort", 6833}};
  // Requests of 512 spans, as the fault tables' bounds on what a retry or a
  // crash may send twice count them.
  config["forward"] = {{"endpoint", "http://127.0.0.1:" + std::to_string(kOtlpReceiverPort)},
                       {"insecure", true},
                       {"timeoutSeconds", 2},
                       {"maxExportBatchSize", 512}};
  return config;
}

// A Jaeger batch of the span ids [first, first + count).
inline jaegertracing::thrift::Batch Batch(std::uint64_t first, std::uint64_t count) {
  auto batch = AgentDatagram::BatchOf("forwarded", std::vector<std::string>(count, "op"));
  for (std::uint64_t i = 0; i < count; ++i) {
    batch.spans[i].spanId = static_cast<std::int64_t>(first + i);
  }
  return batch;
}

inline std::string Hex(std::uint64_t value, int bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = bytes * 2 - 1; i >= 0; --i) hex += kDigits[(value >> (4 * i)) & 0xF];
  return hex;
}

// POSTs a body to the OTLP/HTTP door; true on 200.
inline bool PostOtlp(const Harness& pylo, const std::string& body, const std::string& type) {
  const fs::path file = pylo.Dir() / "body";
  std::ofstream(file, std::ios::binary) << body;
  return Shell("curl -s -o /dev/null -w '%{http_code}' -H 'content-type: " + type +
               "' --data-binary @" + file.string() + " http://127.0.0.1:4318/v1/traces") == "200";
}

inline std::string OtlpProtobuf(std::uint64_t first, std::uint64_t count) {
  pylo::otlp::v1::ExportTraceServiceRequest request;
  auto* resource = request.add_resource_spans();
  auto* attribute = resource->mutable_resource()->add_attributes();
  attribute->set_key("service.name");
  attribute->mutable_value()->set_string_value("forwarded");
  auto* scope = resource->add_scope_spans();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto* span = scope->add_spans();
    std::string id;
    for (int b = 7; b >= 0; --b) id += static_cast<char>(((first + i) >> (8 * b)) & 0xFF);
    span->set_trace_id(std::string(8, '\0') + id);
    span->set_span_id(id);
    span->set_name("op");
    span->set_start_time_unix_nano(1'700'000'000'000'000'000);
    span->set_end_time_unix_nano(1'700'000'000'100'000'000);
  }
  return request.SerializeAsString();
}

inline std::string OtlpJson(std::uint64_t first, std::uint64_t count) {
  json spans = json::array();
  for (std::uint64_t i = 0; i < count; ++i) {
    spans.push_back({{"traceId", Hex(0, 8) + Hex(1, 8)},
                     {"spanId", Hex(first + i, 8)},
                     {"name", "op"},
                     {"startTimeUnixNano", "1700000000000000000"},
                     {"endTimeUnixNano", "1700000000100000000"}});
  }
  return json{
      {"resourceSpans",
       {{{"resource",
          {{"attributes", {{{"key", "service.name"}, {"value", {{"stringValue", "forwarded"}}}}}}}},
         {"scopeSpans", {{{"spans", spans}}}}}}}}
      .dump();
}

inline std::set<std::uint64_t> Range(std::uint64_t first, std::uint64_t count) {
  std::set<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < count; ++i) ids.insert(first + i);
  return ids;
}

inline std::string Scrape(const std::string& prefix) {
  return Shell("curl -s http://127.0.0.1:14271/metrics | grep -v '^#' | grep -F '" + prefix + "'");
}

// Sends the compact datagrams [from, to) of `per` spans each (batch b holds
// the ids from 1 + b * per on), paced so that the intake takes them all.
inline bool SendBatches(std::uint64_t from, std::uint64_t to, std::uint64_t per) {
  for (std::uint64_t b = from; b < to; ++b) {
    if (!Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1 + b * per, per)))) return false;
    if (b % 20 == 19) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits until the capture writer has written `records` records and flushed
// them (it flushes every 5 s): the set the forwarder must account for.
inline bool WaitCaptured(std::uint64_t records) {
  const bool written = WaitUntil(
      [&] {
        return Scrape("pylo_capture_records_total ") ==
               "pylo_capture_records_total " + std::to_string(records) + "\n";
      },
      30s);
  std::this_thread::sleep_for(6s);
  return written;
}

// Sends `batches` compact datagrams of `per` spans (ids from 1 on) and
// waits until they are captured.
inline bool SendCaptured(std::uint64_t batches, std::uint64_t per) {
  return SendBatches(0, batches, per) && WaitCaptured(batches);
}

// A sample of the service's /metrics ("pylo_forward_retries_total",
// "pylo_forward_spans_total{result=\"lost\"}"); 0 when absent.
inline std::uint64_t Counter(const std::string& sample) {
  const std::string line = Scrape(sample + " ");
  return line.empty() ? 0 : std::stoull(line.substr(line.rfind(' ') + 1));
}

// The line saying forwarding to `endpoint` resumed after failures.
inline std::regex ResumedLine(const std::string& endpoint) {
  return std::regex("Forwarding to " + std::regex_replace(endpoint, std::regex("[.]"), "[.]") +
                    " resumed after .+: [0-9]+ tr(y|ies) failed, .+ of it waiting to try again[.]");
}

// /health's status code and body.
inline std::pair<std::string, json> Health() {
  const std::string out =
      Shell("curl -s -w '\\n%{http_code}' http://127.0.0.1:14271/health 2>/dev/null");
  const auto split = out.rfind('\n');
  if (split == std::string::npos) return {};
  return {out.substr(split + 1), json::parse(out.substr(0, split), nullptr, false)};
}

// /health's "forward" part; empty while /health cannot be read.
inline std::string ForwardPart() {
  const json health = Health().second;
  return health.is_object() && health.contains("parts") ? health["parts"].value("forward", "") : "";
}

// The values /health's "forward" part takes while the watch lives, read
// every 50 ms on a thread of its own: a state that lasts a moment is seen
// without the test having to look at the right time.
class ForwardWatch {
 public:
  ForwardWatch() : thread_([this] { Run(); }) {}
  ~ForwardWatch() {
    stop_ = true;
    thread_.join();
  }
  ForwardWatch(const ForwardWatch&) = delete;
  ForwardWatch& operator=(const ForwardWatch&) = delete;

  // Whether one of the values seen matched `pattern` whole.
  bool Seen(const std::string& pattern) const {
    const std::regex matching(pattern);
    std::lock_guard lock(mutex_);
    for (const std::string& value : seen_) {
      if (std::regex_match(value, matching)) return true;
    }
    return false;
  }
  // The values, each change once, for a failure's message.
  std::string Said() const {
    std::lock_guard lock(mutex_);
    std::string said;
    for (const std::string& value : seen_) said += "\n  " + value;
    return said;
  }

 private:
  void Run() {
    while (!stop_) {
      const std::string part = ForwardPart();
      {
        std::lock_guard lock(mutex_);
        if (!part.empty() && (seen_.empty() || seen_.back() != part)) seen_.push_back(part);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;  // guarded by mutex_
  std::thread thread_;             // last: it reads the rest
};

}  // namespace ForwardE2e
