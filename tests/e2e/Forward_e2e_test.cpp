// The forwarder of the real service against a small OTLP/gRPC receiver made
// with the gRPC library: spans of every intake arrive, by span id; a
// backend down at the start gets everything once it is up; a `kill -9`
// mid-send and a restart leave nothing out (duplicates allowed); and the
// documentation's alert rules under `promtool test rules`. And a second
// real pylo as the backend, by OTLP/gRPC and by OTLP/HTTP: its capture
// holds every span the first one took in.

#include <signal.h>

#include <gtest/gtest.h>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "collector/otlp/trace.pb.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/OtlpReceiver.h"
#include "tests/forward/CaptureFiles.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/CaptureFiles.h"
#include "tests/support/Documentation.h"
#include "tests/support/JaegerOtlpTable.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

namespace {

using nlohmann::json;
using PyloE2e::Harness;
using Testing::Shell;
using Testing::WaitUntil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using Receiver = PyloE2e::OtlpReceiver;
using PyloE2e::kOtlpReceiverPort;

json ForwardingConfig(const Harness& pylo) {
  json config = pylo.BaseConfig();
  config["udp"] = {{"binaryPort", 6833}};
  config["forward"] = {{"endpoint", "http://127.0.0.1:" + std::to_string(kOtlpReceiverPort)},
                       {"insecure", true},
                       {"timeoutSeconds", 2}};
  return config;
}

// A Jaeger batch of the span ids [first, first + count).
jaegertracing::thrift::Batch Batch(std::uint64_t first, std::uint64_t count) {
  auto batch = AgentDatagram::BatchOf("forwarded", std::vector<std::string>(count, "op"));
  for (std::uint64_t i = 0; i < count; ++i) {
    batch.spans[i].spanId = static_cast<std::int64_t>(first + i);
  }
  return batch;
}

std::string Hex(std::uint64_t value, int bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (int i = bytes * 2 - 1; i >= 0; --i) hex += kDigits[(value >> (4 * i)) & 0xF];
  return hex;
}

// POSTs a body to the OTLP/HTTP door; true on 200.
bool PostOtlp(const Harness& pylo, const std::string& body, const std::string& type) {
  const fs::path file = pylo.Dir() / "body";
  std::ofstream(file, std::ios::binary) << body;
  return Shell("curl -s -o /dev/null -w '%{http_code}' -H 'content-type: " + type +
               "' --data-binary @" + file.string() + " http://127.0.0.1:4318/v1/traces") == "200";
}

std::string OtlpProtobuf(std::uint64_t first, std::uint64_t count) {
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

std::string OtlpJson(std::uint64_t first, std::uint64_t count) {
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

std::set<std::uint64_t> Range(std::uint64_t first, std::uint64_t count) {
  std::set<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < count; ++i) ids.insert(first + i);
  return ids;
}

std::string Scrape(const std::string& prefix) {
  return Shell("curl -s http://127.0.0.1:14271/metrics | grep -v '^#' | grep -F '" + prefix + "'");
}

// Sends `batches` compact datagrams of `per` spans (ids from 1 on), paced,
// and waits until the capture writer has written and flushed them all (it
// flushes every 5 s): the set the forwarder must account for.
bool SendCaptured(std::uint64_t batches, std::uint64_t per) {
  for (std::uint64_t b = 0; b < batches; ++b) {
    if (!Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1 + b * per, per)))) return false;
    if (b % 20 == 19) std::this_thread::sleep_for(5ms);
  }
  const bool written = WaitUntil(
      [&] {
        return Scrape("pylo_capture_records_total ") ==
               "pylo_capture_records_total " + std::to_string(batches) + "\n";
      },
      30s);
  std::this_thread::sleep_for(6s);
  return written;
}

// One unary export to the OTLP/gRPC door on 127.0.0.1:4317, by the gRPC
// library's own client; true on OK.
bool ExportGrpc(const std::string& message) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:4317", grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  grpc::Slice slice(message);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, "/opentelemetry.proto.collector.trace.v1.TraceService/Export",
                 grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  return done.get_future().get().ok();
}

// The span ids a capture folder's files hold, read independently of the
// service: the receiving pylo captures what its OTLP doors took as protobuf.
std::multiset<std::uint64_t> CapturedIds(const fs::path& directory) {
  std::multiset<std::uint64_t> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (!entry.path().filename().string().starts_with("spans-")) continue;
    for (const auto& record : CaptureTest::ReadCapture(entry.path().string()).records) {
      for (const auto id : ForwardTest::SpanIds(record.payload)) ids.insert(id);
    }
  }
  return ids;
}

}  // namespace

// Compact and binary UDP, OTLP/HTTP protobuf and JSON, sent while the
// backend is down: /health shows "forward" down with the reason (the
// service stays healthy: the part is not vital), and once the backend is up every span arrives,
// once, and is counted sent.
TEST(ForwardE2e, EveryIntakeArrivesAfterTheBackendComesUp) {
  Harness pylo;
  pylo.Start(ForwardingConfig(pylo));
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1, 10))));
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatchBinary(Batch(11, 10)), false, 6833));
  ASSERT_TRUE(PostOtlp(pylo, OtlpProtobuf(21, 10), "application/x-protobuf"));
  ASSERT_TRUE(PostOtlp(pylo, OtlpJson(31, 10), "application/json"));

  std::string health;
  ASSERT_TRUE(WaitUntil(
      [&] {
        health = Shell("curl -s http://127.0.0.1:14271/health");
        return health.find("\"forward\":\"connection refused to 127.0.0.1:24317\"") !=
               std::string::npos;
      },
      30s))
      << health;
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:14271/health"), "200");
  EXPECT_TRUE(pylo.WaitForLineMatching(std::regex("Cannot forward to http://127.0.0.1:24317: .+")));

  Receiver receiver;
  const auto all = Range(1, 40);
  ASSERT_TRUE(WaitUntil([&] { return receiver.HasAll(all); }, 60s));
  EXPECT_EQ(receiver.Ids().size(), 40u);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Scrape("pylo_forward_spans_total{result=\"sent\"}") ==
               "pylo_forward_spans_total{result=\"sent\"} 40\n";
      },
      10s))
      << Scrape("pylo_forward_");
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

// The table of Jaeger spans (every tag type, logs with fields, both
// reference types, kind, error and status tags, 64- and 128-bit ids), sent
// as one compact datagram, arrives as the OTLP the table names, field by
// field.
TEST(ForwardE2e, JaegerSpansArriveAsTheirOtlpFieldByField) {
  Receiver receiver;
  Harness pylo;
  pylo.Start(ForwardingConfig(pylo));
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  const auto cases = JaegerOtlpTable::Cases();
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(JaegerOtlpTable::BatchOf(cases))));
  ASSERT_TRUE(WaitUntil([&] { return receiver.Ids().size() >= cases.size(); }, 30s));
  const auto resources = receiver.Resources();
  ASSERT_EQ(resources.size(), 1u);
  JaegerOtlpTable::Expect(resources[0], cases);
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

// `kill -9` while requests are on their way (a slow backend), then a
// restart: every captured span arrives; those sent twice are at most what
// was acknowledged since the position was last saved.
TEST(ForwardE2e, KillNineMidSendThenRestartLosesNothing) {
  Receiver receiver(400ms);
  Harness pylo;
  json config = ForwardingConfig(pylo);
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  constexpr std::uint64_t kBatches = 3000;
  ASSERT_TRUE(SendCaptured(kBatches, 10));
  ASSERT_TRUE(WaitUntil([&] { return receiver.Ids().size() >= 100; }, 30s));
  ASSERT_LT(receiver.Ids().size(), kBatches * 10) << "the forwarder finished before the kill";
  pylo.Signal(SIGKILL);
  pylo.WaitExit();

  // The same capture folder (the first harness's), started again.
  Harness again;
  again.Start(config);
  ASSERT_TRUE(again.WaitForLine(PyloE2e::kRunning));
  const auto all = Range(1, kBatches * 10);
  ASSERT_TRUE(WaitUntil([&] { return receiver.HasAll(all); }, 120s));
  const auto ids = receiver.Ids();
  std::set<std::uint64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct, all);
  // At most a second's worth of requests again (and the one in flight): the
  // slow backend takes under three requests of 512 spans a second.
  EXPECT_LE(ids.size() - distinct.size(), 2048u) << ids.size();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitExit(), 0);
}

// A backlog past its bound while the backend is away: the oldest unsent
// files go, their spans counted lost exactly (with the warning), and
// everything else arrives once the backend is back: received + lost is
// every span sent.
TEST(ForwardE2e, ABacklogPastItsBoundCountsItsLossExactly) {
  Harness pylo;
  json config = ForwardingConfig(pylo);
  config["spanCapture"]["maxFileNum"] = 2;
  config["spanCapture"]["maxFileSize"] = 2000;
  config["forward"]["maxBacklogBytes"] = 6000;
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  constexpr std::uint64_t kBatches = 200;
  ASSERT_TRUE(SendCaptured(kBatches, 5));
  ASSERT_TRUE(pylo.WaitForLine(
      "The forwarding backlog is past \"/forward/maxBacklogBytes\" (6000 bytes): "));
  Receiver receiver;
  const auto all = Range(1, kBatches * 5);
  std::uint64_t lost = 0;
  std::multiset<std::uint64_t> ids;
  const auto lostNow = [] {
    const std::string line = Scrape("pylo_forward_spans_total{result=\"lost\"}");
    return line.empty() ? 0 : std::stoull(line.substr(line.rfind(' ') + 1));
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        lost = lostNow();
        ids = receiver.Ids();
        const std::set<std::uint64_t> distinct(ids.begin(), ids.end());
        return distinct.size() + lost == all.size();
      },
      90s))
      << ids.size() << " received, " << lost << " lost";
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(ids.size() + lost, all.size());  // nothing sent twice
  for (const auto id : ids) EXPECT_TRUE(all.contains(id)) << id;
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

// The documentation's forwarding alerts: a host whose backend is gone for
// half an hour alerts after twenty minutes, a host that forwards does not,
// a host that loses spans alerts at once.
TEST(ForwardE2e, DocumentedAlertsFire) {
  const std::string doc = Testing::DocumentationText(PYLO_SOURCE_DIR);
  const auto at = doc.find("<!-- forward-alert-rules -->");
  ASSERT_NE(at, std::string::npos);
  const auto start = doc.find('\n', doc.find("```", at)) + 1;
  const std::string rules = doc.substr(start, doc.find("```", start) - start);
  Harness pylo;  // its folder
  const auto dir = pylo.Dir();
  std::ofstream(dir / "rules.yml") << rules;
  const auto series = [](const std::string& name, const std::string& instance,
                         const std::string& values, const std::string& label = "") {
    return "      - series: '" + name + "{" + label + "instance=\"" + instance +
           "\",job=\"pylo\"}'\n        values: '" + values + "'\n";
  };
  // Minutes 0-40: "down" has spans unsent from minute 5 on, its backlog
  // growing; "fine" forwards as its capture grows; "lossy" loses 50 spans
  // at minute 11.
  std::string fixed;
  fixed += series("pylo_forward_oldest_unsent_seconds", "down:14271", "0x5 0+60x35");
  fixed += series("pylo_forward_backlog_bytes", "down:14271", "1000x5 1000+100000x35");
  fixed += series("pylo_forward_oldest_unsent_seconds", "fine:14271", "0x40");
  fixed += series("pylo_forward_backlog_bytes", "fine:14271", "1000+1000x40");
  fixed += series("pylo_forward_spans_total", "fine:14271", "0x40", "result=\"lost\",");
  fixed += series("pylo_forward_spans_total", "lossy:14271", "0x10 50x30", "result=\"lost\",");
  const auto alert = [](const std::string& name, int minute, const std::string& instance) {
    std::string text = "      - eval_time: " + std::to_string(minute) +
                       "m\n        alertname: " + name + "\n        exp_alerts:";
    if (instance.empty()) return text + " []\n";
    return text + "\n          - exp_labels:\n              instance: " + instance +
           "\n              job: pylo\n" +
           (name == "PyloForwardLoss" ? "              result: lost\n" : "") +
           "            exp_annotations:\n              summary: \"pylo on " + instance +
           (name == "PyloForwardLoss" ? " lost spans it could not forward\"\n"
                                      : " cannot forward: its backlog grows\"\n");
  };
  std::ofstream(dir / "rules-test.yml")
      << "rule_files:\n  - rules.yml\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
      << "    input_series:\n"
      << fixed << "    alert_rule_test:\n"
      << alert("PyloForwardBacklogGrowing", 18, "")
      << alert("PyloForwardBacklogGrowing", 30, "down:14271") << alert("PyloForwardLoss", 9, "")
      << alert("PyloForwardLoss", 12, "lossy:14271");
  const std::string tested =
      Shell("cd " + dir.string() + " && promtool test rules rules-test.yml 2>&1; echo \"exit=$?\"");
  EXPECT_NE(tested.find("SUCCESS"), std::string::npos) << tested;
  EXPECT_NE(tested.find("exit=0"), std::string::npos) << tested;
}

// A second pylo as the backend, by each protocol: every door of the
// forwarding pylo (compact and binary UDP, OTLP/HTTP protobuf and JSON,
// OTLP/gRPC) takes spans in, and the receiving pylo's capture files hold
// every one of them. The receiver's doors are on 127.0.0.2, the
// forwarder's on localhost (127.0.0.1 and ::1), in the same namespace.
TEST(ForwardE2e, EveryIntakeArrivesInASecondPylo) {
  struct Row {
    const char* protocol;
    const char* endpoint;
  };
  for (const Row& row : {Row{"grpc", "http://127.0.0.2:4317"},
                         Row{"http/protobuf", "http://127.0.0.2:4318/v1/traces"}}) {
    SCOPED_TRACE(row.protocol);
    Harness receiver;
    json receiving = receiver.BaseConfig();
    receiving["sornServices"]["enabled"] = false;
    receiving["localApi"] = {{"socketPath", ""}};
    receiving["udp"] = {{"address", "127.0.0.2"}, {"binaryPort", 0}};
    receiving["admin"] = {{"address", "127.0.0.2"}};
    receiving["sampling"] = {{"port", 0}};
    receiving["otlp"] = {{"address", "127.0.0.2"}};
    receiving["otlpGrpc"] = {{"address", "127.0.0.2"}};
    receiver.Start(receiving);
    ASSERT_TRUE(receiver.WaitForLine(PyloE2e::kRunning));

    // Its mounts cover the receiver's: the receiver has read its
    // configuration already.
    Harness pylo;
    json config = ForwardingConfig(pylo);
    config["forward"]["endpoint"] = row.endpoint;
    config["forward"]["protocol"] = row.protocol;
    // No retry from a slow (sanitised, loaded) receiver: a span captured
    // twice is then a fault.
    config["forward"]["timeoutSeconds"] = 30;
    pylo.Start(config);
    ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
    ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1, 10))));
    ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatchBinary(Batch(11, 10)), false, 6833));
    ASSERT_TRUE(PostOtlp(pylo, OtlpProtobuf(21, 10), "application/x-protobuf"));
    ASSERT_TRUE(PostOtlp(pylo, OtlpJson(31, 10), "application/json"));
    ASSERT_TRUE(ExportGrpc(OtlpProtobuf(41, 10)));

    const auto all = Range(1, 50);
    std::multiset<std::uint64_t> ids;
    // The receiver's capture writer flushes every few seconds.
    ASSERT_TRUE(WaitUntil(
        [&] {
          ids = CapturedIds(receiver.CaptureDir());
          return std::includes(ids.begin(), ids.end(), all.begin(), all.end());
        },
        60s))
        << ids.size() << " span ids in the receiver's capture";
    EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()), all);
    EXPECT_EQ(ids.size(), all.size());
    pylo.Signal(SIGTERM);
    EXPECT_EQ(pylo.WaitExit(), 0);
    receiver.Signal(SIGTERM);
    EXPECT_EQ(receiver.WaitExit(), 0);
  }
}
