// Throughput and CPU cost of the OTLP/gRPC door against the OTLP/HTTP door on
// the same protobuf bodies, in one process and one run, so that the ratio
// holds whatever else the machine does.
//
// Both doors listen on loopback and share one road in (a pool of 1,024
// buffers, the capture a no-op, the decoder on a thread of its own counting
// spans); each is driven by one client on one connection with one request
// in flight: HTTP/1.1 keep-alive on a plain socket, gRPC by the library's
// own client. The clients run in a process of their own (this program
// again, with --client), so that the doors' process's CPU time is the
// daemon's share alone. Bodies: --bodies (64) export requests of --spans
// (512, an SDK's default batch) spans with a few attributes each, with
// --gzip 1 sent compressed (as the Collector's exporter does by default);
// --cpus 2,3 keeps the doors' process (not the client) on those
// processors, for busy loops on them. The process takes the daemon's
// allocator setting (app/main.cpp).
// Method: every repetition
// (--repetitions, at least 3) sends --requests (500) to each door in turn,
// the order swapping each repetition; per door and repetition the requests
// a second (wall clock) and the CPU time per request of the doors' process
// (the door, the decoder, the capture's no-op; per span: the same bodies go
// to both doors, so the ratio per request is the ratio per span) and of the
// client's;
// min/median/max of each, and of the ratio gRPC / HTTP of each repetition.
// Timings never fail anything.
//
// Release build: cmake -DPYLO_BENCH=ON -DPYLO_TESTS=OFF; run bench/otlp_doors_bench.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <spawn.h>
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
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "bench/DoorBench.h"
#include "collector/otlp/trace.pb.h"
#include "collector/road/BodyIntake.h"
#include "collector/runtime/Door.h"
#include "collector/runtime/LoopThread.h"
#include "otlp/OtlpDoor.h"
#include "otlp_grpc/GrpcDoor.h"
#include "tests/support/Gzip.h"

namespace {

using DoorBench::Cpus;
using DoorBench::FreePort;
using DoorBench::Option;
using DoorBench::ProcessCpuSeconds;
using DoorBench::Summarize;
using DoorBench::Summary;

// Page faults of this process so far: a message read into new memory pays
// one for each page it touches, which a busy host makes dear.
double ProcessMinorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_minflt);
}

std::vector<std::string> MakeBodies(int bodies, int spans) {
  std::vector<std::string> out;
  for (int b = 0; b < bodies; ++b) {
    pylo::otlp::v1::ExportTraceServiceRequest request;
    auto* resource = request.add_resource_spans();
    auto* name = resource->mutable_resource()->add_attributes();
    name->set_key("service.name");
    name->mutable_value()->set_string_value("service-" + std::to_string(b % 8));
    auto* scope = resource->add_scope_spans();
    for (int i = 0; i < spans; ++i) {
      auto* span = scope->add_spans();
      span->set_trace_id(std::string(8, '\1') + std::string(7, '\0') + static_cast<char>(b + 1));
      span->set_span_id(std::string(7, '\0') + static_cast<char>(i % 250 + 1));
      span->set_name("operation-" + std::to_string(i % 25));
      span->set_start_time_unix_nano(1700000000000000000ull + static_cast<std::uint64_t>(i));
      span->set_end_time_unix_nano(1700000000002000000ull + static_cast<std::uint64_t>(i));
      for (int a = 0; a < 6; ++a) {
        auto* attribute = span->add_attributes();
        attribute->set_key("attribute." + std::to_string(a));
        if (a % 2 == 0) {
          attribute->mutable_value()->set_string_value("value " + std::to_string(i * a));
        } else {
          attribute->mutable_value()->set_int_value(i * a);
        }
      }
    }
    out.push_back(request.SerializeAsString());
  }
  return out;
}

// One HTTP/1.1 connection, one request at a time; false on any fault.
class HttpClient {
 public:
  HttpClient(std::uint16_t port, bool gzip) : gzip_(gzip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
  }
  ~HttpClient() { ::close(fd_); }

  bool Post(const std::string& body) {
    const std::string request =
        "POST /v1/traces HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n" +
        std::string(gzip_ ? "Content-Encoding: gzip\r\n" : "") +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t off = 0; off < request.size();) {
      const ssize_t n = ::send(fd_, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    // The answer: its head, then Content-Length bytes.
    for (;;) {
      const auto end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const bool ok = buffer_.compare(0, 12, "HTTP/1.1 200") == 0;
        std::size_t length = 0;
        const auto at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(buffer_.substr(at + 16));
        if (buffer_.size() >= end + 4 + length) {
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

 private:
  bool gzip_;
  int fd_ = -1;
  std::string buffer_;
};

class GrpcClient {
 public:
  GrpcClient(int port, bool gzip)
      : gzip_(gzip),
        stub_(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                  grpc::InsecureChannelCredentials())) {}

  static constexpr const char* kMethod =
      "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

  bool Export(const std::string& body) {
    grpc::ClientContext context;
    if (gzip_) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    grpc::Slice slice(body);
    const grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<bool> done;
    stub_.UnaryCall(&context, kMethod, grpc::StubOptions(), &request, &response,
                    [&done](const grpc::Status& status) { done.set_value(status.ok()); });
    return done.get_future().get();
  }

 private:
  bool gzip_;
  grpc::GenericStub stub_;
};

// The client process: reads "<door> <count>" lines (0 HTTP, 1 gRPC) from
// standard input, sends count requests to that door, and answers each line
// with its CPU seconds for them ("-1" on a failed request).
int RunClient(std::uint16_t httpPort, std::uint16_t grpcPort,
              const std::vector<std::string>& bodies, bool gzip) {
  // gRPC's client compresses each message itself; HTTP's bodies are
  // compressed once here.
  std::vector<std::string> gzipped;
  if (gzip) {
    for (const auto& body : bodies) gzipped.push_back(Testing::Gzip(body));
  }
  HttpClient httpClient(httpPort, gzip);
  GrpcClient grpcClient(grpcPort, gzip);
  int door = 0;
  int count = 0;
  while (std::scanf("%d %d", &door, &count) == 2) {
    const double cpuStart = ProcessCpuSeconds();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
      const std::string& body = bodies[static_cast<std::size_t>(i) % bodies.size()];
      ok = door == 0
               ? httpClient.Post(gzip ? gzipped[static_cast<std::size_t>(i) % bodies.size()] : body)
               : grpcClient.Export(body);
    }
    std::printf("%f\n", ok ? ProcessCpuSeconds() - cpuStart : -1.0);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The daemon's allocator setting (app/main.cpp): a block of 128 KiB or
  // more is mapped for itself and unmapped when freed, so that a body read
  // into new memory costs here what it costs there.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const int bodyCount = Option(argc, argv, "--bodies", 64);
  const int spans = Option(argc, argv, "--spans", 512);
  const int requests = Option(argc, argv, "--requests", 500);
  const int repetitions = std::max(3, Option(argc, argv, "--repetitions", 5));
  const int gzip = Option(argc, argv, "--gzip", 0) != 0 ? 1 : 0;
  const std::vector<std::string> bodies = MakeBodies(bodyCount, spans);
  if (Option(argc, argv, "--client", 0) != 0) {
    return RunClient(static_cast<std::uint16_t>(Option(argc, argv, "--client", 0)),
                     static_cast<std::uint16_t>(Option(argc, argv, "--grpc", 0)), bodies,
                     gzip != 0);
  }
  std::size_t bytes = 0;
  for (const auto& body : bodies) bytes += body.size();
  // --cpus 2,3: the doors' process's threads on those processors alone (its
  // threads are made after this and inherit it), the client left free, so
  // that busy loops on them load the doors and not the client.
  cpu_set_t everywhere;
  ::sched_getaffinity(0, sizeof everywhere, &everywhere);
  const char* cpus = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--cpus") == 0) cpus = argv[i + 1];
  }
  if (cpus) {
    const cpu_set_t set = Cpus(cpus);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::perror("sched_setaffinity");
      return 1;
    }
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
  // The road's body intake, without capture: both doors share it.
  auto intake = std::make_shared<BodyIntake>(
      pool,
      [](Scap::Format, const std::vector<ReceivedDatagram>&, const BodyIntake::Written& written) {
        written();
      },
      decoder);
  Otlp::OtlpDoor http(ListenSettings{"127.0.0.1", httpPort}, intake);
  OtlpGrpc::GrpcDoor grpcDoorItself(ListenSettings{"127.0.0.1", grpcPort}, intake);
  // As the daemon holds it: its server's type is complete only in its own folder.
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

  // The client: this program again, its standard input and output on pipes.
  int toClient[2];
  int fromClient[2];
  if (::pipe(toClient) != 0 || ::pipe(fromClient) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toClient[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromClient[1], 1);
  posix_spawn_file_actions_addclose(&actions, toClient[1]);
  posix_spawn_file_actions_addclose(&actions, fromClient[0]);
  const std::string httpArg = std::to_string(httpPort);
  const std::string grpcArg = std::to_string(grpcPort);
  const std::string bodiesArg = std::to_string(bodyCount);
  const std::string spansArg = std::to_string(spans);
  const std::string gzipArg = std::to_string(gzip);
  std::vector<char*> clientArgv{argv[0],
                                const_cast<char*>("--client"),
                                const_cast<char*>(httpArg.c_str()),
                                const_cast<char*>("--grpc"),
                                const_cast<char*>(grpcArg.c_str()),
                                const_cast<char*>("--bodies"),
                                const_cast<char*>(bodiesArg.c_str()),
                                const_cast<char*>("--spans"),
                                const_cast<char*>(spansArg.c_str()),
                                const_cast<char*>("--gzip"),
                                const_cast<char*>(gzipArg.c_str()),
                                nullptr};
  pid_t client = 0;
  cpu_set_t doors;
  ::sched_getaffinity(0, sizeof doors, &doors);
  ::sched_setaffinity(0, sizeof everywhere, &everywhere);
  if (posix_spawn(&client, "/proc/self/exe", &actions, nullptr, clientArgv.data(), environ) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  ::sched_setaffinity(0, sizeof doors, &doors);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toClient[0]);
  ::close(fromClient[1]);
  FILE* toChild = ::fdopen(toClient[1], "w");
  FILE* fromChild = ::fdopen(fromClient[0], "r");
  // One batch of count requests to door; the client's CPU seconds for it.
  const auto run = [&](int door, int count) {
    std::fprintf(toChild, "%d %d\n", door, count);
    std::fflush(toChild);
    double clientCpu = -1;
    if (std::fscanf(fromChild, "%lf", &clientCpu) != 1 || clientCpu < 0) {
      std::fprintf(stderr, "the client failed\n");
      std::exit(1);
    }
    return clientCpu;
  };
  // Warm both: connections, the decoder's first batches.
  run(0, 200);
  run(1, 200);

  std::vector<double> rate[2], cpu[2], faults[2], clientCpu[2], rateRatio, cpuRatio;
  const char* names[2] = {"OTLP/HTTP", "OTLP/gRPC"};
  for (int r = 0; r < repetitions; ++r) {
    double repRate[2] = {0, 0};
    double repCpu[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const int door = (turn + r) % 2;
      const double cpuStart = ProcessCpuSeconds();
      const double faultsStart = ProcessMinorFaults();
      const auto start = std::chrono::steady_clock::now();
      const double clientSeconds = run(door, requests);
      faults[door].push_back((ProcessMinorFaults() - faultsStart) / requests);
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      repRate[door] = requests / seconds;
      repCpu[door] = (ProcessCpuSeconds() - cpuStart) / requests * 1e6;
      rate[door].push_back(repRate[door]);
      cpu[door].push_back(repCpu[door]);
      clientCpu[door].push_back(clientSeconds / requests * 1e6);
    }
    rateRatio.push_back(repRate[1] / repRate[0]);
    cpuRatio.push_back(repCpu[1] / repCpu[0]);
  }
  std::fclose(toChild);
  std::fclose(fromChild);
  ::waitpid(client, nullptr, 0);

  std::printf(
      "%d bodies of %d spans (%zu bytes on average%s), %d requests per door and "
      "repetition, %d repetitions; min / median / max\n",
      bodyCount, spans, bytes / bodies.size(), gzip ? ", sent with gzip" : "", requests,
      repetitions);
  for (int door = 0; door < 2; ++door) {
    const Summary r = Summarize(rate[door]);
    const Summary c = Summarize(cpu[door]);
    const Summary k = Summarize(clientCpu[door]);
    const Summary f = Summarize(faults[door]);
    std::printf(
        "%-10s %6.0f / %6.0f / %6.0f requests/s; CPU us/request: doors' process %6.1f / "
        "%6.1f / %6.1f, client %6.1f / %6.1f / %6.1f; page faults/request %5.1f / %5.1f / "
        "%5.1f\n",
        names[door], r.min, r.median, r.max, c.min, c.median, c.max, k.min, k.median, k.max, f.min,
        f.median, f.max);
  }
  const Summary rr = Summarize(rateRatio);
  const Summary cr = Summarize(cpuRatio);
  std::printf(
      "gRPC/HTTP  throughput %.2f / %.2f / %.2f; the doors' process's CPU per request "
      "%.2f / %.2f / %.2f\n",
      rr.min, rr.median, rr.max, cr.min, cr.median, cr.max);
  std::printf("the doors' process's CPU per span (median): OTLP/HTTP %.3f us, OTLP/gRPC %.3f us\n",
              Summarize(cpu[0]).median / spans, Summarize(cpu[1]).median / spans);
  std::printf("spans decoded: %llu\n", static_cast<unsigned long long>(decoded.load()));

  grpcDoor.Stop();
  http.Stop();
  decoder->Stop();
  decoderEnd.Wait();
  return 0;
}
