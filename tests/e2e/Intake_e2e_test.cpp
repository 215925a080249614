#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "tests/e2e/Harness.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

namespace {

using nlohmann::json;
using PyloE2e::Harness;
using ::Testing::Shell;
using namespace std::chrono_literals;

using PyloE2e::kRunning;
constexpr const char* kDecodeError = "error pylo";  // with sub=SpanProcessorService

std::size_t DecodeErrors(const Harness& pylo) {
  std::size_t n = 0;
  for (const auto& line : pylo.Lines()) {
    if (line.find(kDecodeError) != std::string::npos &&
        line.find("sub=SpanProcessorService]") != std::string::npos) {
      ++n;
    }
  }
  return n;
}

std::string StatsLine(int allocated, int available, int processed, int dropped) {
  return "Buffers allocated: " + std::to_string(allocated) +
         ", available: " + std::to_string(available) + ", processed: " + std::to_string(processed) +
         ", dropped: " + std::to_string(dropped) + ".";
}

// The harness's hosts file names both loopbacks "localhost"; this one only
// 127.0.0.1, as on a host without IPv6.
void OnlyIpv4Loopback(Harness& pylo) {
  const auto hosts = pylo.Dir() / "hosts-v4";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  pylo.MountOver(hosts, "/etc/hosts");
}

// The compact intake alone (no binary port): the pool figures of these
// tests count its sockets only.
json FastStats(Harness& pylo, int poolSize) {
  json config = pylo.BaseConfig();
  config["udp"]["binaryPort"] = 0;
  config["bufferPool"]["size"] = poolSize;
  config["logStats"]["intervalInSeconds"] = 1;
  return config;
}

TEST(Intake, DecodesOnBothLoopbacksAndSurvivesMalformedDatagrams) {
  Harness pylo;
  pylo.Start(FastStats(pylo, 64));
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  // One socket per address, even though the hosts file names 127.0.0.1 twice for IPv4 look-ups.
  EXPECT_EQ(pylo.CountLines("sub=UdpServer] Listening on: [::1]:6831"), 1u);
  EXPECT_EQ(pylo.CountLines("sub=UdpServer] Listening on: 127.0.0.1:6831"), 1u);
  // Logged at start, before anything arrived.
  EXPECT_TRUE(pylo.WaitForLine(StatsLine(64, 64, 0, 0), 0ms));

  const std::string good = AgentDatagram::EmitBatch(AgentDatagram::FullBatch(10));
  std::string wrongId = good;
  wrongId[0] = '\x80';
  twitter::zipkin::thrift::Span zipkin;
  zipkin.name = "op";
  const struct {
    const char* name;
    std::string bytes;
    std::size_t errorLines;
  } cases[] = {
      {"valid", good, 0},
      {"truncated", good.substr(0, good.size() - 7), 1},
      {"garbage", std::string(300, '\x5a'), 1},
      {"wrong protocol id", wrongId, 1},
      {"zero length", "", 1},
      {"zipkin", AgentDatagram::EmitZipkinBatch({zipkin}), 1},
  };
  // Each case is followed by a valid batch that must still decode; the
  // per-case detail is in the unit tests, here the totals must add up.
  int sent = 0;
  std::size_t expectedErrors = 0;
  for (const bool ipv6 : {false, true}) {
    for (const auto& c : cases) {
      ASSERT_TRUE(Harness::SendUdp(c.bytes, ipv6)) << c.name;
      ASSERT_TRUE(Harness::SendUdp(good, ipv6)) << c.name;
      sent += 2;
      expectedErrors += c.errorLines;
    }
    // All the pool comes back once every datagram is captured and decoded.
    ASSERT_TRUE(pylo.WaitForLine(StatsLine(64, 64, sent, 0), 30s)) << "ipv6=" << ipv6;
    EXPECT_EQ(DecodeErrors(pylo), expectedErrors) << "ipv6=" << ipv6;
  }
  EXPECT_EQ(pylo.CountLines("sub=SpanProcessorService] Zipkin batches are not supported."), 2u);
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

// One datagram to address:port over IPv4; false when it cannot be sent.
bool SendUdpTo(const std::string& address, std::uint16_t port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  const bool sent =
      fd >= 0 && ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1 &&
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) == static_cast<ssize_t>(payload.size());
  if (fd >= 0) ::close(fd);
  return sent;
}

// A container or another host sends to an address of the host that is not
// a loopback one: counted once "/udp/address" names it (with a warning at
// start), and not by default, where the port listens on the loopbacks only.
TEST(Intake, ANonLoopbackAddressIsServedOnlyWhenConfigured) {
  // An address of this namespace beyond the loopback ones.
  const std::string outside = "10.77.0.1";
  ASSERT_EQ(Testing::Shell("ip addr add " + outside + "/32 dev lo 2>&1; echo $?"), "0\n");
  const std::string good = AgentDatagram::EmitBatch(AgentDatagram::FullBatch(3));
  const std::string warning = "UDP port 6831 listens on " + outside +
                              ":6831, beyond the loopback: anyone who can reach that address "
                              "may send spans.";
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "configured" : "default");
    Harness pylo;
    json config = FastStats(pylo, 64);
    if (configured) config["udp"]["address"] = outside;
    pylo.Start(config);
    ASSERT_TRUE(pylo.WaitForLine(kRunning));
    EXPECT_EQ(pylo.CountLines("sub=UdpServer] Listening on: " + outside + ":6831"),
              configured ? 1u : 0u);
    EXPECT_EQ(pylo.CountLines(warning), configured ? 1u : 0u);
    ASSERT_TRUE(SendUdpTo(outside, 6831, good));
    if (!configured) {
      // Nothing listens there: only the loopback's datagram is counted.
      ASSERT_TRUE(Harness::SendUdp(good));
    }
    ASSERT_TRUE(pylo.WaitForLine(StatsLine(64, 64, 1, 0), 30s));
    // One statistics line more, a second later: the datagram that went
    // nowhere never shows.
    ASSERT_TRUE(Testing::WaitUntil([&] { return pylo.CountLines(StatsLine(64, 64, 1, 0)) >= 2; }));
    pylo.Signal(SIGTERM);
    EXPECT_EQ(pylo.WaitExit(), 0);
    EXPECT_EQ(pylo.CountLines(StatsLine(64, 64, 2, 0)), 0u);
  }
}

TEST(Intake, DropsAndCountsWhileEveryBufferIsHeld) {
  Harness pylo;
  pylo.Start(FastStats(pylo, 3));  // room for three of the largest datagrams
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  // Large batches keep the small pool full while more arrive.
  const std::string big = AgentDatagram::EmitBatch(AgentDatagram::FullBatch(300));
  ASSERT_GT(big.size(), 40000u);
  ASSERT_LT(big.size(), 65000u);
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) {
    ASSERT_TRUE(Harness::SendUdp(big));
  }
  // Settled: every delivered buffer is back; the kernel may have dropped some too.
  const std::regex settled(
      R"(Buffers allocated: 3, available: 3, processed: (\d+), dropped: (\d+)\.)");
  std::optional<std::string> line;
  std::size_t from = 0;
  int processed = 0, dropped = 0;
  for (int tries = 0; tries < 10 && processed + dropped == 0; ++tries) {
    line = pylo.WaitForLineMatching(settled, 5s, from);
    ASSERT_TRUE(line);
    from = pylo.LineCount();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*line, m, settled));
    processed = std::stoi(m[1]);
    dropped = std::stoi(m[2]);
  }
  EXPECT_GT(processed, 0);
  EXPECT_GT(dropped, 0);
  EXPECT_LE(processed + dropped, kSent);
  EXPECT_EQ(DecodeErrors(pylo), 0u);
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

TEST(Intake, WithoutTheApiDatagramsAreOnlyCaptured) {
  Harness pylo;
  json config = FastStats(pylo, 4);
  config["sornServices"]["enabled"] = false;
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  ASSERT_TRUE(Harness::SendUdp(std::string(50, '\x01')));
  ASSERT_TRUE(pylo.WaitForLine(StatsLine(4, 4, 1, 0), 30s));
  EXPECT_EQ(DecodeErrors(pylo), 0u);
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

TEST(Intake, RunsOnIpv4AloneWhenLocalhostHasNoIpv6Address) {
  Harness pylo;
  OnlyIpv4Loopback(pylo);
  pylo.Start(FastStats(pylo, 2));
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  EXPECT_EQ(pylo.CountLines("warning pylo"), 1u);
  EXPECT_EQ(pylo.CountLines("sub=UdpServer] Cannot resolve localhost (IPv6): "), 1u);
  EXPECT_EQ(pylo.CountLines("sub=UdpServer] Listening on: "), 1u);
  ASSERT_TRUE(Harness::SendUdp(AgentDatagram::EmitBatch(AgentDatagram::FullBatch())));
  ASSERT_TRUE(pylo.WaitForLine(StatsLine(2, 2, 1, 0), 30s));
  EXPECT_EQ(DecodeErrors(pylo), 0u);
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

TEST(Intake, RefusesAPoolTooSmallForItsReceivers) {
  const struct {
    int size;
    bool ipv4Only;
    const char* message;
  } cases[] = {
      {1, true,
       "Config key /bufferPool/size is too small: 1 buffers for 1 receivers, at least 2 are "
       "needed."},
      {2, false,
       "Config key /bufferPool/size is too small: 2 buffers for 2 receivers, at least 3 are "
       "needed."},
      {0, false,
       "Config key /bufferPool/size is too small: 0 buffers for 2 receivers, at least 3 are "
       "needed."},
  };
  for (const auto& c : cases) {
    Harness pylo;
    if (c.ipv4Only) {
      OnlyIpv4Loopback(pylo);
    }
    // Without the API, whose thread starts before the check and may log its
    // own errors (no identity provider here) before the process ends.
    json config = FastStats(pylo, c.size);
    config["sornServices"]["enabled"] = false;
    pylo.Start(config);
    EXPECT_EQ(pylo.WaitExit(), 1) << c.size;
    EXPECT_EQ(pylo.CountLines(std::string("error pylo")), 1u) << c.size;
    EXPECT_EQ(pylo.CountLines(c.message), 1u) << c.size;
    EXPECT_EQ(pylo.CountLines("Terminating application."), 1u) << c.size;
  }
}

// By default the binary protocol's port is UDP 6832 beside the API's TCP
// 6832: its datagrams are decoded with that protocol, its refusals name it,
// and the capture keeps each as a record of format 1.
TEST(Intake, TakesBinaryProtocolDatagramsOnUdp6832) {
  Harness pylo;
  json config = pylo.BaseConfig();
  config["logStats"]["intervalInSeconds"] = 1;
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(kRunning));
  for (const char* address : {"[::1]", "127.0.0.1"}) {
    EXPECT_EQ(pylo.CountLines(std::string("sub=UdpServer] Listening on: ") + address + ":6831"),
              1u);
    EXPECT_EQ(pylo.CountLines(std::string("sub=UdpServer] Listening on: ") + address +
                              ":6832 (Thrift binary protocol)"),
              1u);
  }
  ASSERT_TRUE(pylo.WaitForLine("sub=SornService] Listening on: [::]:6832"));

  const jaegertracing::thrift::Batch batch = AgentDatagram::FullBatch(10);
  const std::string strict = AgentDatagram::EmitBatchBinary(batch);
  twitter::zipkin::thrift::Span zipkin;
  zipkin.name = "op";
  const struct {
    const char* name;
    std::string bytes;
    std::size_t errorLines;
  } cases[] = {
      {"strict header", strict, 0},
      {"old-style header", AgentDatagram::EmitBatchBinary(batch, false), 0},
      {"truncated", strict.substr(0, strict.size() - 7), 1},
      {"compact", AgentDatagram::EmitBatch(batch), 1},
      {"zipkin", AgentDatagram::EmitZipkinBatchBinary({zipkin}), 1},
  };
  int sent = 0;
  std::size_t expectedErrors = 0;
  for (const bool ipv6 : {false, true}) {
    for (const auto& c : cases) {
      ASSERT_TRUE(Harness::SendUdp(c.bytes, ipv6, 6832)) << c.name;
      ++sent;
      expectedErrors += c.errorLines;
    }
  }
  // Every datagram came back.
  ASSERT_TRUE(pylo.WaitForLine(StatsLine(64, 64, sent, 0), 30s));
  EXPECT_EQ(DecodeErrors(pylo), expectedErrors);
  EXPECT_EQ(pylo.CountLines("sub=SpanProcessorService] Thrift binary protocol: "), expectedErrors);
  EXPECT_EQ(
      pylo.CountLines(
          "sub=SpanProcessorService] Thrift binary protocol: Zipkin batches are not supported."),
      2u);
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);
  const std::string read = Shell("/usr/bin/python3 " + std::string(PYLO_SOURCE_DIR) +
                                 "/tests/e2e/read_capture.py '" + pylo.CaptureDir().string() + "'");
  const json capture = json::parse(read, nullptr, false);
  ASSERT_TRUE(capture.is_object()) << read;
  EXPECT_EQ(capture["formats"], (json{{"1", sent}})) << read;
  // The valid batches, decoded by an independent binary reader.
  EXPECT_EQ(capture.value("spans", json::object()).value("checkout/GET /cart", json()),
            (json{40, 40}))
      << read;
}

// The binary port may not be the compact one: a second socket there would
// take some of its datagrams.
TEST(Intake, RefusesTheCompactPortAsBinaryPort) {
  Harness pylo;
  json config = FastStats(pylo, 8);
  config["udp"]["binaryPort"] = 6831;
  config["sornServices"]["enabled"] = false;
  pylo.Start(config);
  EXPECT_EQ(pylo.WaitExit(), 1);
  EXPECT_EQ(
      pylo.CountLines("Key `/udp/binaryPort` must not be 6831, the port of the compact protocol."),
      1u);
  EXPECT_EQ(pylo.CountLines("Terminating application."), 1u);
}

}  // namespace
