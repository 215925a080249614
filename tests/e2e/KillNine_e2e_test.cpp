// `kill -9` at random moments under a flood of OTLP/HTTP, OTLP/gRPC and UDP,
// the service started again on the same capture folder after each, its
// forwarder on towards a backend of the gRPC library. At the end, by span
// id: every body answered 200 or OK is in a capture file and at the
// backend; the backend holds exactly what the capture files hold (a record
// a kill tore is in neither: the writer never finished it, so nothing
// answered it); what came twice is within what a crash may send again (the
// acknowledged requests since the position was last saved, and the one in
// flight). The losses counted along the way are printed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "collector/decode/BatchReader.h"
#include "tests/e2e/ForwardE2e.h"
#include "tests/e2e/OtlpReceiver.h"
#include "tests/forward/CaptureFiles.h"
#include "tests/support/CaptureFiles.h"

namespace KillNineCases {
namespace {

using namespace ForwardE2e;
using PyloE2e::OtlpReceiver;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 20;
// The run before each kill, drawn between these.
constexpr int kMinRunMs = 200;
constexpr int kMaxRunMs = 800;
// The most spans one forwarded request holds: 512, never splitting a
// record (a large body here holds 1,400).
constexpr std::uint64_t kMaxRequestSpans = 511 + 1400;

// Span ids handed out once each, whatever the door.
std::atomic<std::uint64_t> g_nextId{1};
std::uint64_t TakeIds(std::uint64_t count) { return g_nextId.fetch_add(count); }

// The ids whose body was answered 200 or OK.
class Answered {
 public:
  void Add(std::uint64_t first, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    for (std::uint64_t i = 0; i < count; ++i) ids_.insert(first + i);
  }
  std::set<std::uint64_t> Ids() {
    std::lock_guard lock(mutex_);
    return ids_;
  }

 private:
  std::mutex mutex_;
  std::set<std::uint64_t> ids_;
};

// Most bodies small, every eighth large enough for two records.
std::uint64_t BodySpans(std::uint64_t n) { return n % 8 == 7 ? 1400 : 20; }

// An OTLP/HTTP client that posts until stopped, a connection a body, as
// often as the door answers.
void PostUntilStopped(const std::atomic<bool>& stop, Answered& answered) {
  int fd = -1;
  std::string answer;
  for (std::uint64_t n = 0; !stop; ++n) {
    if (fd < 0) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(4318);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(5ms);
        continue;
      }
    }
    const std::uint64_t count = BodySpans(n);
    const std::uint64_t first = TakeIds(count);
    const std::string body = OtlpProtobuf(first, count);
    const std::string request =
        "POST /v1/traces HTTP/1.1\r\nHost: pylo\r\nContent-Type: application/x-protobuf\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
    answer.clear();
    std::size_t end = std::string::npos;
    while (ok && (end = answer.find("\r\n\r\n")) == std::string::npos) {
      char buffer[4096];
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      ok = got > 0;
      if (ok) answer.append(buffer, static_cast<std::size_t>(got));
    }
    if (ok && answer.compare(0, 12, "HTTP/1.1 200") == 0) {
      answered.Add(first, count);
    }
    // One exchange a connection: what is left of the answer need not be read.
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) ::close(fd);
}

// The gRPC library's client, on a channel of its own that finds the
// service again soon after each start.
void ExportUntilStopped(const std::atomic<bool>& stop, Answered& answered) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 20);
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 20);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:4317", grpc::InsecureChannelCredentials(), arguments);
  grpc::GenericStub stub(channel);
  for (std::uint64_t n = 0; !stop; ++n) {
    const std::uint64_t count = BodySpans(n);
    const std::uint64_t first = TakeIds(count);
    if (ExportGrpc(stub, OtlpProtobuf(first, count), 5s).ok()) answered.Add(first, count);
  }
}

// Compact datagrams of 10 spans, about 2,000 a second; returns how many
// were sent.
std::uint64_t SendUntilStopped(const std::atomic<bool>& stop) {
  std::uint64_t n = 0;
  for (; !stop; ++n) {
    const std::uint64_t first = TakeIds(10);
    Harness::SendUdp(AgentDatagram::EmitBatch(Batch(first, 10)));
    if (n % 2 == 1) std::this_thread::sleep_for(1ms);
  }
  return n;
}

// How many ids of `of` are not in `in`, with the first few; empty: none.
std::string Missing(const std::set<std::uint64_t>& of, const std::set<std::uint64_t>& in) {
  std::uint64_t count = 0;
  std::string first;
  for (const auto id : of) {
    if (in.contains(id)) continue;
    if (++count <= 5) first += " " + std::to_string(id);
  }
  return count == 0 ? "" : std::to_string(count) + " span(s):" + first;
}

// What a run counted in pylo_forward_spans_total{result="lost"}, as its
// log says it (the counter starts at 0 with each run, and a killed run
// cannot be asked at its end): a capture file a kill cut short.
std::uint64_t LostInLog(const Harness& pylo) {
  static const std::regex kLost(R"(; (\d+) span\(s\) counted lost)");
  std::uint64_t lost = 0;
  for (const auto& line : pylo.Lines()) {
    std::smatch match;
    if (std::regex_search(line, match, kLost)) lost += std::stoull(match[1]);
  }
  return lost;
}

struct Captured {
  std::multiset<std::uint64_t> ids;
  std::uint64_t datagrams = 0;
};

// The span ids of every whole record of the capture files, and the count
// of datagrams: a .gz is inflated first; a payload a kill cut short is left
// out (the reader stops at it).
Captured CapturedIds(const fs::path& capture, const fs::path& scratch) {
  static const std::regex kName(R"(spans-\d+\.scap(\.gz)?)");
  Captured captured;
  auto& ids = captured.ids;
  for (const auto& entry : fs::directory_iterator(capture)) {
    const std::string name = entry.path().filename().string();
    if (!std::regex_match(name, kName)) continue;
    // A kill after the compressed copy was published and before the
    // original went leaves both: the same records.
    if (entry.path().extension() != ".gz" && fs::exists(entry.path().string() + ".gz")) continue;
    fs::path plain = entry.path();
    if (entry.path().extension() == ".gz") {
      plain = scratch;
      gzFile in = gzopen(entry.path().c_str(), "rb");
      std::string bytes;
      char buffer[65536];
      int got = 0;
      while (in != nullptr && (got = gzread(in, buffer, sizeof buffer)) > 0) {
        bytes.append(buffer, static_cast<std::size_t>(got));
      }
      if (in != nullptr) gzclose(in);
      CaptureTest::WriteBytes(plain, bytes);
    }
    for (const auto& record : CaptureTest::ReadCapture(plain.string()).records) {
      if (record.format == static_cast<std::uint8_t>(Scap::Format::kJaegerAgent)) {
        jaegertracing::thrift::Batch batch;
        if (!ReadEmitBatch(record.payload.data(), static_cast<std::uint16_t>(record.payload.size()),
                           batch)) {
          ADD_FAILURE() << "an unreadable datagram in " << name;
          continue;
        }
        ++captured.datagrams;
        for (const auto& span : batch.spans) ids.insert(static_cast<std::uint64_t>(span.spanId));
      } else {
        for (const auto id : ForwardTest::SpanIds(record.payload)) ids.insert(id);
      }
    }
  }
  return captured;
}

TEST(KillNine, EveryAnsweredBodyArrivesAndTheBackendHoldsWhatWasCaptured) {
  const unsigned seed = std::getenv("PYLO_KILL_SEED") != nullptr
                            ? static_cast<unsigned>(std::stoul(std::getenv("PYLO_KILL_SEED")))
                            : std::random_device{}();
  std::cerr << "seed " << seed << " (PYLO_KILL_SEED repeats the run's moments)\n";
  std::mt19937 random(seed);
  OtlpReceiver receiver;
  Harness folders;  // the capture folder every run shares
  json config = ForwardingConfig(folders);
  // Small files, rotating and compressing under the flood; none deleted
  // before the end reads them.
  config["spanCapture"]["maxFileNum"] = 100000;
  config["spanCapture"]["maxFileSize"] = 256 * 1024;
  config["bufferPool"]["size"] = 256;

  Answered answered;
  std::atomic<std::uint64_t> datagrams{0};
  std::uint64_t lost = 0;
  std::uint64_t mayRepeat = 0;  // the acknowledged spans a kill may send again
  const auto started = Clock::now();
  for (int kill = 0; kill <= kKills; ++kill) {
    Harness pylo;
    pylo.Start(config);
    ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
    if (kill == kKills) {
      // The last run stops cleanly once the forwarder has sent everything.
      EXPECT_TRUE(WaitUntil(
          [&] {
            const auto ids = answered.Ids();
            return receiver.HasAll(ids) && Counter("pylo_forward_oldest_unsent_seconds") == 0;
          },
          60s));
      pylo.Signal(SIGTERM);
      ASSERT_EQ(pylo.WaitExit(), 0);
      lost += LostInLog(pylo);
      break;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
      senders.emplace_back([&] { PostUntilStopped(stop, answered); });
      senders.emplace_back([&] { ExportUntilStopped(stop, answered); });
    }
    senders.emplace_back([&] { datagrams += SendUntilStopped(stop); });
    // What the backend took since the forwarder last saved its position
    // may come again after the kill (with the request on its way then and
    // the one at the save): the count before each change of the position
    // file seen, no more than the count at the save.
    const fs::path positionFile = folders.CaptureDir() / "forward.position";
    std::string position = PyloE2e::ReadText(positionFile);
    std::size_t before = receiver.Count();
    std::size_t atSave = before;
    const auto killAt = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(
                                           kMinRunMs, kMaxRunMs)(random));
    while (Clock::now() < killAt) {
      const std::size_t now = receiver.Count();
      if (std::string saved = PyloE2e::ReadText(positionFile); saved != position) {
        position = std::move(saved);
        atSave = before;
      }
      before = now;
      std::this_thread::sleep_for(20ms);
    }
    // The senders stop sending new bodies and datagrams as the kill comes:
    // those on their way stay so; no datagram goes to the dead port.
    stop = true;
    pylo.Signal(SIGKILL);
    ASSERT_EQ(pylo.WaitExit(), 128 + SIGKILL);
    for (auto& sender : senders) sender.join();
    lost += LostInLog(pylo);
    mayRepeat += receiver.Count() - atSave + 2 * kMaxRequestSpans;
  }
  std::cerr << kKills << " kills in "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()
            << " s\n";

  // The capture as the runs left it: every whole record, and the backend
  // holding all of it once a run more has sent what the last left.
  const auto captured = CapturedIds(folders.CaptureDir(), folders.Dir() / "inflated.scap");
  const std::set<std::uint64_t> accepted(captured.ids.begin(), captured.ids.end());
  EXPECT_EQ(accepted.size(), captured.ids.size()) << "a span captured twice";
  {
    Harness pylo;
    pylo.Start(config);
    ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
    EXPECT_TRUE(WaitUntil([&] { return receiver.HasAll(accepted); }, 60s));
    pylo.Signal(SIGTERM);
    ASSERT_EQ(pylo.WaitExit(), 0);
  }
  const auto ids = answered.Ids();
  const auto arrived = receiver.Ids();
  const std::set<std::uint64_t> distinct(arrived.begin(), arrived.end());
  EXPECT_EQ(Missing(ids, accepted), "") << "answered, not in the capture files";
  EXPECT_EQ(Missing(ids, distinct), "") << "answered, not at the backend";
  EXPECT_EQ(Missing(accepted, distinct), "") << "captured, not at the backend";
  EXPECT_EQ(Missing(distinct, accepted), "") << "at the backend, not captured";
  EXPECT_LE(arrived.size() - distinct.size(), mayRepeat);
  std::cerr << ids.size() << " answered spans, " << accepted.size() << " captured, "
            << arrived.size() - distinct.size() << " sent twice (at most " << mayRepeat << "), "
            << lost << " counted lost; " << captured.datagrams << " of " << datagrams.load()
            << " datagrams sent captured\n";
}

}  // namespace
}  // namespace KillNineCases
