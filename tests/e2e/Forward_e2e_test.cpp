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
#include "tests/e2e/ForwardE2e.h"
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

using namespace ForwardE2e;
using Receiver = PyloE2e::OtlpReceiver;

// One unary export to the OTLP/gRPC door on 127.0.0.1:4317, by the gRPC
// library's own client; true on OK.
bool ExportGrpc(const std::string& message) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:4317", grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  return ForwardE2e::ExportGrpc(stub, message, 20s).ok();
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
  // The rest of the doors may still be opening when the forwarder has
  // already failed once: the service is healthy once they are, whatever
  // the forwarder says.
  EXPECT_TRUE(WaitUntil(
      [&] {
        health = Shell("curl -s -w '\\n%{http_code}' http://127.0.0.1:14271/health");
        return health.ends_with("\n200");
      },
      30s))
      << health;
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
  // Compressed, 200 batches took 6,171 bytes, 171 past the bound: a
  // slightly better compression kept every file and lost nothing. Three
  // times as many are far past it.
  constexpr std::uint64_t kBatches = 600;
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
