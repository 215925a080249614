// The OTLP/HTTP intake as today's SDKs use it: the OpenTelemetry Node.js SDK
// with its protobuf and its JSON exporter, from the npm registry
// (tests/e2e/otel-node, installed into the build folder by the
// otel_node_clients_install set-up), send to the endpoint of
// OTEL_EXPORTER_OTLP_ENDPOINT. What the API counts per (service, operation)
// is what each exporter reported as exported, and the capture holds every
// request body as a payload of its format (2 protobuf, 3 JSON), the large
// ones in continued records, read back by read_capture.py. Then hostile
// requests, by curl and by a raw socket, each answered as OTLP says while
// the intake goes on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/NodeScript.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/Shell.h"
#include "tests/support/TaggedJson.h"
#include "tests/support/WaitUntil.h"

namespace OtlpClientsCases {
namespace {

using namespace StreamTest;
using namespace std::chrono_literals;
using PyloE2e::kApiPort;
using ::Testing::CounterValues;
using ::Testing::kErrorCounts;
using ::Testing::Shell;

constexpr std::uint16_t kOtlpPort = 4318;
const std::string kUrl = "http://127.0.0.1:4318/v1/traces";

using Counts = std::map<std::string, double>;  // "service/operation" -> value

struct Sent {
  Counts invocations, errors;
  std::uint64_t requests = 0;
};

// Runs tests/e2e/otel-node/spans.js with one exporter.
Sent RunExporter(const std::string& encoding, const std::filesystem::path& out) {
  const auto report = PyloE2e::RunNodeScript("OTEL_EXPORTER_OTLP_ENDPOINT=http://127.0.0.1:4318 ",
                                             PYLO_OTEL_NODE_DIR, "tests/e2e/otel-node/spans.js",
                                             encoding, out, "requests");
  return {report.invocations, report.errors, report.carriers};
}

// curl's answer: "<status> <body>" (and the Retry-After header when asked).
std::string Curl(const std::string& arguments) {
  return Shell("curl -s -S -o - -w ' %{http_code}' " + arguments + " 2>&1");
}

// The samples of the admin port's /metrics whose series start with prefix.
std::string Metrics(const std::string& prefix) {
  return Shell("curl -s http://127.0.0.1:14271/metrics | grep -v '^#' | grep -F '" + prefix + "'");
}

class OtlpClientsE2e : public PyloE2e::TokenE2e {};

TEST_F(OtlpClientsE2e, SdkExportsAreCountedAndCaptured) {
  const Answer created =
      Send(kApiPort,
           Request(kQueries, "create", QueryCreate({{kInvocations}, {kErrorCounts}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_TRUE(pylo_.WaitForLine("OTLP/HTTP listener on localhost port 4318"));

  Sent expected;
  std::map<std::string, std::uint64_t> requests;
  for (const std::string encoding : {"proto", "json"}) {
    const Sent sent = RunExporter(encoding, pylo_.Dir() / (encoding + ".json"));
    EXPECT_GE(sent.invocations.size(), 6u) << encoding;
    double errors = 0;
    for (const auto& [pair, count] : sent.errors) errors += count;
    EXPECT_GT(errors, 0) << encoding;
    for (const auto& [pair, count] : sent.invocations) {
      expected.invocations[pair] = count;
      expected.errors[pair] = sent.errors.at(pair);
    }
    requests[encoding] = sent.requests;
  }

  Counts invocations, errors;
  EXPECT_TRUE(::Testing::WaitUntil(
      [&] {
        const Answer executed = Send(kApiPort, Request(kQueries, "execute", ById(query), Admin()));
        invocations = CounterValues(executed.output, kInvocations);
        errors = CounterValues(executed.output, kErrorCounts);
        return invocations == expected.invocations && errors == expected.errors;
      },
      60s, 100ms));
  EXPECT_EQ(invocations, expected.invocations);
  EXPECT_EQ(errors, expected.errors);
  EXPECT_EQ(pylo_.CountLines("error pylo"), 0u);
  // The listener counted every request it took, and the spans the API counts.
  double spans = 0;
  for (const auto& [pair, count] : expected.invocations) spans += count;
  EXPECT_EQ(Metrics("pylo_otlp_requests_total{result=\"accepted\"} "),
            "pylo_otlp_requests_total{result=\"accepted\"} " +
                std::to_string(requests["proto"] + requests["json"]) + "\n");
  EXPECT_EQ(Metrics("pylo_otlp_spans_total{"),
            "pylo_otlp_spans_total{result=\"accepted\"} " +
                std::to_string(static_cast<std::uint64_t>(spans)) +
                "\npylo_otlp_spans_total{result=\"refused\"} 0\n");

  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);
  const std::string read =
      Shell("/usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) + "/tests/e2e/read_capture.py '" +
            pylo_.CaptureDir().string() + "'");
  const json capture = json::parse(read, nullptr, false);
  ASSERT_TRUE(capture.is_object()) << read;
  EXPECT_EQ(capture["problems"], json::array()) << read;
  // Every exported body, by its format; the large ones continued.
  EXPECT_EQ(capture["formats"], (json{{"2", requests["proto"]}, {"3", requests["json"]}})) << read;
  EXPECT_GT(capture["continued"].get<int>(), 0) << read;
  for (const auto& [pair, count] : expected.invocations) {
    EXPECT_EQ(capture["spans"][pair], (json{count, expected.errors.at(pair)})) << pair;
  }
}

// The SDK left at its default endpoint, http://localhost:4318, where Node
// resolves ::1 first: the hosts file says so (after the start, which
// resolved "localhost" with the harness's stock one), and Node tries no
// other address after a refusal, as Node 18 of Debian 12 does by default.
TEST_F(OtlpClientsE2e, TheSdksDefaultEndpointIsReachedWhereNodeTriesIpv6First) {
  const Answer created =
      Send(kApiPort, Request(kQueries, "create", QueryCreate({{kInvocations}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_TRUE(pylo_.WaitForLine("OTLP/HTTP listener on localhost port 4318"));
  std::ofstream(pylo_.Dir() / "hosts") << "::1 localhost ip6-localhost\n127.0.0.1 localhost\n";
  pylo_.MountOver(pylo_.Dir() / "hosts", "/etc/hosts");
  ASSERT_EQ(Shell("getent ahosts localhost | head -1 | cut -d' ' -f1"), "::1\n");

  const auto sent = PyloE2e::RunNodeScript(
      "env -u OTEL_EXPORTER_OTLP_ENDPOINT -u OTEL_EXPORTER_OTLP_TRACES_ENDPOINT "
      "PYLO_E2E_NO_FAMILY_FALLBACK=1 ",
      PYLO_OTEL_NODE_DIR, "tests/e2e/otel-node/spans.js", "proto", pylo_.Dir() / "ipv6.json",
      "requests");
  EXPECT_GE(sent.invocations.size(), 6u);
  Counts invocations;
  EXPECT_TRUE(::Testing::WaitUntil(
      [&] {
        const Answer executed = Send(kApiPort, Request(kQueries, "execute", ById(query), Admin()));
        invocations = CounterValues(executed.output, kInvocations);
        return invocations == sent.invocations;
      },
      60s, 100ms));
  EXPECT_EQ(invocations, sent.invocations);
}

// A connection that sends its head and a few bytes of its body, then
// nothing: closed by the listener at the body deadline, while others are
// served meanwhile.
TEST_F(OtlpClientsE2e, HostileRequestsAreAnsweredAndTheIntakeGoesOn) {
  ASSERT_TRUE(pylo_.WaitForLine("OTLP/HTTP listener on localhost port 4318"));
  const auto dir = pylo_.Dir();
  const std::string json = "-H 'Content-Type: application/json' ";
  const std::string proto = "-H 'Content-Type: application/x-protobuf' ";
  Shell("head -c 5000000 /dev/zero | gzip -9 > '" + (dir / "bomb.gz").string() + "'");
  Shell("printf 'not gzip' > '" + (dir / "bad.gz").string() + "'");
  Shell("printf '\\012\\200\\200\\200\\200\\010' > '" + (dir / "huge.bin").string() + "'");

  // The slow sender starts first and stays through all the others.
  const int slow = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kOtlpPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(slow, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string head =
      "POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n{\"resourceSpans\":";
  ASSERT_EQ(::send(slow, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  const auto slowStart = std::chrono::steady_clock::now();

  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;  // a part of the answer
  };
  const Case cases[] = {
      {"wrong content type", "-H 'Content-Type: text/plain' --data-binary x " + kUrl, " 415"},
      {"no content type", "--data-binary x -H 'Content-Type:' " + kUrl, " 415"},
      {"unknown encoding", json + "-H 'Content-Encoding: br' --data-binary '{}' " + kUrl, " 415"},
      {"GET", kUrl, " 405"},
      {"other path", json + "--data-binary '{}' http://127.0.0.1:4318/v1/metrics", " 404"},
      {"gzip bomb",
       json + "-H 'Content-Encoding: gzip' --data-binary @" + (dir / "bomb.gz").string() + " " +
           kUrl,
       " 413"},
      {"not gzip",
       json + "-H 'Content-Encoding: gzip' --data-binary @" + (dir / "bad.gz").string() + " " +
           kUrl,
       "not valid gzip.\"} 400"},
      {"declared 2^31 bytes", proto + "--data-binary @" + (dir / "huge.bin").string() + " " + kUrl,
       " 400"},
      {"too large", json + "-H 'Content-Length: 5000000' --data-binary '{}' " + kUrl, " 413"},
      {"not JSON", json + "--data-binary '{\"resourceSpans\":[' " + kUrl, "not valid JSON"},
      {"valid", json + "--data-binary '{\"resourceSpans\":[]}' " + kUrl, "{} 200"},
      {"valid protobuf", proto + "--data-binary '' " + kUrl, " 200"},
  };
  for (const auto& c : cases) {
    const std::string answer = Curl(c.arguments);
    EXPECT_NE(answer.find(c.expected), std::string::npos) << c.name << ": " << answer;
  }
  // The slow sender is cut off by the body deadline (10 s of grace), not served.
  pollfd readable{slow, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 30000), 1);
  char byte = 0;
  EXPECT_LE(::recv(slow, &byte, 1, 0), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - slowStart, 25s);
  ::close(slow);
  // And the intake still takes spans.
  EXPECT_NE(Curl(json + "--data-binary '{}' " + kUrl).find("{} 200"), std::string::npos);
  // The two bodies the decoder refused are counted; the others never reached it.
  EXPECT_EQ(Metrics("pylo_otlp_refused_requests_total "), "pylo_otlp_refused_requests_total 2\n");
  // The listener counted each answer by its result (the slow sender got
  // none), and none as a datagram the pool dropped.
  EXPECT_EQ(Metrics("pylo_otlp_requests_total{"),
            "pylo_otlp_requests_total{result=\"accepted\"} 3\n"
            "pylo_otlp_requests_total{result=\"bad_request\"} 3\n"
            "pylo_otlp_requests_total{result=\"not_found\"} 1\n"
            "pylo_otlp_requests_total{result=\"method_not_allowed\"} 1\n"
            "pylo_otlp_requests_total{result=\"too_large\"} 2\n"
            "pylo_otlp_requests_total{result=\"unsupported_media_type\"} 3\n"
            "pylo_otlp_requests_total{result=\"intake_full\"} 0\n"
            "pylo_otlp_requests_total{result=\"stopping\"} 0\n");
  EXPECT_EQ(Metrics("pylo_buffer_pool_drops_total "), "pylo_buffer_pool_drops_total 0\n");
}

// The same attacks on the Jaeger Thrift/HTTP door, the other door of the
// body doors' server: each answered in Jaeger's words and counted once, only
// the bodies that reached the decoder refused there, and the door still
// takes a batch after them.
TEST_F(OtlpClientsE2e, JaegerHttpHostileRequestsAreAnsweredAndTheDoorGoesOn) {
  ASSERT_TRUE(pylo_.WaitForLine("Jaeger Thrift/HTTP listener on localhost port 14268"));
  const auto dir = pylo_.Dir();
  const std::string url = "http://127.0.0.1:14268/api/traces ";
  const std::string thrift = "-H 'Content-Type: application/x-thrift' ";
  const std::string batch =
      std::string(PYLO_SOURCE_DIR) + "/fuzz/corpus/thrift_batch_body/batch-two-spans";
  Shell("head -c 5000000 /dev/zero | gzip -9 > '" + (dir / "bomb.gz").string() + "'");
  Shell("printf 'not gzip' > '" + (dir / "bad.gz").string() + "'");
  // A process whose service name declares 2^31 - 1 bytes.
  Shell("printf '\\014\\000\\001\\013\\000\\001\\177\\377\\377\\377' > '" +
        (dir / "huge.bin").string() + "'");
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;  // a part of the answer
  };
  const Case cases[] = {
      {"JSON", "-H 'Content-Type: application/json' --data-binary '{}' " + url,
       "Unsupported content type: application/json\n 400"},
      {"unknown encoding", thrift + "-H 'Content-Encoding: br' --data-binary x " + url, " 400"},
      {"GET", url, " 405"},
      {"other path", thrift + "--data-binary x http://127.0.0.1:14268/api/spans", " 404"},
      {"gzip bomb",
       thrift + "-H 'Content-Encoding: gzip' --data-binary @" + (dir / "bomb.gz").string() + " " +
           url,
       " 413"},
      {"not gzip",
       thrift + "-H 'Content-Encoding: gzip' --data-binary @" + (dir / "bad.gz").string() + " " +
           url,
       "not valid gzip.\n 400"},
      {"declared 2^31 bytes", thrift + "--data-binary @" + (dir / "huge.bin").string() + " " + url,
       "Unable to process request body: Thrift binary protocol: "},
      {"too large", thrift + "-H 'Content-Length: 5000000' --data-binary x " + url, " 413"},
      {"not a batch", thrift + "--data-binary 'no batch' " + url, " 400"},
      {"a batch", thrift + "--data-binary @" + batch + " " + url, " 202"},
  };
  for (const auto& c : cases) {
    const std::string answer = Curl(c.arguments);
    EXPECT_NE(answer.find(c.expected), std::string::npos) << c.name << ": " << answer;
  }
  EXPECT_EQ(Metrics("pylo_otlp_refused_requests_total "), "pylo_otlp_refused_requests_total 2\n");
  EXPECT_EQ(Metrics("pylo_jaeger_http_"),
            "pylo_jaeger_http_requests_total{result=\"accepted\"} 1\n"
            "pylo_jaeger_http_requests_total{result=\"bad_request\"} 3\n"
            "pylo_jaeger_http_requests_total{result=\"unsupported_media_type\"} 2\n"
            "pylo_jaeger_http_requests_total{result=\"not_found\"} 1\n"
            "pylo_jaeger_http_requests_total{result=\"method_not_allowed\"} 1\n"
            "pylo_jaeger_http_requests_total{result=\"too_large\"} 2\n"
            "pylo_jaeger_http_requests_total{result=\"intake_full\"} 0\n"
            "pylo_jaeger_http_requests_total{result=\"stopping\"} 0\n"
            "pylo_jaeger_http_spans_total{result=\"accepted\"} 2\n");
  EXPECT_EQ(Metrics("pylo_buffer_pool_drops_total "), "pylo_buffer_pool_drops_total 0\n");
}

// The same attacks on the Zipkin v2 door, on the body doors' server too:
// each answered in Zipkin's words and counted once, only the bodies that
// reached the decoder refused there (a span of bad ids alone, its request
// taken), and the door still takes a span list after them.
TEST_F(OtlpClientsE2e, ZipkinHostileRequestsAreAnsweredAndTheDoorGoesOn) {
  ASSERT_TRUE(pylo_.WaitForLine("Zipkin v2 listener on localhost port 9411"));
  const auto dir = pylo_.Dir();
  const std::string url = "http://127.0.0.1:9411/api/v2/spans ";
  const std::string json = "-H 'Content-Type: application/json' ";
  Shell("head -c 5000000 /dev/zero | gzip -9 > '" + (dir / "bomb.gz").string() + "'");
  Shell("printf 'not gzip' > '" + (dir / "bad.gz").string() + "'");
  Shell("head -c 100000 /dev/zero | tr '\\0' '[' > '" + (dir / "deep.json").string() + "'");
  // zipkin.proto3's ListOfSpans of two spans by hand: service "svc",
  // operation "op" (2a 02 "op", 42 05 0a 03 "svc"), the second with a span
  // id of 4 bytes (refused alone).
  const std::string span = "0a0886154a4ba6e91385";
  const std::string named = "2a026f7042050a03737663";
  Shell("python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))' 0a1f" + span +
        "1a084d1e00c0db9010db" + named + "0a1b" + span + "1a044d1e00c0" + named + " > '" +
        (dir / "spans.pb").string() + "'");
  struct Case {
    const char* name;
    std::string arguments;
    std::string expected;  // a part of the answer
  };
  const Case cases[] = {
      {"Thrift", "-H 'Content-Type: application/x-thrift' --data-binary x " + url, " 415"},
      {"unknown encoding", json + "-H 'Content-Encoding: br' --data-binary '[]' " + url, " 415"},
      {"GET", url, " 405"},
      {"v1", json + "--data-binary '[]' http://127.0.0.1:9411/api/v1/spans", "v2 only"},
      {"gzip bomb",
       json + "-H 'Content-Encoding: gzip' --data-binary @" + (dir / "bomb.gz").string() + " " +
           url,
       " 413"},
      {"not gzip",
       json + "-H 'Content-Encoding: gzip' --data-binary @" + (dir / "bad.gz").string() + " " + url,
       "not valid gzip.\n 400"},
      {"too large", json + "-H 'Content-Length: 5000000' --data-binary x " + url, " 413"},
      {"not JSON", json + "--data-binary '[{' " + url, " 400"},
      {"nested 100000 deep", json + "--data-binary @" + (dir / "deep.json").string() + " " + url,
       " 400"},
      {"bad ids", json + R"(--data-binary '[{"traceId":"zz","id":"1"}]' )" + url, " 202"},
      {"a span",
       json + R"(--data-binary '[{"traceId":"86154a4ba6e91385","id":"4d1e00c0db9010db"}]' )" + url,
       " 202"},
      {"protobuf",
       "-H 'Content-Type: application/x-protobuf' --data-binary @" + (dir / "spans.pb").string() +
           " " + url,
       " 202"},
  };
  for (const auto& c : cases) {
    const std::string answer = Curl(c.arguments);
    EXPECT_NE(answer.find(c.expected), std::string::npos) << c.name << ": " << answer;
  }
  EXPECT_EQ(Metrics("pylo_otlp_refused_requests_total "), "pylo_otlp_refused_requests_total 2\n");
  EXPECT_EQ(Metrics("pylo_zipkin_"),
            "pylo_zipkin_requests_total{result=\"accepted\"} 3\n"
            "pylo_zipkin_requests_total{result=\"bad_request\"} 3\n"
            "pylo_zipkin_requests_total{result=\"not_found\"} 1\n"
            "pylo_zipkin_requests_total{result=\"method_not_allowed\"} 1\n"
            "pylo_zipkin_requests_total{result=\"too_large\"} 2\n"
            "pylo_zipkin_requests_total{result=\"unsupported_media_type\"} 2\n"
            "pylo_zipkin_requests_total{result=\"intake_full\"} 0\n"
            "pylo_zipkin_requests_total{result=\"stopping\"} 0\n"
            "pylo_zipkin_spans_total{result=\"accepted\"} 2\n"
            "pylo_zipkin_spans_total{result=\"refused\"} 2\n");
  EXPECT_EQ(Metrics("pylo_buffer_pool_drops_total "), "pylo_buffer_pool_drops_total 0\n");

  // The capture read back by a reader of its own: every body that reached
  // the decoder is kept as received, the two it refused (not JSON, nested
  // too deep) among them, and each span list in both encodings counted as
  // the service counted it.
  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);
  const std::string read =
      Shell("/usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) + "/tests/e2e/read_capture.py '" +
            pylo_.CaptureDir().string() + "'");
  const nlohmann::json capture = nlohmann::json::parse(read, nullptr, false);
  ASSERT_TRUE(capture.is_object()) << read;
  EXPECT_EQ(capture["problems"].size(), 2u) << read;
  EXPECT_EQ(capture["formats"], (nlohmann::json{{"5", 4}, {"6", 1}})) << read;
  EXPECT_EQ(capture["spans"], (nlohmann::json{{"svc/op", {1, 0}}, {"unknown_service/", {1, 0}}}))
      << read;
}

// The daemon's resident set in bytes (0 when it cannot be read).
std::uint64_t Rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// 64 connections each send a body of 4 MiB - 1 bytes but its last byte and
// hold it: 16 of them fill the bodies' 64 MiB bound and are read, the 48
// others wait unread and are answered 503 with Retry-After; resident memory
// rises by about the bound (not by the 256 MiB they declared), and an
// exporter on another connection is answered meanwhile.
class OtlpBodiesE2e : public OtlpClientsE2e {
 protected:
  void SetUp() override {
    Start(Config(), PyloE2e::kResidentMemoryEnv);
    ASSERT_TRUE(pylo_.WaitForLine("OTLP/HTTP listener on localhost port 4318"));
  }
};

TEST_F(OtlpBodiesE2e, HeldBodiesStayWithinTheBudget) {
  // The intake's first request made what every request uses.
  ASSERT_NE(
      Curl("-H 'Content-Type: application/json' --data-binary '{\"resourceSpans\":[]}' " + kUrl)
          .find("{} 200"),
      std::string::npos);
  const std::uint64_t before = Rss(pylo_.Pid());
  ASSERT_GT(before, 0u);
  constexpr int kHeld = 64;
  constexpr std::size_t kBody = (4 << 20) - 1;
  const std::string request =
      "POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
      "Content-Length: " +
      std::to_string(kBody) + "\r\n\r\n" + std::string(kBody - 1, '\0');
  std::vector<int> held;
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (int i = 0; i < kHeld; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kOtlpPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    held.push_back(fd);
    // Each sends until its body is in (read, or in the kernel's buffers) or
    // the daemon refused it and closed.
    senders.emplace_back([fd, &request, &sent] {
      std::size_t off = 0;
      while (off < request.size()) {
        const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
      ++sent;
    });
  }
  for (auto& sender : senders) sender.join();
  std::uint64_t most = Rss(pylo_.Pid());
  // Those past the bound were answered 503 and closed, with the body unread.
  EXPECT_TRUE(::Testing::WaitUntil(
      [&] {
        most = std::max(most, Rss(pylo_.Pid()));
        return Metrics("pylo_otlp_requests_total{result=\"intake_full\"} ") ==
               "pylo_otlp_requests_total{result=\"intake_full\"} 48\n";
      },
      30s))
      << Metrics("pylo_otlp_requests_total{result=\"intake_full\"} ");
  EXPECT_GE(sent.load(), 16);
  // The others are read to their last byte but one: about the bound.
  EXPECT_TRUE(::Testing::WaitUntil(
      [&] {
        most = std::max(most, Rss(pylo_.Pid()));
        return most >= before + (56ull << 20);
      },
      30s))
      << (most - before) / 1024 << " KiB more";
  // A small exporter's request is answered at once meanwhile.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(
      Curl("-H 'Content-Type: application/json' --data-binary '{\"resourceSpans\":[]}' " + kUrl)
          .find("{} 200"),
      std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  most = std::max(most, Rss(pylo_.Pid()));
  EXPECT_LT(most, before + (128ull << 20)) << (most - before) / 1024 << " KiB more";
  std::printf("resident memory with the bodies held: %llu KiB more\n",
              static_cast<unsigned long long>((most - before) / 1024));
  for (const int fd : held) ::close(fd);
}

}  // namespace
}  // namespace OtlpClientsCases
