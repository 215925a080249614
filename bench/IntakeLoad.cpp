// Load driver for the UDP intake: sends pre-encoded "emitBatch" datagrams
// (about 1 KB, 10 spans) to 127.0.0.1 at paced rates and reports how many
// the receiver accounted for, first for a bare receiver with the intake's
// socket options, then for the real service. Loss is what the receiver
// dropped itself (the pool's "dropped") plus what the kernel dropped for a
// full receive buffer (RcvbufErrors of /proc/net/snmp).
//
// It starts pylo through the end-to-end harness, so run it in private
// namespaces:  tests/e2e/netns-run.sh <build>/bench/intake_load [rate ...]
// Build it in a Release tree with -DPYLO_BENCH=ON. Rates are datagrams per
// second; each step sends for kStepSeconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/collector/AgentDatagram.h"
#include "tests/e2e/Harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kStepSeconds = 2.0;
constexpr std::uint16_t kAgentPort = 6831;
constexpr std::uint16_t kBarePort = 16831;
constexpr int kReceiveBufferSize = 65100;  // the intake's SO_RCVBUF
constexpr double kLossLimit = 0.001;

std::string MakeDatagram() {
  namespace jt = jaegertracing::thrift;
  jt::Batch batch;
  batch.process.serviceName = "load-driver";
  batch.process.__set_tags({AgentDatagram::StringTag("hostname", "bench-host")});
  for (int i = 0; i < 10; ++i) {
    jt::Span span;
    span.traceIdLow = 0x1122334455667788LL + i;
    span.traceIdHigh = 0x0102030405060708LL;
    span.spanId = 1000 + i;
    span.parentSpanId = i == 0 ? 0 : 1000;
    span.operationName = "GET /items/{id}";
    span.flags = 1;
    span.startTime = 1700000000000000LL + i * 1000;
    span.duration = 1500 + i;
    jt::Tag status;
    status.key = "http.status_code";
    status.vType = jt::TagType::LONG;
    status.__set_vLong(200);
    span.__set_tags({AgentDatagram::StringTag("component", "http"), status});
    batch.spans.push_back(span);
  }
  return AgentDatagram::EmitBatch(batch);
}

std::uint64_t KernelReceiveBufferDrops() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Udp: ", 0) == 0) {
      (header.empty() ? header : values) = line;
    }
  }
  std::istringstream names(header), numbers(values);
  std::string name, number;
  while (names >> name && numbers >> number) {
    if (name == "RcvbufErrors") {
      return std::stoull(number);
    }
  }
  return 0;
}

// Sends `count` copies at `rate` per second; returns the rate achieved.
double SendPaced(const std::string& datagram, std::uint16_t port, double rate,
                 std::uint64_t count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(i / rate));
    while (Clock::now() < due) {
      if (due - Clock::now() > 200us) {
        std::this_thread::sleep_for(100us);
      }
    }
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return count / seconds;
}

struct Step {
  double rate = 0;
  double achieved = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;  // delivered (bare) or processed (pylo)
  std::uint64_t dropped = 0;   // the pool's drops (pylo only)
  std::uint64_t kernel = 0;    // receive-buffer drops
  double Loss() const { return sent == 0 ? 0 : double(dropped + kernel) / sent; }
  bool AllAccounted() const { return received + dropped + kernel >= sent; }
};

// A receiver with the intake's socket options that only counts.
Step RunBare(const std::string& datagram, double rate) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferSize, sizeof kReceiveBufferSize);
  timeval timeout{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kBarePort);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<char> buffer(65535);
    while (!stop) {
      if (::recv(fd, buffer.data(), buffer.size(), 0) >= 0) {
        ++received;
      }
    }
  });
  Step step;
  step.rate = rate;
  step.sent = static_cast<std::uint64_t>(rate * kStepSeconds);
  const std::uint64_t kernelBefore = KernelReceiveBufferDrops();
  step.achieved = SendPaced(datagram, kBarePort, rate, step.sent);
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    step.received = received;
    step.kernel = KernelReceiveBufferDrops() - kernelBefore;
    if (step.AllAccounted()) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  receiver.join();
  ::close(fd);
  return step;
}

// Runs every step against one pylo and reads its LogStats lines.
std::vector<Step> RunPylo(const std::string& datagram, const std::vector<double>& rates) {
  PyloE2e::Harness pylo;
  nlohmann::json config = pylo.BaseConfig();
  config["bufferPool"]["size"] = 512;  // the shipped configuration's pool
  config["logStats"]["intervalInSeconds"] = 1;
  config["spanCapture"]["maxFileSize"] = 256u << 20;
  pylo.Start(config);
  if (!pylo.WaitForLine("Pylo Service is running in")) {
    std::fprintf(stderr, "pylo did not start\n");
    std::exit(1);
  }
  const std::regex stats(
      R"(Buffers allocated: (\d+), available: (\d+), processed: (\d+), dropped: (\d+)\.)");
  std::uint64_t processedBefore = 0, droppedBefore = 0;
  std::vector<Step> steps;
  for (const double rate : rates) {
    Step step;
    step.rate = rate;
    step.sent = static_cast<std::uint64_t>(rate * kStepSeconds);
    const std::uint64_t kernelBefore = KernelReceiveBufferDrops();
    step.achieved = SendPaced(datagram, kAgentPort, rate, step.sent);
    std::size_t from = pylo.LineCount();
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      const auto line = pylo.WaitForLineMatching(stats, 3s, from);
      if (!line) {
        break;
      }
      from = pylo.LineCount();
      std::smatch m;
      std::regex_search(*line, m, stats);
      step.received = std::stoull(m[3]) - processedBefore;
      step.dropped = std::stoull(m[4]) - droppedBefore;
      step.kernel = KernelReceiveBufferDrops() - kernelBefore;
      if (step.AllAccounted()) {
        break;
      }
    }
    processedBefore += step.received;
    droppedBefore += step.dropped;
    steps.push_back(step);
  }
  pylo.Signal(SIGTERM);
  pylo.WaitExit();
  return steps;
}

double Report(const char* name, const std::vector<Step>& steps) {
  std::printf("\n%s\n%10s %10s %9s %10s %9s %9s %9s\n", name, "rate/s", "achieved", "sent",
              "received", "dropped", "kernel", "loss %");
  double best = 0;
  for (const auto& s : steps) {
    std::printf(
        "%10.0f %10.0f %9llu %10llu %9llu %9llu %9.3f%s\n", s.rate, s.achieved,
        static_cast<unsigned long long>(s.sent), static_cast<unsigned long long>(s.received),
        static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.kernel),
        100 * s.Loss(), s.AllAccounted() ? "" : "  (not all accounted for)");
    if (s.Loss() < kLossLimit && s.AllAccounted()) {
      best = std::max(best, s.achieved);
    }
  }
  std::printf("highest rate with loss under 0.1%%: %.0f datagrams/s\n", best);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> rates;
  for (int i = 1; i < argc; ++i) {
    rates.push_back(std::atof(argv[i]));
  }
  if (rates.empty()) {
    rates = {2000, 4000, 6000, 8000, 10000, 12000, 16000, 24000, 40000, 80000};
  }
  const std::string datagram = MakeDatagram();
  std::printf("datagram: %zu bytes, 10 spans; %.1f s per step\n", datagram.size(), kStepSeconds);

  std::vector<Step> bare;
  for (const double rate : rates) {
    bare.push_back(RunBare(datagram, rate));
  }
  const auto service = RunPylo(datagram, rates);
  const double bareBest = Report("bare receiver (same socket options)", bare);
  const double serviceBest =
      Report("pylo (LogStats processed + dropped, kernel RcvbufErrors)", service);
  std::printf("\nratio pylo / bare at under 0.1%% loss: %.2f\n",
              bareBest > 0 ? serviceBest / bareBest : 0.0);
  return 0;
}
