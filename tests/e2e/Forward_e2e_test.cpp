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
#include <map>
#include <memory>
#include <mutex>
#include <regex>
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

// The spans a capture folder's files hold, by span id, each with its
// resource.
std::map<std::uint64_t, std::pair<pylo::otlp::v1::Resource, pylo::otlp::v1::Span>> CapturedSpans(
    const fs::path& directory) {
  std::map<std::uint64_t, std::pair<pylo::otlp::v1::Resource, pylo::otlp::v1::Span>> spans;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (!entry.path().filename().string().starts_with("spans-")) continue;
    for (const auto& record : CaptureTest::ReadCapture(entry.path().string()).records) {
      pylo::otlp::v1::ExportTraceServiceRequest request;
      if (!request.ParseFromString(record.payload)) continue;
      for (const auto& resource : request.resource_spans()) {
        for (const auto& scope : resource.scope_spans()) {
          for (const auto& span : scope.spans()) {
            std::uint64_t id = 0;
            for (const char c : span.span_id()) id = id << 8 | static_cast<unsigned char>(c);
            spans[id] = {resource.resource(), span};
          }
        }
      }
    }
  }
  return spans;
}

// A second pylo whose OTLP doors (and none other) are on 127.0.0.2: the
// backend of a forwarding pylo in the same namespace. `decoding`: its
// statistics and API are on, so that it decodes what its doors take and
// refuses what its decoder refuses, as a gateway does; the forwarding pylo's
// must then be off (the API's TCP port 6832 has no address of its own).
void StartReceivingPylo(Harness& receiver, bool decoding = false) {
  json receiving = receiver.BaseConfig();
  receiving["sornServices"]["enabled"] = decoding;
  receiving["localApi"] = {{"socketPath", ""}};
  receiving["udp"] = {{"address", "127.0.0.2"}, {"binaryPort", 0}};
  receiving["admin"] = {{"address", "127.0.0.2"}};
  receiving["sampling"] = {{"port", 0}};
  receiving["jaegerHttp"] = {{"port", 0}};
  receiving["zipkin"] = {{"port", 0}};
  receiving["otlp"] = {{"address", "127.0.0.2"}};
  receiving["otlpGrpc"] = {{"address", "127.0.0.2"}};
  receiver.Start(receiving);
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
  const std::regex waiting(
      "\"forward\":\"waiting for a retry until [^\"]+: connection refused to 127.0.0.1:24317\"");
  ASSERT_TRUE(WaitUntil(
      [&] {
        health = Shell("curl -s http://127.0.0.1:14271/health");
        return std::regex_search(health, waiting);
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
  // The intake's count and the forwarder's meet, as docs/metrics.md has it.
  EXPECT_EQ(Counter("pylo_decoded_spans_total"),
            Counter("pylo_forward_spans_total{result=\"sent\"}") +
                Counter("pylo_forward_spans_total{result=\"rejected\"}") +
                Counter("pylo_forward_spans_total{result=\"lost\"}"));
  EXPECT_TRUE(pylo.WaitForLineMatching(ResumedLine("http://127.0.0.1:24317")));
  EXPECT_EQ(ForwardPart(), "ok");
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

// No backend where the endpoint points, and no span: the forwarder looks
// at the backend as it starts, so /health names the refused connection
// (the part down, the service healthy) and the log says it, before any
// span; it looks again while nothing is to be sent, so the part turns "ok"
// once a backend listens there, nothing sent to it.
TEST(ForwardE2e, AWrongEndpointShowsBeforeAnySpan) {
  Harness pylo;
  json config = ForwardingConfig(pylo);
  config["forward"]["maxRetryIntervalSeconds"] = 2;
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  std::pair<std::string, json> health;
  ASSERT_TRUE(WaitUntil(
      [&] {
        health = Health();
        return health.first == "200" && ForwardPart() == "connection refused to 127.0.0.1:24317";
      },
      30s))
      << health.second.dump();
  EXPECT_TRUE(pylo.WaitForLine(
      "Cannot forward to http://127.0.0.1:24317: connection refused to 127.0.0.1:24317; tried "
      "again."));
  EXPECT_EQ(Counter("pylo_forward_state{state=\"down\"}"), 1u) << Scrape("pylo_forward_state");
  EXPECT_EQ(Counter("pylo_forward_requests_total{result=\"failed\"}"), 0u);

  Receiver receiver;
  EXPECT_TRUE(WaitUntil([] { return ForwardPart() == "ok"; }, 30s)) << ForwardPart();
  EXPECT_EQ(Counter("pylo_forward_state{state=\"ok\"}"), 1u) << Scrape("pylo_forward_state");
  EXPECT_EQ(Counter("pylo_forward_state{state=\"down\"}"), 0u);
  EXPECT_TRUE(pylo.WaitForLineMatching(ResumedLine("http://127.0.0.1:24317")));
  EXPECT_EQ(receiver.Calls(), 0);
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
// a host that loses spans alerts at once, a host whose credentials the
// backend refuses alerts after five minutes, and one whose backend rejects
// spans alerts at once.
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
  // at minute 11; "held" has its token refused from minute 6 on;
  // "rejecting" has 20 spans rejected at minute 11.
  std::string fixed;
  fixed += series("pylo_forward_oldest_unsent_seconds", "down:14271", "0x5 0+60x35");
  fixed += series("pylo_forward_backlog_bytes", "down:14271", "1000x5 1000+100000x35");
  fixed += series("pylo_forward_oldest_unsent_seconds", "fine:14271", "0x40");
  fixed += series("pylo_forward_backlog_bytes", "fine:14271", "1000+1000x40");
  fixed += series("pylo_forward_spans_total", "fine:14271", "0x40", "result=\"lost\",");
  fixed += series("pylo_forward_spans_total", "lossy:14271", "0x10 50x30", "result=\"lost\",");
  fixed += series("pylo_forward_state", "held:14271", "0x5 1x35", "state=\"held\",");
  fixed += series("pylo_forward_state", "fine:14271", "0x40", "state=\"held\",");
  fixed += series("pylo_forward_spans_total", "fine:14271", "0x40", "result=\"rejected\",");
  fixed +=
      series("pylo_forward_spans_total", "rejecting:14271", "0x10 20x30", "result=\"rejected\",");
  // Each alert's label beyond the series' own, and its summary after the
  // instance.
  const std::map<std::string, std::pair<std::string, std::string>> said = {
      {"PyloForwardBacklogGrowing", {"", " cannot forward: its backlog grows"}},
      {"PyloForwardLoss", {"result: lost", " lost spans it could not forward"}},
      {"PyloForwardCredentialsRefused",
       {"state: held", " holds its spans: the backend refuses its credentials"}},
      {"PyloForwardRejected", {"result: rejected", " forwarded spans the backend rejected"}},
  };
  const auto alert = [&said](const std::string& name, int minute, const std::string& instance) {
    std::string text = "      - eval_time: " + std::to_string(minute) +
                       "m\n        alertname: " + name + "\n        exp_alerts:";
    if (instance.empty()) return text + " []\n";
    const auto& [label, summary] = said.at(name);
    return text + "\n          - exp_labels:\n              instance: " + instance +
           "\n              job: pylo\n" + (label.empty() ? "" : "              " + label + "\n") +
           "            exp_annotations:\n              summary: \"pylo on " + instance + summary +
           "\"\n";
  };
  std::ofstream(dir / "rules-test.yml")
      << "rule_files:\n  - rules.yml\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
      << "    input_series:\n"
      << fixed << "    alert_rule_test:\n"
      << alert("PyloForwardBacklogGrowing", 18, "")
      << alert("PyloForwardBacklogGrowing", 30, "down:14271") << alert("PyloForwardLoss", 9, "")
      << alert("PyloForwardLoss", 12, "lossy:14271")
      << alert("PyloForwardCredentialsRefused", 9, "")
      << alert("PyloForwardCredentialsRefused", 12, "held:14271")
      << alert("PyloForwardRejected", 9, "") << alert("PyloForwardRejected", 12, "rejecting:14271");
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
    StartReceivingPylo(receiver);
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

// Spans past every bound of a receiver's (here a second pylo's own 4317
// door: 1,024 attributes, events and links a span, resource and event, 64 KiB
// a string), each in its own datagram from a service of its own, among a
// steady service's 1,000 spans in requests they share: every span arrives,
// the steady service's whole, the others cut with their dropped counts, and
// the backend rejects nothing. (Every bound at once does not fit in one
// datagram: three spans share them.)
TEST(ForwardE2e, SpansPastTheBoundsOfABackendCostNoOtherSpan) {
  namespace jt = jaegertracing::thrift;
  Harness receiver;
  StartReceivingPylo(receiver, true);
  ASSERT_TRUE(receiver.WaitForLine(PyloE2e::kRunning));
  Harness pylo;
  json config = ForwardingConfig(pylo);
  config["sornServices"]["enabled"] = false;
  config["localApi"] = {{"socketPath", ""}};
  config["forward"]["endpoint"] = "http://127.0.0.2:4317";
  config["forward"]["timeoutSeconds"] = 30;
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));

  // Span 5001: 2,000 tags, references and logs. Span 5002: 2,000 process
  // tags and a 30,000-byte tag of invalid UTF-8. Span 5003: a log of 2,000
  // fields.
  const auto tags = [](int count) {
    std::vector<jt::Tag> list;
    for (int i = 0; i < count; ++i) {
      jt::Tag tag;
      tag.key = std::to_string(i);
      tag.vType = jt::TagType::LONG;
      tag.__set_vLong(i);
      list.push_back(tag);
    }
    return list;
  };
  std::vector<jt::Batch> heavy = {Batch(5001, 1), Batch(5002, 1), Batch(5003, 1)};
  for (auto& batch : heavy) batch.process.serviceName = "heavy";
  jt::Span& many = heavy[0].spans[0];
  many.__set_tags(tags(2000));
  for (int i = 1; i <= 2000; ++i) {
    jt::SpanRef ref;
    ref.refType = jt::SpanRefType::FOLLOWS_FROM;
    ref.traceIdLow = 7;
    ref.spanId = i;
    many.references.push_back(ref);
    jt::Log log;
    log.timestamp = i;
    many.logs.push_back(log);
  }
  many.__isset.references = true;
  many.__isset.logs = true;
  heavy[1].process.__set_tags(tags(2000));
  heavy[1].spans[0].__set_tags({AgentDatagram::StringTag("bad", std::string(30000, '\xff'))});
  jt::Log fields;
  fields.fields = tags(2000);
  heavy[2].spans[0].__set_logs({fields});

  // 100 datagrams of 10 steady spans, a heavy one after every 25th.
  for (std::uint64_t b = 0; b < 100; ++b) {
    ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(Batch(1 + b * 10, 10))));
    if (b % 25 == 24 && b / 25 < heavy.size()) {
      const std::string datagram = AgentDatagram::EmitBatch(heavy[b / 25]);
      ASSERT_LE(datagram.size(), 65507u);
      ASSERT_TRUE(Harness::SendUdp(datagram));
    }
    if (b % 20 == 19) std::this_thread::sleep_for(5ms);
  }
  auto all = Range(1, 1000);
  all.insert({5001, 5002, 5003});
  std::map<std::uint64_t, std::pair<pylo::otlp::v1::Resource, pylo::otlp::v1::Span>> spans;
  ASSERT_TRUE(WaitUntil(
      [&] {
        spans = CapturedSpans(receiver.CaptureDir());
        return spans.size() >= all.size();
      },
      60s))
      << spans.size()
      << " spans in the receiver's capture; the forwarder: " << Scrape("pylo_forward_spans_total");
  std::set<std::uint64_t> ids;
  for (const auto& [id, span] : spans) ids.insert(id);
  EXPECT_EQ(ids, all);
  const auto& cut = spans[5001].second;
  EXPECT_EQ(cut.attributes_size(), 1024);
  EXPECT_EQ(cut.dropped_attributes_count(), 976u);
  EXPECT_EQ(cut.links_size(), 1024);
  EXPECT_EQ(cut.dropped_links_count(), 976u);
  EXPECT_EQ(cut.events_size(), 1024);
  EXPECT_EQ(cut.dropped_events_count(), 976u);
  const auto& [resource, repaired] = spans[5002];
  EXPECT_EQ(resource.attributes_size(), 1024);
  EXPECT_EQ(resource.dropped_attributes_count(), 977u);  // the service name and 2,000 tags
  EXPECT_EQ(repaired.attributes(0).value().string_value().size(), 65535u);  // 21,845 U+FFFD
  ASSERT_EQ(spans[5003].second.events_size(), 1);
  EXPECT_EQ(spans[5003].second.events(0).dropped_attributes_count(), 976u);
  // A refused request is in the receiver's capture too: every span counted
  // sent, none rejected.
  EXPECT_TRUE(WaitUntil(
      [&] { return Counter("pylo_forward_spans_total{result=\"sent\"}") == all.size(); }, 30s))
      << Scrape("pylo_forward_spans_total");
  EXPECT_EQ(Counter("pylo_forward_spans_total{result=\"rejected\"}"), 0u);
  // The receiver's decoder took them all.
  EXPECT_EQ(Shell("curl -s http://127.0.0.2:14271/metrics | grep '^pylo_otlp_grpc_spans_total'"),
            "pylo_otlp_grpc_spans_total{result=\"accepted\"} 1003\n"
            "pylo_otlp_grpc_spans_total{result=\"refused\"} 0\n");
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  receiver.Signal(SIGTERM);
  EXPECT_EQ(receiver.WaitExit(), 0);
}
