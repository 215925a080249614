// The OTLP/gRPC door under attack, as any local process could attack it,
// with the process's descriptor limit at systemd's default soft limit
// (1,024). For each attack of the table, while it runs: exports on a
// connection of their own are answered (within a second at the median), the daemon's
// resident memory stays within the door's documented budget, the UDP
// intake counts every datagram sent; after it, the door serves again and
// the attack is counted under its result. Then the two refusals an
// operator must see: a message over 4 MiB and a TLS handshake on 4317.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/Harness.h"
#include "tests/e2e/Http2Peer.h"
#include "tests/support/Shell.h"
#include "tests/support/WaitUntil.h"

namespace OtlpGrpcAttackCases {
namespace {

using namespace std::chrono_literals;
using namespace Http2Peer;
using ::Testing::Shell;

constexpr std::uint16_t kGrpcPort = 4317;
// The door's budget (docs/intake.md): messages being received, one being
// inflated, and what each of its connections holds. Read against the
// sanitizers' build, which adds its own bookkeeping to every allocation.
constexpr std::uint64_t kBudgetMiB = 80;
constexpr std::uint64_t kSanitizerSlackMiB = 48;
// Memory given back as it is freed, so that resident memory reads as what
// is held.
const std::vector<std::string> kResidentMemoryEnv{
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=0:"
    "allocator_release_to_os_interval_ms=50"};

std::string Metric(const std::string& series) {
  const std::string line =
      Shell("curl -s http://127.0.0.1:14271/metrics | grep -F '" + series + " ' | grep -v '^#'");
  return line.empty() ? "" : line.substr(series.size() + 1, line.find('\n') - series.size() - 1);
}

std::uint64_t Calls(const std::string& result) {
  const std::string value = Metric("pylo_otlp_grpc_calls_total{result=\"" + result + "\"}");
  return value.empty() ? 0 : std::stoull(value);
}

std::uint64_t ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
  }
  return 0;
}

// One export of an empty message on a connection of its own, by the gRPC
// library's client; its status, and how long it took.
std::pair<grpc::Status, std::chrono::milliseconds> Export(
    const std::string& message = "", std::chrono::milliseconds deadline = 1000ms,
    const std::string& host = "127.0.0.1") {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetMaxSendMessageSize(64 << 20);
  const auto start = std::chrono::steady_clock::now();
  auto channel = grpc::CreateCustomChannel(host + ":" + std::to_string(kGrpcPort),
                                           grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  grpc::Slice slice(message);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, kExportPath, grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status status) { done.set_value(std::move(status)); });
  grpc::Status status = done.get_future().get();
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)};
}

// 64 MiB of zeros in gzip (about 64 KB): sixteen times the message bound.
const std::string& Bomb() {
  static const std::string bomb = [] {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[65536];
    for (int i = 0; i < 64; ++i) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(zeros.size());
      const int flush = i == 63 ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        deflate(&z, flush);
        out.append(buffer, sizeof buffer - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
  }();
  return bomb;
}

// An attacker's connection, opened with the preface and empty SETTINGS.
std::unique_ptr<Peer> Open() {
  auto peer = std::make_unique<Peer>(kGrpcPort, 1 << 20);
  peer->Send(kPreface + Frame(kSettings, 0, 0, ""));
  return peer;
}

// One attack: run (on each of `connections` threads) keeps attacking until
// stop, opening a new connection when the door closes one; progress counts
// what it did, so that the test waits for the attack to be under way.
struct Attack {
  const char* name;
  int connections;
  std::function<void(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& progress)> run;
  const char* result;  // the result it is counted under
};

// Streams that each declare 4 MiB and send as far as the windows allow,
// never finishing.
void BigDeclaredMessages(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& progress) {
  const std::string chunk(16 << 10, 'x');
  while (!stop) {
    auto peer = Open();
    for (std::uint32_t id = 1; id < 200 && peer->Open(); id += 2) {
      peer->Send(ExportHeaders(id) + Frame(kData, 0, id, MessagePrefix(4 << 20)));
    }
    while (!stop && peer->Open()) {
      for (std::uint32_t id = 1; id < 200 && peer->Open(); id += 2) {
        if (peer->SendData(id, chunk)) progress += chunk.size();
      }
    }
  }
}

// HEADERS without END_HEADERS, then CONTINUATION frames without end.
void ContinuationFlood(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& progress) {
  const std::string junk =
      Frame(kContinuation, 0, 1, HeaderBlock({{"x-junk", std::string(8000, 'j')}}));
  while (!stop) {
    auto peer = Open();
    peer->Send(Frame(kHeaders, 0, 1, HeaderBlock(ExportHeaderList())));
    while (!stop && peer->Send(junk)) ++progress;
  }
}

// Messages of 64 MiB in gzip, one stream after the other.
void GzipBombs(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& progress) {
  const std::string& bomb = Bomb();
  while (!stop) {
    auto peer = Open();
    for (std::uint32_t id = 1; !stop && peer->Open(); id += 2) {
      peer->Send(ExportHeaders(id, {{"grpc-encoding", "gzip"}}));
      std::string message = MessagePrefix(static_cast<std::uint32_t>(bomb.size()), true) + bomb;
      for (std::size_t at = 0; at < message.size() && !stop && peer->Open();) {
        const std::string piece = message.substr(at, 16 << 10);
        const std::uint8_t flags = at + piece.size() == message.size() ? kEndStream : 0;
        if (peer->SendData(id, piece, flags)) at += piece.size();
      }
      ++progress;
      peer->Pump(0);
    }
  }
}

// HEADERS then RST_STREAM, again and again.
void RapidReset(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& progress) {
  while (!stop) {
    auto peer = Open();
    for (std::uint32_t id = 1; !stop && id < (1u << 30); id += 2) {
      if (!peer->Send(ExportHeaders(id) + Frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4)))) {
        break;
      }
      ++progress;
      if (id % 64 == 1) peer->Pump(0);
    }
  }
}

// A call open, then PING frames without end.
void PingFlood(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& progress) {
  while (!stop) {
    auto peer = Open();
    peer->Send(ExportHeaders(1));
    for (std::uint64_t i = 0; !stop && peer->Send(Frame(kPing, 0, 0, std::string(8, 'p'))); ++i) {
      ++progress;
      if (i % 64 == 0) peer->Pump(0);
    }
  }
}

// A call open, then empty DATA frames without end.
void EmptyDataFlood(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& progress) {
  while (!stop) {
    auto peer = Open();
    peer->Send(ExportHeaders(1));
    while (!stop && peer->Send(Frame(kData, 0, 1, ""))) ++progress;
  }
}

// Connections that open with the preface and then say nothing: 900 of
// them, about what the descriptor limit allows a process.
void IdleConnections(const std::atomic<bool>& stop, std::atomic<std::uint64_t>& progress) {
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 900 && !stop; ++i) {
    idle.push_back(Open());
    ++progress;
  }
  while (!stop) {
    for (auto& peer : idle) peer->Pump(0);
    std::this_thread::yield();
  }
}

class OtlpGrpcAttacksE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // systemd's default soft limit, which the daemon inherits.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  void Start(const std::string& listening = "OTLP/gRPC listener on 127.0.0.1:4317",
             const std::string& host = "127.0.0.1") {
    pylo_.Start(pylo_.BaseConfig(), kResidentMemoryEnv);
    ASSERT_TRUE(pylo_.WaitForLine(PyloE2e::kRunning));
    ASSERT_TRUE(pylo_.WaitForLine(listening));
    ASSERT_TRUE(::Testing::WaitUntil([&] { return Export("", 1000ms, host).first.ok(); }, 30s));
  }
  void TearDown() override {
    pylo_.Signal(SIGTERM);
    EXPECT_EQ(pylo_.WaitExit(), 0);
  }

  PyloE2e::Harness pylo_;
};

TEST_F(OtlpGrpcAttacksE2e, ExportsAreAnsweredAndMemoryStaysBoundedUnderEachAttack) {
  Start();
  const Attack attacks[] = {
      {"big declared messages on many streams", 16, BigDeclaredMessages, "over_budget"},
      {"CONTINUATION flood", 4, ContinuationFlood, "bad_frames"},
      {"gzip bombs", 20, GzipBombs, "too_large"},
      {"rapid reset", 4, RapidReset, "flood"},
      {"PING flood", 4, PingFlood, "flood"},
      {"empty DATA flood", 4, EmptyDataFlood, "flood"},
      {"many idle connections", 1, IdleConnections, "accepted"},
  };
  const std::uint64_t baseline = ResidentMiB(pylo_.Pid());
  std::uint64_t datagrams = 0;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.name);
    const std::uint64_t before = Calls(attack.result);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> progress{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < attack.connections; ++i) {
      attackers.emplace_back([&] { attack.run(stop, progress); });
    }
    EXPECT_TRUE(::Testing::WaitUntil([&] { return progress.load() >= 100; }, 30s));
    std::uint64_t peak = 0;
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < 5; ++i) {
      // The client's own deadline leaves room for a machine shared with
      // busy builds (the sanitizers' build is several times slower than
      // the daemon's): the first export of an attack meets its onset (1600
      // streams opening at once) and takes up to 1.2 s on two loaded cores,
      // several times that on a slower machine. The bound is on the median.
      // UNAVAILABLE is retried, as OTLP tells exporters to: at the
      // attack's onset (900 idle connections against a cap of 64) a fresh
      // connection that has not sent its call within the door's grace may
      // be the one closed to make room, and its call ends "Socket closed".
      auto [status, elapsed] = Export("", 10000ms);
      for (int retry = 0; retry < 2 && status.error_code() == grpc::StatusCode::UNAVAILABLE;
           ++retry) {
        const auto [again, more] = Export("", 10000ms);
        status = again;
        elapsed += more;
      }
      EXPECT_TRUE(status.ok()) << i << ": " << status.error_code() << " " << status.error_message();
      took.push_back(elapsed);
      for (int j = 0; j < 10; ++j) EXPECT_TRUE(PyloE2e::Harness::SendUdp("attack"));
      datagrams += 10;
      peak = std::max(peak, ResidentMiB(pylo_.Pid()));
    }
    // The door counts the attack while it goes on.
    EXPECT_TRUE(::Testing::WaitUntil(
        [&] {
          peak = std::max(peak, ResidentMiB(pylo_.Pid()));
          return Calls(attack.result) > before;
        },
        30s));
    stop = true;
    for (auto& attacker : attackers) attacker.join();
    std::sort(took.begin(), took.end());
    const auto median = took[took.size() / 2];
    const auto slowest = took.back();
    EXPECT_LT(median, 1000ms);
    EXPECT_LE(peak, baseline + kBudgetMiB + kSanitizerSlackMiB) << "baseline " << baseline;
    std::cout << attack.name << ": exports answered in " << median.count() << " ms (median), "
              << slowest.count() << " ms (slowest), resident " << peak << " MiB at most ("
              << baseline << " MiB before the attacks)\n";
    std::cout << Shell(
        "curl -s http://127.0.0.1:14271/metrics | grep '^pylo_otlp_grpc_calls_total' "
        "| grep -v ' 0$'");
    // Served again.
    EXPECT_TRUE(::Testing::WaitUntil([] { return Export().first.ok(); }, 10s));
    EXPECT_TRUE(::Testing::WaitUntil([&] {
      return Metric("pylo_udp_received_datagrams_total{socket=\"127.0.0.1:6831\"}") ==
             std::to_string(datagrams);
    }));
  }
  // The daemon's other doors answered throughout: /health still does.
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:14271/health"), "200");
}

// A message over 4 MiB and a TLS handshake: each refused, counted and
// logged with the peer and the reason.
TEST_F(OtlpGrpcAttacksE2e, OversizedMessagesAndTlsAreCountedAndLogged) {
  Start();
  const auto [status, took] = Export(std::string(5 << 20, ' '), 20s);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(Calls("too_large"), 1u);
  EXPECT_TRUE(
      pylo_.WaitForLine("refused (too_large): its message of 5242880 bytes (5 MiB) is "
                        "over the bound of 4194304 bytes (4 MiB)"));

  // The first bytes of a TLS ClientHello.
  const int fd = Connect(kGrpcPort);
  ASSERT_GE(fd, 0);
  const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  EXPECT_TRUE(ClosedWithin(fd, 10s));
  ::close(fd);
  EXPECT_EQ(Calls("tls"), 1u);
  EXPECT_TRUE(pylo_.WaitForLine("refused (tls): a TLS handshake on the OTLP/gRPC port"));
}

// A gateway's door, its caps set by keys: while one host (127.0.0.2)
// floods it with connections that send nothing, another host's exporter
// keeps its one connection and is answered, and a third host (127.0.0.3)
// still gets in; once idle past the idle timeout, the exporter is sent
// away, counted, and its next export connects again.
TEST_F(OtlpGrpcAttacksE2e, OneHostsFloodLeavesAnotherHostsExporterItsConnection) {
  nlohmann::json config = pylo_.BaseConfig();
  config["otlpGrpc"]["maxConnections"] = 8;
  config["otlpGrpc"]["idleTimeout"] = 1;
  pylo_.Start(config);
  ASSERT_TRUE(pylo_.WaitForLine("OTLP/gRPC listener on 127.0.0.1:4317"));
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:4317", grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  const auto exportOnce = [&stub] {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    grpc::Slice slice(std::string{});
    const grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, kExportPath, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get();
  };
  ASSERT_TRUE(::Testing::WaitUntil([&] { return exportOnce().ok(); }, 30s));
  const auto exporterConnections = [] {
    return Shell("ss -Htn state established '( dport = :4317 )' src 127.0.0.1");
  };
  const std::string before = exporterConnections();
  ASSERT_FALSE(before.empty());

  // The exporter exports every 100 ms throughout: never idle a second.
  std::atomic<bool> stop{false};
  std::atomic<int> exported{0};
  std::atomic<int> failed{0};
  std::thread exporter([&] {
    while (!stop) {
      (exportOnce().ok() ? exported : failed)++;
      std::this_thread::sleep_for(100ms);
    }
  });
  const auto connectFrom = [](std::uint32_t from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(kGrpcPort);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
    return fd;
  };
  std::vector<int> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(connectFrom(0x7f000002));
  // The door, full of the flood, makes room among its own for the
  // flood's next ones, each after its 250 ms of grace.
  EXPECT_TRUE(::Testing::WaitUntil(
      [] {
        const std::string room = Metric("pylo_otlp_grpc_connections_closed_total{reason=\"room\"}");
        return !room.empty() && std::stoull(room) >= 8;
      },
      30s));
  // Another host's newcomer is taken: the door answers its preface.
  const int third = connectFrom(0x7f000003);
  const std::string hello = kPreface + Frame(kSettings, 0, 0, "");
  ASSERT_EQ(::send(third, hello.data(), hello.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(hello.size()));
  const timeval bound{10, 0};
  ::setsockopt(third, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  char settings[9];
  EXPECT_EQ(::recv(third, settings, sizeof settings, MSG_WAITALL), 9);
  ::close(third);
  const int after = exported.load();
  EXPECT_TRUE(::Testing::WaitUntil([&] { return exported.load() >= after + 5; }, 30s));
  EXPECT_EQ(exporterConnections(), before);
  stop = true;
  exporter.join();
  EXPECT_EQ(failed.load(), 0);
  for (const int fd : flood) ::close(fd);

  EXPECT_TRUE(::Testing::WaitUntil(
      [] { return Metric("pylo_otlp_grpc_connections_closed_total{reason=\"idle\"}") == "1"; },
      30s));
  EXPECT_TRUE(exportOnce().ok());
}

// Another process holds 127.0.0.1:4317: the door serves on [::1]:4317 and
// /health names the address that is down.
TEST_F(OtlpGrpcAttacksE2e, ServesOnTheAddressThatBound) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kGrpcPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  Start("OTLP/gRPC listener on [::1]:4317", "[::1]");
  EXPECT_TRUE(
      pylo_.WaitForLine("The OTLP/gRPC listener listens on localhost only in part (IPv4 "
                        "127.0.0.1:4317: Address already in use)."));
  const std::string health = Shell("curl -s http://127.0.0.1:14271/health");
  EXPECT_NE(health.find("IPv4 127.0.0.1:4317: Address already in use"), std::string::npos)
      << health;
  ::close(holder);
}

}  // namespace
}  // namespace OtlpGrpcAttackCases
