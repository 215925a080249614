// What many connections cost the OTLP doors' exporters, in one process and
// one run, so that the ratios hold whatever else the machine does.
//
// Both doors listen on loopback with the daemon's limits (or --cap,
// --per-peer) and share one road in (a pool of 1,024 buffers, the capture
// a no-op, the decoder on a thread of its own). Bodies: --bodies (16)
// export requests of --spans (512, an SDK's default batch) spans as an SDK
// makes them (bench/SdkRequests.h). The clients run in a process of their
// own (this program again, with --client), so that the doors' process's
// CPU time is the daemon's share alone; --cpus 2,3 keeps the doors'
// process on those processors (and the other processes off them), for
// busy loops on them.
//
// Two measures (--measure idle|fleet):
// - idle: one exporter per door (HTTP/1.1 keep-alive on a socket of its
//   own; gRPC by the library's own client on a channel of its own), one
//   request in flight, sends --requests (200) to each door in turn, with
//   no other connection and with --idle (10,000) idle connections held
//   open by a third process (this program with --idler): spread over both
//   doors, from --idle-peers (200) addresses of 127.0.0.0/8 (the
//   exporters use 127.0.0.1), each connected again as soon as the door
//   closes it, so that the doors meet a steady flood. Per door and
//   repetition the exports a second and the doors' process's CPU per
//   export, and the ratio with idle connections / without; the exporters'
//   reconnections (HTTP: a request that met a closed connection; gRPC: the
//   channel going to CONNECTING again) and what the doors closed.
// - fleet: a gateway's load: --hosts (1,000) exporters each on a
//   connection of its own (each has sent one export first), 10 exports in
//   flight at once over them, against the same exports over 10
//   connections; per door the doors' process's CPU per span and its
//   resident memory with the connections open, less before they opened,
//   per connection. The caps are raised to hold them (--cap, default
//   hosts + 64).
// Repetitions (--repetitions, 11, at least 3) interleave the two sides, the
// order swapping each repetition; min/median/max of each figure and of
// the ratio of each repetition. Timings never fail anything.
//
// Release build: cmake -DPYLO_BENCH=ON -DPYLO_TESTS=OFF; run
// bench/door_connections_bench (as a user whose hard descriptor limit
// holds --idle connections).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "bench/DoorBench.h"
#include "bench/SdkRequests.h"
#include "collector/road/BodyIntake.h"
#include "collector/runtime/Door.h"
#include "collector/runtime/LoopThread.h"
#include "otlp/OtlpDoor.h"
#include "otlp_grpc/GrpcDoor.h"

namespace {

using DoorBench::Cpus;
using DoorBench::FreePort;
using DoorBench::Option;
using DoorBench::ProcessCpuSeconds;
using DoorBench::Summarize;
using DoorBench::Summary;

using Clock = std::chrono::steady_clock;

// This process's resident memory, in KiB.
double ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

const char* TextOption(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

sockaddr_in Loopback(std::uint16_t port, std::uint32_t host = INADDR_LOOPBACK) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// One exporter on HTTP/1.1 keep-alive: a request that meets a closed
// connection connects again and is sent again, counted.
class HttpExporter {
 public:
  explicit HttpExporter(std::uint16_t port) : port_(port) { Connect(); }
  ~HttpExporter() { ::close(fd_); }
  HttpExporter(const HttpExporter&) = delete;
  HttpExporter& operator=(const HttpExporter&) = delete;

  bool Post(const std::string& body) {
    const std::string request =
        "POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) {
        ++reconnects_;
        ::close(fd_);
        Connect();
      }
      if (Send(request) && Send(body) && Answer()) return true;
    }
    return false;
  }
  int Reconnects() const { return reconnects_; }

 private:
  void Connect() {
    buffer_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const sockaddr_in address = Loopback(port_);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  bool Send(const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool Answer() {
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
        if (buffer_.size() >= end + 4 + length) {
          const bool ok = buffer_.compare(0, 12, "HTTP/1.1 200") == 0;
          buffer_.erase(0, end + 4 + length);
          return ok;
        }
      }
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::uint16_t port_;
  int fd_ = -1;
  int reconnects_ = 0;
  std::string buffer_;
};

// One exporter on a gRPC channel of its own (its own connection); counts
// the channel's returns to CONNECTING after its first connection.
class GrpcExporter {
 public:
  explicit GrpcExporter(std::uint16_t port) {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetMaxSendMessageSize(8 << 20);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                         grpc::InsecureChannelCredentials(), arguments);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
  }
  ~GrpcExporter() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }
  GrpcExporter(const GrpcExporter&) = delete;
  GrpcExporter& operator=(const GrpcExporter&) = delete;

  // After the first export: the connection's changes from then on.
  void Watch() {
    watcher_ = std::thread([this] {
      grpc_connectivity_state state = channel_->GetState(false);
      while (!stop_) {
        if (channel_->WaitForStateChange(
                state, std::chrono::system_clock::now() + std::chrono::milliseconds(100))) {
          state = channel_->GetState(false);
          if (state == GRPC_CHANNEL_CONNECTING) reconnects_.fetch_add(1);
        }
      }
    });
  }

  bool Export(const std::string& body) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      grpc::Slice slice(body);
      const grpc::ByteBuffer request(&slice, 1);
      grpc::ByteBuffer response;
      std::promise<grpc::Status> done;
      stub_->UnaryCall(&context, "/opentelemetry.proto.collector.trace.v1.TraceService/Export",
                       grpc::StubOptions(), &request, &response,
                       [&done](const grpc::Status& status) { done.set_value(status); });
      if (done.get_future().get().ok()) return true;
    }
    return false;
  }
  int Reconnects() const { return reconnects_.load(); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  std::thread watcher_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
};

// The idler: on "on", `count` connections to the ports in turn, from
// `peers` addresses from 127.0.0.2 on, each connected again as soon as it
// closes, sending nothing; answers "ready" once every one was made. On
// "off" it closes them and answers how many times it connected again
// meanwhile. Ends at its standard input's end.
int RunIdler(int count, int peers, const std::vector<std::uint16_t>& ports) {
  RaiseDescriptorLimit();
  const int epoll = ::epoll_create1(0);
  constexpr std::uint64_t kInput = UINT64_MAX;
  epoll_event input{};
  input.events = EPOLLIN;
  input.data.u64 = kInput;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, 0, &input);
  struct Idle {
    int fd = -1;
    std::uint32_t from = 0;
    std::uint16_t port = 0;
  };
  std::vector<Idle> idles(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < idles.size(); ++i) {
    idles[i].from =
        (127u << 24) + 2u + static_cast<std::uint32_t>(i % static_cast<std::size_t>(peers));
    idles[i].port = ports[i % ports.size()];
  }
  long reconnects = 0;
  const auto open = [&](std::size_t i) {
    Idle& idle = idles[i];
    idle.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (idle.fd < 0) {
      std::perror("socket");
      std::exit(1);
    }
    // The port is chosen at the connect, by the whole address pair, and a
    // close resets rather than waits: 10,000 from one address again and
    // again would else run out of its ports.
    const int one = 1;
    ::setsockopt(idle.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    const linger reset{1, 0};
    ::setsockopt(idle.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    const sockaddr_in local = Loopback(0, idle.from);
    if (::bind(idle.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      std::perror("bind");
      std::exit(1);
    }
    const sockaddr_in remote = Loopback(idle.port);
    ::connect(idle.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u64 = i;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, idle.fd, &event);
  };
  std::string commands;
  std::vector<epoll_event> events(1024);
  for (;;) {
    const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < n; ++e) {
      const std::uint64_t i = events[static_cast<std::size_t>(e)].data.u64;
      if (i == kInput) {
        char buffer[64];
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) return 0;
        commands.append(buffer, static_cast<std::size_t>(got));
        for (auto end = commands.find('\n'); end != std::string::npos; end = commands.find('\n')) {
          const std::string command = commands.substr(0, end);
          commands.erase(0, end + 1);
          if (command == "on") {
            reconnects = 0;
            for (std::size_t k = 0; k < idles.size(); ++k) open(k);
            std::printf("ready\n");
          } else {
            for (Idle& idle : idles) {
              ::close(idle.fd);
              idle.fd = -1;
            }
            std::printf("%ld\n", reconnects);
          }
          std::fflush(stdout);
        }
        continue;
      }
      Idle& idle = idles[i];
      if (idle.fd < 0) continue;
      char buffer[256];
      if (::recv(idle.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) continue;
      ::close(idle.fd);
      ++reconnects;
      open(i);
    }
  }
}

// The client process: lines on standard input, an answer line each.
//   "idle <door> <count>": count exports on that door's exporter (0 HTTP,
//     1 gRPC); answers "<seconds> <reconnects>" (-1 on a failed export);
//   "open <door> <n>": n exporters on that door, each after one export;
//   "send <door> <count>": count exports over them, 10 in flight at once;
//     answers its seconds;
//   "close": drops them.
int RunClient(std::uint16_t httpPort, std::uint16_t grpcPort,
              const std::vector<std::string>& bodies) {
  RaiseDescriptorLimit();
  HttpExporter http(httpPort);
  GrpcExporter grpcOne(grpcPort);
  if (!http.Post(bodies[0]) || !grpcOne.Export(bodies[0])) return 1;
  grpcOne.Watch();
  std::vector<std::unique_ptr<HttpExporter>> httpFleet;
  std::vector<std::unique_ptr<GrpcExporter>> grpcFleet;
  char verb[16];
  int door = 0;
  int count = 0;
  while (std::scanf("%15s", verb) == 1) {
    if (std::strcmp(verb, "close") == 0) {
      httpFleet.clear();
      grpcFleet.clear();
      std::printf("ok\n");
    } else if (std::scanf("%d %d", &door, &count) != 2) {
      return 1;
    } else if (std::strcmp(verb, "idle") == 0) {
      const int before = door == 0 ? http.Reconnects() : grpcOne.Reconnects();
      const auto start = Clock::now();
      bool ok = true;
      for (int i = 0; i < count && ok; ++i) {
        const std::string& body = bodies[static_cast<std::size_t>(i) % bodies.size()];
        ok = door == 0 ? http.Post(body) : grpcOne.Export(body);
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const int after = door == 0 ? http.Reconnects() : grpcOne.Reconnects();
      std::printf("%f %d\n", ok ? seconds : -1.0, after - before);
    } else if (std::strcmp(verb, "open") == 0) {
      bool ok = true;
      for (int i = 0; i < count && ok; ++i) {
        if (door == 0) {
          httpFleet.push_back(std::make_unique<HttpExporter>(httpPort));
          ok = httpFleet.back()->Post(bodies[static_cast<std::size_t>(i) % bodies.size()]);
        } else {
          grpcFleet.push_back(std::make_unique<GrpcExporter>(grpcPort));
          ok = grpcFleet.back()->Export(bodies[static_cast<std::size_t>(i) % bodies.size()]);
        }
      }
      std::printf("%s\n", ok ? "ok" : "failed");
    } else if (std::strcmp(verb, "send") == 0) {
      // 10 senders, each through its own share of the exporters in turn.
      constexpr int kInFlight = 10;
      const std::size_t exporters = door == 0 ? httpFleet.size() : grpcFleet.size();
      std::atomic<bool> ok{true};
      const auto start = Clock::now();
      std::vector<std::thread> senders;
      for (int t = 0; t < kInFlight; ++t) {
        senders.emplace_back([&, t] {
          std::size_t at = static_cast<std::size_t>(t);
          for (int i = t; i < count; i += kInFlight) {
            const std::string& body = bodies[static_cast<std::size_t>(i) % bodies.size()];
            const bool sent = door == 0 ? httpFleet[at]->Post(body) : grpcFleet[at]->Export(body);
            if (!sent) ok = false;
            at += kInFlight;
            if (at >= exporters) at = static_cast<std::size_t>(t);
          }
        });
      }
      for (auto& sender : senders) sender.join();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("%f\n", ok ? seconds : -1.0);
    }
    std::fflush(stdout);
  }
  return 0;
}

// A child process: this program with args, its standard input and output
// on pipes.
struct Child {
  pid_t pid = 0;
  FILE* in = nullptr;   // its standard input
  FILE* out = nullptr;  // its standard output

  static Child Spawn(std::vector<std::string> args, const cpu_set_t& everywhere) {
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Children run anywhere: the doors' processors are for the doors.
    cpu_set_t doors;
    ::sched_getaffinity(0, sizeof doors, &doors);
    ::sched_setaffinity(0, sizeof everywhere, &everywhere);
    Child child;
    if (posix_spawn(&child.pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    ::sched_setaffinity(0, sizeof doors, &doors);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    child.in = ::fdopen(toChild[1], "w");
    child.out = ::fdopen(fromChild[0], "r");
    return child;
  }
  void Say(const std::string& line) const {
    std::fprintf(in, "%s\n", line.c_str());
    std::fflush(in);
  }
  std::string Line() const {
    char line[256] = {};
    if (!std::fgets(line, sizeof line, out)) {
      std::fprintf(stderr, "a child ended\n");
      std::exit(1);
    }
    return line;
  }
  void End() {
    std::fclose(in);
    std::fclose(out);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The daemon's allocator setting (app/main.cpp).
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const int bodyCount = Option(argc, argv, "--bodies", 16);
  const int spans = Option(argc, argv, "--spans", 512);
  const int repetitions = std::max(3, Option(argc, argv, "--repetitions", 11));
  std::vector<std::string> bodies;
  for (const auto& request : OtlpBench::SdkRequests(static_cast<std::size_t>(bodyCount),
                                                    static_cast<std::size_t>(spans))) {
    bodies.push_back(request.SerializeAsString());
  }
  if (Option(argc, argv, "--client", 0) != 0) {
    return RunClient(static_cast<std::uint16_t>(Option(argc, argv, "--client", 0)),
                     static_cast<std::uint16_t>(Option(argc, argv, "--grpc", 0)), bodies);
  }
  if (Option(argc, argv, "--idler", 0) != 0) {
    return RunIdler(Option(argc, argv, "--idler", 0), Option(argc, argv, "--idle-peers", 200),
                    {static_cast<std::uint16_t>(Option(argc, argv, "--http", 0)),
                     static_cast<std::uint16_t>(Option(argc, argv, "--grpc", 0))});
  }
  RaiseDescriptorLimit();
  const std::string measure = TextOption(argc, argv, "--measure", "idle");
  const bool fleet = measure == "fleet";
  const int hosts = Option(argc, argv, "--hosts", 1000);
  const int idleCount = Option(argc, argv, "--idle", 10000);
  const int idlePeers = Option(argc, argv, "--idle-peers", 200);
  const int requests = Option(argc, argv, "--requests", fleet ? 2000 : 200);
  ConnectionLimits limits;
  limits.cap = static_cast<std::size_t>(
      Option(argc, argv, "--cap", fleet ? hosts + 64 : static_cast<int>(limits.cap)));
  const int perPeer = Option(argc, argv, "--per-peer", 0);
  limits.perPeer = perPeer > 0 ? static_cast<std::size_t>(perPeer)
                               : std::max<std::size_t>(1, (limits.cap + 3) / 4);

  // The children (the exporters, the idler) run on every processor but
  // the doors' own.
  cpu_set_t everywhere;
  ::sched_getaffinity(0, sizeof everywhere, &everywhere);
  if (const char* cpus = TextOption(argc, argv, "--cpus", nullptr)) {
    const cpu_set_t set = Cpus(cpus);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
    cpu_set_t others;
    CPU_XOR(&others, &everywhere, &set);
    CPU_AND(&others, &others, &everywhere);
    if (CPU_COUNT(&others) > 0) everywhere = others;
  }

  auto pool = std::make_shared<BufferPool>(1024);
  auto decoder = std::make_shared<SpanProcessorService>();
  std::atomic<std::uint64_t> decoded{0};
  decoder->AddHandler(&decoded, [&decoded](const SpanProcessorService::BatchPtr& batch) {
    decoded.fetch_add(batch->spans.size(), std::memory_order_relaxed);
  });
  const LoopEnd decoderEnd = StartLoopThread("bench-decode", [decoder] { decoder->Run(); });
  while (decoder->IsStopped()) std::this_thread::yield();
  const std::uint16_t httpPort = FreePort();
  const std::uint16_t grpcPort = FreePort();
  auto intake = std::make_shared<BodyIntake>(
      pool,
      [](Scap::Format, const std::vector<ReceivedDatagram>&, const BodyIntake::Written& written) {
        written();
      },
      decoder);
  Otlp::OtlpDoor http(ListenSettings{"127.0.0.1", httpPort}, intake, limits);
  OtlpGrpc::GrpcDoor grpcDoorItself(ListenSettings{"127.0.0.1", grpcPort}, intake, limits);
  Door& grpcDoor = grpcDoorItself;
  http.Open();
  grpcDoor.Open();
  http.Start();
  grpcDoor.Start();
  for (const auto& state : {http.GetStates()[0], grpcDoor.GetStates()[0]}) {
    if (state->GetStatus() != Sorn::DoorState::Status::kUp) {
      std::fprintf(stderr, "%s: %s\n", state->Name().c_str(), state->GetReason().c_str());
      return 1;
    }
  }
  const Sorn::Asio::ConnectionTally* tallies[2] = {http.GetConnections().get(),
                                                   grpcDoorItself.GetConnections().get()};
  const auto closedByDoors = [&] {
    double closed = 0;
    for (const auto* tally : tallies) {
      closed += static_cast<double>(tally->room.load() + tally->overShare.load() +
                                    tally->idle.load() + tally->deadline.load());
    }
    return closed;
  };

  const std::string self = argv[0];
  Child client =
      Child::Spawn({self, "--client", std::to_string(httpPort), "--grpc", std::to_string(grpcPort),
                    "--bodies", std::to_string(bodyCount), "--spans", std::to_string(spans)},
                   everywhere);
  const char* names[2] = {"OTLP/HTTP", "OTLP/gRPC"};
  std::printf(
      "%d bodies of %d spans, caps %zu a door (%zu a peer address at the cap), %d repetitions; "
      "min / median / max\n",
      bodyCount, spans, limits.cap, limits.perPeer, repetitions);

  if (!fleet) {
    // A batch of requests to door; its exports a second, the doors' CPU per
    // export (us) and the exporter's reconnections.
    struct Batch {
      double rate, cpu;
      int reconnects;
    };
    const auto run = [&](int door) {
      const double cpuStart = ProcessCpuSeconds();
      client.Say("idle " + std::to_string(door) + " " + std::to_string(requests));
      double seconds = -1;
      int reconnects = 0;
      if (std::sscanf(client.Line().c_str(), "%lf %d", &seconds, &reconnects) != 2 || seconds < 0) {
        std::fprintf(stderr, "an export failed\n");
        std::exit(1);
      }
      return Batch{requests / seconds, (ProcessCpuSeconds() - cpuStart) / requests * 1e6,
                   reconnects};
    };
    run(0);
    run(1);
    std::vector<double> rate[2][2], cpu[2][2], rateRatio[2], cpuRatio[2], closed, churn;
    int reconnects[2][2] = {{0, 0}, {0, 0}};
    Child idler =
        Child::Spawn({self, "--idler", std::to_string(idleCount), "--idle-peers",
                      std::to_string(idlePeers), "--http", std::to_string(httpPort), "--grpc",
                      std::to_string(grpcPort), "--bodies", "1", "--spans", "1"},
                     everywhere);
    for (int r = 0; r < repetitions; ++r) {
      Batch got[2][2];
      for (int turn = 0; turn < 2; ++turn) {
        const int idle = (turn + r) % 2;
        const double closedBefore = closedByDoors();
        if (idle) {
          idler.Say("on");
          idler.Line();  // ready
          // The flood at its steady state: the doors full, the rest queued.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        for (int step = 0; step < 2; ++step) {
          const int door = (step + r) % 2;
          got[idle][door] = run(door);
        }
        if (idle) {
          closed.push_back(closedByDoors() - closedBefore);
          idler.Say("off");
          churn.push_back(std::strtod(idler.Line().c_str(), nullptr));
          // The doors see the closes before the next side.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
      }
      for (int door = 0; door < 2; ++door) {
        for (int idle = 0; idle < 2; ++idle) {
          rate[idle][door].push_back(got[idle][door].rate);
          cpu[idle][door].push_back(got[idle][door].cpu);
          reconnects[idle][door] += got[idle][door].reconnects;
        }
        rateRatio[door].push_back(got[1][door].rate / got[0][door].rate);
        cpuRatio[door].push_back(got[1][door].cpu / got[0][door].cpu);
      }
    }
    idler.End();
    std::printf("%d idle connections from %d addresses, %d exports per door and side\n", idleCount,
                idlePeers, requests);
    for (int door = 0; door < 2; ++door) {
      for (int idle = 0; idle < 2; ++idle) {
        const Summary a = Summarize(rate[idle][door]);
        const Summary c = Summarize(cpu[idle][door]);
        std::printf(
            "%-10s %-18s %6.0f / %6.0f / %6.0f exports/s; doors' CPU us/export %7.1f / %7.1f / "
            "%7.1f; exporter reconnections %d\n",
            names[door], idle ? "with idle ones" : "alone", a.min, a.median, a.max, c.min, c.median,
            c.max, reconnects[idle][door]);
      }
      const Summary rr = Summarize(rateRatio[door]);
      const Summary cr = Summarize(cpuRatio[door]);
      std::printf(
          "%-10s with / without: exports/s %.2f / %.2f / %.2f; CPU per export %.2f / "
          "%.2f / %.2f\n",
          names[door], rr.min, rr.median, rr.max, cr.min, cr.median, cr.max);
    }
    const Summary k = Summarize(closed);
    const Summary n = Summarize(churn);
    std::printf(
        "idle connections the doors closed or refused a side: %.0f / %.0f / %.0f; the idler "
        "connected again %.0f / %.0f / %.0f times a side\n",
        k.min, k.median, k.max, n.min, n.median, n.max);
  } else {
    // The exports over `exporters` connections of door, 10 in flight: the
    // doors' CPU per span (us), and the resident memory the open
    // connections added, per connection (KiB).
    struct Side {
      double cpuPerSpan, addedKiB;
    };
    const auto side = [&](int door, int exporters) {
      const double before = ResidentKiB();
      client.Say("open " + std::to_string(door) + " " + std::to_string(exporters));
      if (client.Line() != "ok\n") {
        std::fprintf(stderr, "opening the exporters failed\n");
        std::exit(1);
      }
      const double cpuStart = ProcessCpuSeconds();
      client.Say("send " + std::to_string(door) + " " + std::to_string(requests));
      if (std::strtod(client.Line().c_str(), nullptr) < 0) {
        std::fprintf(stderr, "an export failed\n");
        std::exit(1);
      }
      const double cpu = (ProcessCpuSeconds() - cpuStart) / (static_cast<double>(requests) * spans);
      const double added = ResidentKiB() - before;
      client.Say("close");
      client.Line();
      return Side{cpu * 1e6, added};
    };
    side(0, 10);
    side(1, 10);
    std::vector<double> cpu[2][2], memory[2][2], cpuRatio[2], perConnection[2];
    for (int r = 0; r < repetitions; ++r) {
      for (int door = 0; door < 2; ++door) {
        Side got[2];
        for (int turn = 0; turn < 2; ++turn) {
          const int many = (turn + r) % 2;
          got[many] = side(door, many ? hosts : 10);
          cpu[many][door].push_back(got[many].cpuPerSpan);
          memory[many][door].push_back(got[many].addedKiB);
        }
        cpuRatio[door].push_back(got[1].cpuPerSpan / got[0].cpuPerSpan);
        perConnection[door].push_back((got[1].addedKiB - got[0].addedKiB) / (hosts - 10));
      }
    }
    std::printf("%d exports per side, 10 in flight; %d exporters against 10\n", requests, hosts);
    for (int door = 0; door < 2; ++door) {
      for (int many = 0; many < 2; ++many) {
        const Summary c = Summarize(cpu[many][door]);
        const Summary m = Summarize(memory[many][door]);
        std::printf(
            "%-10s %5d connections: doors' CPU us/span %.3f / %.3f / %.3f; resident MiB added "
            "with them open %.1f / %.1f / %.1f\n",
            names[door], many ? hosts : 10, c.min, c.median, c.max, m.min / 1024, m.median / 1024,
            m.max / 1024);
      }
      const Summary cr = Summarize(cpuRatio[door]);
      const Summary pc = Summarize(perConnection[door]);
      std::printf(
          "%-10s CPU per span, %d connections / 10: %.2f / %.2f / %.2f; resident KiB per "
          "connection more: %.1f / %.1f / %.1f\n",
          names[door], hosts, cr.min, cr.median, cr.max, pc.min, pc.median, pc.max);
    }
  }
  client.End();
  std::printf("spans decoded: %llu\n", static_cast<unsigned long long>(decoded.load()));
  grpcDoor.Stop();
  http.Stop();
  decoder->Stop();
  decoderEnd.Wait();
  return 0;
}
