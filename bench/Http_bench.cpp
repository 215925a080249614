// API server against a bare responder, keep-alive JSON-RPC calls.
//   Server: TcpServer as the daemon runs it: head, Content-Length body,
//   the JSON-RPC reader, the local provider with one interface whose method
//   answers at once, and the chunked response.
//   Bare: a plain asio acceptor that parses the head with the same
//   phr_parse_request, takes the body by its Content-Length and writes a fixed
//   reply.
// Clients are blocking sockets, one thread per connection, each sending one
// call and waiting for its answer in a loop (1, 16, 128 and 256 connections).
// Rounds alternate between the two servers; each figure is min/median/max
// over the rounds. The servers' cost is the CPU time of their loop thread per
// call. Then the server alone reads calls with a 2.5 MB body, plain and
// chunked: time and loop CPU per call, and the process's peak RSS growth.
// Last, the introspection calls (service list, operation get) on one
// keep-alive connection, interleaved with the bare responder's echo rounds:
// the lightest real calls, so their ratio is the framework's own overhead.
// Timings never fail the run.
//
// Usage: http_bench [rounds [cpu [small]]]: rounds per figure (5); cpu, when
// given (>= 0), the processor both servers' loop threads are pinned to, so
// that work put on that processor (a busy loop) takes from each alike;
// "small" runs only the small calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <sys/resource.h>

#include "bench/BareResponder.h"
#include "sorn/core/data/DataDefinition.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/core/provider/AsyncLocalProvider.h"
#include "sorn/core/provider/LockFreeAsyncApiInterface.h"
#include "sorn/core/provider/OperationInput.h"
#include "sorn/http/Server.h"
#include "sorn/http/parser/PicoHttpParser.h"
#include "sorn/metadata/introspection/IntrospectionServices.h"

namespace {

using namespace std::chrono_literals;
using Bench::BareServer;
using Bench::Connect;
using Bench::kReply;
using Bench::Loop;
using boost::asio::ip::tcp;

const std::string kCall =
    R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":"bench.echo",)"
    R"("operationId":"get","input":{"STRUCTURE":{"operation-input":{}}},"ctx":{"appCtx":{}}}})";

std::string Request(const std::string& body, bool chunked = false) {
  std::string head =
      "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Accept: application/json\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  head += "Transfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (std::size_t pos = 0; pos < body.size(); pos += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, body.size() - pos);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    head += size + body.substr(pos, n) + "\r\n";
  }
  return head + "0\r\n\r\n";
}

const std::string kRequest = Request(kCall);

std::string IntrospectionCall(const std::string& service, const std::string& operation,
                              const std::string& fields) {
  return R"({"jsonrpc":"2.0","id":"1","method":"invoke","params":{"serviceId":")" + service +
         R"(","operationId":")" + operation + R"(","input":{"STRUCTURE":{"operation-input":{)" +
         fields + R"(}}},"ctx":{"appCtx":{}}}})";
}

// The one method of the interface: answers 42 at once.
class Answer42 final : public Sorn::Provider::AsyncApiMethod {
 public:
  const std::string& GetName() const override { return name_; }
  std::shared_ptr<const Sorn::Data::DataDefinition> GetInputDefinition() const override {
    return Sorn::OperationInput::GetDefinition();
  }
  std::shared_ptr<const Sorn::Data::DataDefinition> GetOutputDefinition() const override {
    return Sorn::Data::IntegerDefinition::Create();
  }
  const Sorn::Provider::ErrorDefinitionList& GetErrorDefinitions() const override {
    return errors_;
  }
  void Invoke(std::shared_ptr<const Sorn::Data::DataValue>, Sorn::Core::AsyncActivationPtr,
              Sorn::Core::ResultCallback cb) override {
    Sorn::Core::InvokeResultCb(
        cb, Sorn::Core::MethodResult::CreateOutput(Sorn::Data::IntegerValue::Create(42)),
        Sorn::Progress::Final());
  }

 private:
  std::string name_ = "get";
  Sorn::Provider::ErrorDefinitionList errors_;
};

struct Round {
  double requestsPerSecond;
  double cpuMicrosPerRequest;
  double p99Micros;
};

// A whole answer has come: the bare reply's size, or the last chunk.
bool AnswerComplete(const std::string& got, bool chunked) {
  if (!chunked) return got.size() >= kReply.size();
  return got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0;
}

Round RunRound(Loop& loop, uint16_t port, int connections, int requestsPerConnection,
               const std::string& request, bool chunkedAnswer) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(Connect(port));
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      latencies[c].reserve(requestsPerConnection);
      char buf[4096];
      std::string got;
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < requestsPerConnection; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (::send(fds[c], request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
          std::abort();
        }
        got.clear();
        while (!AnswerComplete(got, chunkedAnswer)) {
          const ssize_t n = ::recv(fds[c], buf, sizeof buf, 0);
          if (n <= 0) std::abort();
          got.append(buf, static_cast<std::size_t>(n));
        }
        latencies[c].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
      }
    });
  }
  while (ready < connections) std::this_thread::yield();
  const double cpuBefore = loop.CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : clients) t.join();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = loop.CpuSeconds() - cpuBefore;
  for (int fd : fds) ::close(fd);
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  const double total = static_cast<double>(all.size());
  return {total / wall, cpu * 1e6 / total, all[static_cast<std::size_t>(total * 0.99)]};
}

struct Stats {
  double min, median, max;
};

Stats Summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

// Pins the calling thread to one processor; the run ends when it cannot.
void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
    std::fprintf(stderr, "cannot pin to processor %d\n", cpu);
    std::exit(1);
  }
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int cpu = argc > 2 ? std::atoi(argv[2]) : -1;
  const bool smallOnly = argc > 3 && std::string(argv[3]) == "small";
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  Loop serverLoop;
  Loop bareLoop;
  std::unique_ptr<Sorn::Transport::PicoHttp::TcpServer> server;
  serverLoop.Run([&] {
    Sorn::Asio::Enqueuer enqueuer = [&serverLoop](std::function<void()> task) {
      boost::asio::post(serverLoop.Io(), std::move(task));
    };
    auto iface = Sorn::Provider::LockFreeAsyncApiInterface::Create(
        Sorn::Core::InterfaceIdentifier::Create("bench.echo"),
        std::vector<Sorn::Provider::AsyncApiMethodPtr>{std::make_shared<Answer42>()});
    auto provider = Sorn::Provider::Introspection::RegisterServices(
        Sorn::Provider::AsyncLocalProvider<>::Create(
            enqueuer, std::vector<Sorn::Provider::AsyncApiInterfacePtr>{iface}));
    Sorn::Transport::PicoHttp::ServerConfig config;
    config.maxConnections = 4096;  // the rounds open and close many at once
    server = std::make_unique<Sorn::Transport::PicoHttp::TcpServer>(
        serverLoop.Io(), 0, provider, enqueuer, nullptr, nullptr, config);
    server->Listen();
  });
  std::unique_ptr<BareServer> bare;
  bareLoop.Run([&] { bare = std::make_unique<BareServer>(bareLoop.Io()); });
  const uint16_t serverPort = server->Endpoint4().port();
  const uint16_t barePort = bare->Port();
  if (cpu >= 0) {
    serverLoop.Run([cpu] { PinTo(cpu); });
    bareLoop.Run([cpu] { PinTo(cpu); });
  }

  // Large bodies first, so that the peak RSS they cause is their own.
  const std::string big = kCall + std::string(2'500'000 - kCall.size(), ' ');
  std::printf("%-22s %28s %28s %16s\n", "2.5 MB body", "ms/call min/med/max",
              "server CPU ms/call min/med/max", "peak RSS growth");
  for (bool chunked : {false, true}) {
    if (smallOnly) break;
    const std::string request = Request(big, chunked);
    const long before = PeakRssKiB();
    std::vector<double> wall, cpu;
    for (int r = 0; r < rounds; ++r) {
      const Round round = RunRound(serverLoop, serverPort, 1, 5, request, true);
      wall.push_back(1e3 / round.requestsPerSecond);
      cpu.push_back(round.cpuMicrosPerRequest / 1e3);
    }
    const Stats w = Summarise(wall), c = Summarise(cpu);
    std::printf("%-22s %9.2f/%8.2f/%8.2f %9.2f/%8.2f/%8.2f %12ld KiB\n",
                chunked ? "chunked" : "Content-Length", w.min, w.median, w.max, c.min, c.median,
                c.max, PeakRssKiB() - before);
  }

  std::printf("%-22s %-8s %28s %28s %28s\n", "small call", "server", "calls/s min/med/max",
              "server CPU us/call min/med/max", "p99 latency us min/med/max");
  for (int connections : {1, 16, 128, 256}) {
    const int perConnection = connections == 1     ? 20000
                              : connections == 16  ? 2000
                              : connections == 128 ? 400
                                                   : 200;
    std::vector<Round> serverRounds, bareRounds;
    for (int r = 0; r < rounds; ++r) {
      serverRounds.push_back(
          RunRound(serverLoop, serverPort, connections, perConnection, kRequest, true));
      bareRounds.push_back(
          RunRound(bareLoop, barePort, connections, perConnection, kRequest, false));
    }
    auto pick = [](const std::vector<Round>& rs, double Round::*field) {
      std::vector<double> v;
      for (const auto& r : rs) v.push_back(r.*field);
      return Summarise(v);
    };
    Stats med[2][3];
    for (int s = 0; s < 2; ++s) {
      const auto& rs = s == 0 ? serverRounds : bareRounds;
      med[s][0] = pick(rs, &Round::requestsPerSecond);
      med[s][1] = pick(rs, &Round::cpuMicrosPerRequest);
      med[s][2] = pick(rs, &Round::p99Micros);
      std::printf("%-22s %-8s %9.0f/%8.0f/%8.0f %9.2f/%8.2f/%8.2f %9.0f/%8.0f/%8.0f\n",
                  (std::to_string(connections) + " connection(s)").c_str(),
                  s == 0 ? "server" : "bare", med[s][0].min, med[s][0].median, med[s][0].max,
                  med[s][1].min, med[s][1].median, med[s][1].max, med[s][2].min, med[s][2].median,
                  med[s][2].max);
    }
    std::printf("%-22s ratio server/bare (medians): requests/s %.2f, CPU/request %.2f, p99 %.2f\n",
                "", med[0][0].median / med[1][0].median, med[0][1].median / med[1][1].median,
                med[0][2].median / med[1][2].median);
  }
  const std::vector<std::pair<const char*, std::string>> introspection = {
      {"service list",
       Request(IntrospectionCall("com.morvex.sorn.std.introspection.service", "list", ""))},
      {"operation get",
       Request(IntrospectionCall(
           "com.morvex.sorn.std.introspection.operation", "get",
           R"("service_id":"com.morvex.sorn.std.introspection.service","operation_id":"get")"))},
  };
  std::printf("%-22s %-8s %28s %28s\n", "introspection, 1 conn", "server", "calls/s min/med/max",
              "server CPU us/call min/med/max");
  for (const auto& [name, request] : introspection) {
    if (smallOnly) break;
    std::vector<double> rate[2], cpu[2];
    for (int r = 0; r < rounds; ++r) {
      const Round call = RunRound(serverLoop, serverPort, 1, 20000, request, true);
      const Round echo = RunRound(bareLoop, barePort, 1, 20000, kRequest, false);
      rate[0].push_back(call.requestsPerSecond);
      cpu[0].push_back(call.cpuMicrosPerRequest);
      rate[1].push_back(echo.requestsPerSecond);
      cpu[1].push_back(echo.cpuMicrosPerRequest);
    }
    Stats med[2][2];
    for (int s = 0; s < 2; ++s) {
      med[s][0] = Summarise(rate[s]);
      med[s][1] = Summarise(cpu[s]);
      std::printf("%-22s %-8s %9.0f/%8.0f/%8.0f %9.2f/%8.2f/%8.2f\n", name,
                  s == 0 ? "server" : "bare", med[s][0].min, med[s][0].median, med[s][0].max,
                  med[s][1].min, med[s][1].median, med[s][1].max);
    }
    std::printf("%-22s ratio server/bare (medians): calls/s %.2f, CPU/call %.2f\n", "",
                med[0][0].median / med[1][0].median, med[0][1].median / med[1][1].median);
  }
  serverLoop.Run([&] { server.reset(); });
  return 0;
}
