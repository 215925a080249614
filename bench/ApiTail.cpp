// Small calls at many keep-alive connections: the latency each call sees
// (p50, p99, max) from the daemon's API against the bare picohttpparser
// responder (BareResponder.h), and the CPU time each server spends.
//
// Every connection sends one call and sends the next when the answer is in,
// the calls of all connections driven from one epoll thread (no client
// thread waits for the scheduler). A repetition runs the daemon's side and
// the bare side in turn (the order alternating), each with fresh
// connections; the table gives per side min / median / max over the
// repetitions of each figure, and the ratios daemon / bare of the medians.
// The daemon's CPU is the sum over its threads of /proc/PID/task/*/schedstat
// (run time) during its side; the bare responder's is its loop thread's.
//
// The daemon runs as shipped, by hand, in a network namespace of its own
// (its API on 6832); the call is introspection's provider get, anonymous:
//   unshare --net --mount sh -c 'ip link set lo up; mount -t tmpfs tmpfs /run;
//     pylo --config CONFIG & sleep 2; api_tail 6832 $!; kill $!'
//
// Usage: api_tail PORT PID [connections [calls per connection [repetitions]]]
//   (defaults 256, 200, 5). A measurement, never a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BareResponder.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kCall = R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":)"
                          R"("com.morvex.sorn.std.introspection.provider","operationId":"get",)"
                          R"("input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";
const std::string kRequest =
    "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    "Accept: application/json\r\nContent-Length: " +
    std::to_string(kCall.size()) + "\r\n\r\n" + kCall;

// Run time of every thread of a process, in seconds.
double ProcessRunSeconds(int pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) * 1e-9;
  }
  return total;
}

// A loopback connection that does not block.
int ConnectNonBlocking(uint16_t port) {
  const int fd = Bench::Connect(port);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Whether `got` holds one whole answer: by its Content-Length, or up to the
// last chunk.
bool AnswerComplete(const std::string& got) {
  const auto headEnd = got.find("\r\n\r\n");
  if (headEnd == std::string::npos) return false;
  std::string head = got.substr(0, headEnd);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    return got.size() >= headEnd + 9 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0;
  }
  const auto at = head.find("content-length:");
  if (at == std::string::npos) return false;
  const std::size_t length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  return got.size() >= headEnd + 4 + length;
}

struct Figures {
  double p50Ms, p99Ms, maxMs, cpuUsPerCall, callsPerSecond;
};

// `connections` connections, each making `calls` calls one after another.
Figures RunSide(uint16_t port, int connections, int calls, const std::function<double()>& cpu) {
  struct Conn {
    int fd;
    int done = 0;
    Clock::time_point sent;
    std::string got;
  };
  std::vector<Conn> conns;
  const int epoll = ::epoll_create1(0);
  for (int i = 0; i < connections; ++i) {
    conns.push_back(Conn{ConnectNonBlocking(port), 0, Clock::now(), {}});
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, conns.back().fd, &event);
  }
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(connections) * calls);
  const auto send = [](Conn& c) {
    c.got.clear();
    c.sent = Clock::now();
    if (::send(c.fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kRequest.size())) {
      std::perror("send");
      std::exit(1);
    }
  };
  const double cpuBefore = cpu();
  const auto start = Clock::now();
  for (auto& c : conns) send(c);
  int open = connections;
  std::vector<epoll_event> events(connections);
  char buffer[16384];
  while (open > 0) {
    const int n = ::epoll_wait(epoll, events.data(), connections, 10'000);
    if (n <= 0) {
      std::fprintf(stderr, "no answer for 10 s\n");
      std::exit(1);
    }
    for (int e = 0; e < n; ++e) {
      Conn& c = conns[events[e].data.u32];
      for (;;) {
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          c.got.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        if (got == 0) {
          std::fprintf(stderr, "connection closed by the server\n");
          std::exit(1);
        }
        break;  // EAGAIN
      }
      if (!AnswerComplete(c.got)) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - c.sent).count());
      if (++c.done < calls) {
        send(c);
      } else {
        --open;
      }
    }
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double used = cpu() - cpuBefore;
  for (auto& c : conns) ::close(c.fd);
  ::close(epoll);
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * latencies.size()))];
  };
  const double total = static_cast<double>(latencies.size());
  return {at(0.5), at(0.99), latencies.back(), used * 1e6 / total, total / wall};
}

struct Summary {
  double min, median, max;
};

Summary Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: api_tail PORT PID [connections [calls [repetitions]]]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int connections = argc > 3 ? std::atoi(argv[3]) : 256;
  const int calls = argc > 4 ? std::atoi(argv[4]) : 200;
  const int repetitions = argc > 5 ? std::atoi(argv[5]) : 5;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  Bench::Loop bareLoop;
  std::unique_ptr<Bench::BareServer> bare;
  bareLoop.Run([&] { bare = std::make_unique<Bench::BareServer>(bareLoop.Io()); });
  const uint16_t barePort = bare->Port();

  // Warm both up (the daemon's first calls make its caches).
  RunSide(port, 8, 20, [] { return 0.0; });
  RunSide(barePort, 8, 20, [] { return 0.0; });

  std::vector<Figures> sides[2];
  for (int r = 0; r < repetitions; ++r) {
    for (int k = 0; k < 2; ++k) {
      const int side = (r % 2 == 0) ? k : 1 - k;
      if (side == 0) {
        sides[0].push_back(
            RunSide(port, connections, calls, [pid] { return ProcessRunSeconds(pid); }));
      } else {
        sides[1].push_back(
            RunSide(barePort, connections, calls, [&bareLoop] { return bareLoop.CpuSeconds(); }));
      }
    }
  }
  std::printf("%d connections x %d calls, %d repetitions (min / median / max)\n", connections,
              calls, repetitions);
  std::printf("%-8s %24s %24s %24s %24s %24s\n", "side", "p50 ms", "p99 ms", "max ms",
              "server CPU us/call", "calls/s");
  Summary s[2][5];
  for (int side = 0; side < 2; ++side) {
    const auto pick = [&](double Figures::*field) {
      std::vector<double> values;
      for (const auto& f : sides[side]) values.push_back(f.*field);
      return Summarise(values);
    };
    s[side][0] = pick(&Figures::p50Ms);
    s[side][1] = pick(&Figures::p99Ms);
    s[side][2] = pick(&Figures::maxMs);
    s[side][3] = pick(&Figures::cpuUsPerCall);
    s[side][4] = pick(&Figures::callsPerSecond);
    std::printf("%-8s", side == 0 ? "daemon" : "bare");
    for (const auto& f : s[side]) std::printf(" %7.2f/%7.2f/%8.2f", f.min, f.median, f.max);
    std::printf("\n");
  }
  std::printf("ratio daemon/bare of the medians: p50 %.2f  p99 %.2f  max %.2f  CPU %.2f\n",
              s[0][0].median / s[1][0].median, s[0][1].median / s[1][1].median,
              s[0][2].median / s[1][2].median, s[0][3].median / s[1][3].median);
  bareLoop.Run([&] { bare.reset(); });
  return 0;
}
