// The Node.js Jaeger clients as their users run them: jaeger-client (its UDP
// sender, and its HTTP sender) and the OpenTelemetry Jaeger exporter (to
// the agent, and in collector mode), both from the npm registry
// (tests/e2e/jaeger-node, installed into the build folder by the
// jaeger_node_clients_install set-up), send their spans in Thrift's binary
// protocol to their default agent address, UDP 6832 on localhost. A relay
// there keeps a copy of every datagram and forwards it to the service's
// binary port. What the API counts per (service, operation) is what each
// client reported as sent, and the capture holds every datagram of the wire,
// byte for byte, as a record of format 1 (read back by read_capture.py).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sorn/core/common/Base64.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/NodeScript.h"
#include "tests/e2e/TokenE2e.h"
#include "tests/stats_api/StreamClient.h"
#include "tests/support/Shell.h"
#include "tests/support/TaggedJson.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace StreamTest;
using namespace std::chrono_literals;
using PyloE2e::kApiPort;
using ::Testing::CounterValues;
using ::Testing::kErrorCounts;
using ::Testing::Shell;

// The clients' default agent port, where the relay listens.
constexpr std::uint16_t kClientsPort = 6832;
// The service's binary port in this test ("/udp/binaryPort"), behind the relay.
constexpr std::uint16_t kBinaryPort = 6834;

using Counts = std::map<std::string, double>;  // "service/operation" -> value

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Forwards every datagram that reaches 127.0.0.1:`from` to 127.0.0.1:`to`
// and keeps a copy of each, in arrival order.
class UdpRelay {
 public:
  UdpRelay(std::uint16_t from, std::uint16_t to) : to_(Loopback(to)) {
    const sockaddr_in address = Loopback(from);
    const int size = 4 << 20;  // a client's burst must not overflow it
    bound_ = in_ >= 0 && out_ >= 0 &&
             ::setsockopt(in_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0 &&
             ::bind(in_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(in_);
    ::close(out_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  bool Bound() const { return bound_; }
  std::vector<std::string> Datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }

 private:
  void Run() {
    std::vector<char> buffer(65536);
    while (!stop_) {
      pollfd readable{in_, POLLIN, 0};
      if (::poll(&readable, 1, 20) <= 0) continue;  // 20 ms: how soon it sees stop_
      const ssize_t n = ::recv(in_, buffer.data(), buffer.size(), 0);
      if (n < 0) continue;
      {
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
      }
      ::sendto(out_, buffer.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
  }

  const int in_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int out_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in to_;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> datagrams_;  // mutex_
  std::thread thread_;
};

// What one client reported as sent: per pair [invocations, errors], and its
// datagrams.
struct Sent {
  Counts invocations, errors;
  std::uint64_t datagrams = 0;
};

// Runs tests/e2e/jaeger-node/spans.js with one client; fails the test when
// the script does not end well.
Sent RunClient(const std::string& client, const std::filesystem::path& out) {
  const auto report = PyloE2e::RunNodeScript(
      "", PYLO_NODE_CLIENTS_DIR, "tests/e2e/jaeger-node/spans.js", client, out, "datagrams");
  return {report.invocations, report.errors, report.carriers};
}

class NodeClientsE2e : public PyloE2e::TokenE2e {
 protected:
  void SetUp() override {
    json config = Config();
    config["udp"]["binaryPort"] = kBinaryPort;
    Start(config);
  }
};

TEST_F(NodeClientsE2e, BinaryProtocolBatchesAreCountedAndCaptured) {
  const Answer created =
      Send(kApiPort,
           Request(kQueries, "create", QueryCreate({{kInvocations}, {kErrorCounts}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_FALSE(query.empty()) << created.raw.dump();

  UdpRelay relay(kClientsPort, kBinaryPort);
  ASSERT_TRUE(relay.Bound());
  Sent expected;
  for (const std::string client : {"jaeger-client", "opentelemetry"}) {
    const Sent sent = RunClient(client, pylo_.Dir() / (client + ".json"));
    // Several services and operations, errors among them, split over datagrams.
    EXPECT_GE(sent.invocations.size(), 6u) << client;
    EXPECT_GT(sent.datagrams, sent.invocations.size()) << client;
    double errors = 0;
    for (const auto& [pair, count] : sent.errors) errors += count;
    EXPECT_GT(errors, 0) << client;
    for (const auto& [pair, count] : sent.invocations) {
      EXPECT_EQ(expected.invocations.count(pair), 0u) << pair;  // each client its own services
      expected.invocations[pair] = count;
      expected.errors[pair] = sent.errors.at(pair);
    }
    expected.datagrams += sent.datagrams;
  }
  // Every datagram a client reported went over the wire, and nothing else.
  const std::vector<std::string> wire = relay.Datagrams();
  EXPECT_EQ(wire.size(), expected.datagrams);

  // The counts reach what the clients sent.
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

  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);
  const std::filesystem::path sentFile = pylo_.Dir() / "wire.txt";
  {
    std::ofstream out(sentFile);
    for (const auto& datagram : wire) out << "1 " << Sorn::Base64Encode(datagram) << "\n";
  }
  const std::string read =
      Shell("/usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) + "/tests/e2e/read_capture.py '" +
            pylo_.CaptureDir().string() + "' '" + sentFile.string() + "'");
  const json capture = json::parse(read, nullptr, false);
  ASSERT_TRUE(capture.is_object()) << read;
  EXPECT_EQ(capture["problems"], json::array()) << read;
  EXPECT_EQ(capture["formats"], (json{{"1", wire.size()}})) << read;
  EXPECT_EQ(capture["same_bytes"], true) << read;
  for (const auto& [pair, count] : expected.invocations) {
    EXPECT_EQ(capture["spans"][pair], (json{count, expected.errors.at(pair)})) << pair;
  }
}

// Both clients given a collector endpoint (jaeger-client's HTTP sender and
// the OpenTelemetry exporter's collector mode) post to the Jaeger
// Thrift/HTTP door at its defaults: every request answered 202, its spans
// counted as the clients sent them, and each body captured as a record of
// format 4.
TEST_F(NodeClientsE2e, HttpSendersAreCountedAndCaptured) {
  const Answer created =
      Send(kApiPort,
           Request(kQueries, "create", QueryCreate({{kInvocations}, {kErrorCounts}}), Admin()));
  ASSERT_EQ(created.error, "") << created.raw.dump();
  const std::string query = created.output.value("query", "");
  ASSERT_TRUE(pylo_.WaitForLine("Jaeger Thrift/HTTP listener on localhost port 14268"));
  Sent expected;
  for (const std::string client : {"jaeger-client-http", "opentelemetry-http"}) {
    const Sent sent = RunClient(client, pylo_.Dir() / (client + ".json"));
    EXPECT_GE(sent.invocations.size(), 6u) << client;
    EXPECT_GT(sent.datagrams, 2u) << client;  // several requests each
    for (const auto& [pair, count] : sent.invocations) {
      EXPECT_EQ(expected.invocations.count(pair), 0u) << pair;
      expected.invocations[pair] = count;
      expected.errors[pair] = sent.errors.at(pair);
    }
    expected.datagrams += sent.datagrams;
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
  double spans = 0;
  for (const auto& [pair, count] : expected.invocations) spans += count;
  EXPECT_EQ(Shell("curl -s http://127.0.0.1:14271/metrics | grep '^pylo_jaeger_http_'"),
            "pylo_jaeger_http_requests_total{result=\"accepted\"} " +
                std::to_string(expected.datagrams) +
                "\npylo_jaeger_http_requests_total{result=\"bad_request\"} 0\n"
                "pylo_jaeger_http_requests_total{result=\"unsupported_media_type\"} 0\n"
                "pylo_jaeger_http_requests_total{result=\"not_found\"} 0\n"
                "pylo_jaeger_http_requests_total{result=\"method_not_allowed\"} 0\n"
                "pylo_jaeger_http_requests_total{result=\"too_large\"} 0\n"
                "pylo_jaeger_http_requests_total{result=\"intake_full\"} 0\n"
                "pylo_jaeger_http_requests_total{result=\"stopping\"} 0\n"
                "pylo_jaeger_http_spans_total{result=\"accepted\"} " +
                std::to_string(static_cast<std::uint64_t>(spans)) + "\n");
  EXPECT_EQ(pylo_.CountLines("error pylo"), 0u);

  pylo_.Signal(SIGTERM);
  ASSERT_EQ(pylo_.WaitExit(), 0);
  const std::string read =
      Shell("/usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) + "/tests/e2e/read_capture.py '" +
            pylo_.CaptureDir().string() + "'");
  const json capture = json::parse(read, nullptr, false);
  ASSERT_TRUE(capture.is_object()) << read;
  EXPECT_EQ(capture["problems"], json::array()) << read;
  EXPECT_EQ(capture["formats"], (json{{"4", expected.datagrams}})) << read;
  for (const auto& [pair, count] : expected.invocations) {
    EXPECT_EQ(capture["spans"][pair], (json{count, expected.errors.at(pair)})) << pair;
  }
}

}  // namespace
