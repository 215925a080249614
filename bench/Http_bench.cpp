// API server transport against a bare responder.
//   Server: AsioTcpApiServer with a head handler that reads the request spec
//   and answers a fixed reply (calls are not dispatched yet), then reads the
//   next head on the kept-alive connection.
//   Bare: a plain asio acceptor that parses heads with the same
//   phr_parse_request and writes the same fixed reply.
// Clients are blocking sockets, one thread per connection, each sending one
// request and waiting for its reply in a loop (1 and 64 connections). Rounds
// alternate between the two servers; each figure is min/median/max over the
// rounds. The server's cost is the CPU time of its loop thread per request.
// Timings never fail the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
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

#include "sorn/http/ContentTypes.h"
#include "sorn/http/PicoHttpParser.h"
#include "sorn/http/Server.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

const std::string kRequest =
    "POST /api HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
    "Accept: application/json\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

// One event loop on its own thread, with the thread's CPU clock.
class Loop {
 public:
  Loop() : thread_([this] { io_.run(); }) {
    pthread_getcpuclockid(thread_.native_handle(), &clock_);
  }
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& Io() { return io_; }
  double CpuSeconds() const {
    timespec ts{};
    clock_gettime(clock_, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
  }
  void Run(std::function<void()> fn) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  clockid_t clock_{};
};

// The bare responder: read, parse, reply, read again.
class BareConnection : public std::enable_shared_from_this<BareConnection> {
 public:
  explicit BareConnection(tcp::socket socket) : socket_(std::move(socket)) {}
  void Read() {
    socket_.async_read_some(boost::asio::buffer(buffer_.data() + used_, buffer_.size() - used_),
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t n) { self->OnRead(ec, n); });
  }

 private:
  void OnRead(boost::system::error_code ec, std::size_t n) {
    if (ec) return;
    const std::size_t previous = used_;
    used_ += n;
    const char* method;
    const char* path;
    std::size_t methodLength, pathLength, numHeaders = headers_.size();
    int minor;
    const int result =
        phr_parse_request(buffer_.data(), used_, &method, &methodLength, &path, &pathLength, &minor,
                          headers_.data(), &numHeaders, previous);
    if (result == -2 && used_ < buffer_.size()) {
      Read();
      return;
    }
    if (result < 0) return;
    used_ = 0;
    boost::asio::async_write(
        socket_, boost::asio::buffer(kReply.data(), kReply.size()),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          if (!ec) self->Read();
        });
  }

  tcp::socket socket_;
  std::array<char, 4096> buffer_{};
  std::array<phr_header, 64> headers_{};
  std::size_t used_ = 0;
};

class BareServer {
 public:
  explicit BareServer(boost::asio::io_context& io) : acceptor_(io, tcp::endpoint(tcp::v4(), 0)) {
    Accept();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      socket.set_option(tcp::no_delay(true));
      std::make_shared<BareConnection>(std::move(socket))->Read();
      Accept();
    });
  }
  tcp::acceptor acceptor_;
};

Sorn::Transport::PicoHttp::HeadHandlerFactory FixedReplyHandler() {
  using namespace Sorn::Transport::PicoHttp;
  return [](const RequestHandlerSettings&) -> HeadHandler {
    return [](RequestPtr request, Sorn::Asio::ConnectionPtr stream, std::string_view rest,
              RetStrmCb next) {
      auto spec = Sorn::Transport::Http::RequestSpecExtractor::Extract(
          HttpRequest::Create(request)->CurrentHeaders());
      stream->Putback(rest.data(), rest.size());
      boost::asio::async_write(*stream, boost::asio::buffer(kReply.data(), kReply.size()),
                               [stream, next, spec](boost::system::error_code ec, std::size_t) {
                                 if (ec) {
                                   stream->CloseIgnoringError();
                                 } else {
                                   next();
                                 }
                               });
    };
  };
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  return fd;
}

struct Round {
  double requestsPerSecond;
  double cpuMicrosPerRequest;
  double p99Micros;
};

Round RunRound(Loop& loop, uint16_t port, int connections, int requestsPerConnection) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(Connect(port));
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c) {
    clients.emplace_back([&, c] {
      latencies[c].reserve(requestsPerConnection);
      char buf[256];
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < requestsPerConnection; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (::send(fds[c], kRequest.data(), kRequest.size(), MSG_NOSIGNAL) < 0) std::abort();
        std::size_t got = 0;
        while (got < kReply.size()) {
          const ssize_t n = ::recv(fds[c], buf, sizeof buf, 0);
          if (n <= 0) std::abort();
          got += static_cast<std::size_t>(n);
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  Loop serverLoop;
  Loop bareLoop;
  std::unique_ptr<Sorn::Transport::PicoHttp::AsioTcpApiServer> server;
  serverLoop.Run([&] {
    server = std::make_unique<Sorn::Transport::PicoHttp::AsioTcpApiServer>(
        serverLoop.Io(), 0, nullptr, nullptr, nullptr, nullptr,
        Sorn::Transport::PicoHttp::ServerConfig{}, FixedReplyHandler());
    server->Listen();
  });
  std::unique_ptr<BareServer> bare;
  bareLoop.Run([&] { bare = std::make_unique<BareServer>(bareLoop.Io()); });
  const uint16_t serverPort = server->Endpoint4().port();
  const uint16_t barePort = bare->Port();

  std::printf("%-22s %-8s %28s %28s %28s\n", "case", "server", "requests/s min/med/max",
              "server CPU us/req min/med/max", "p99 latency us min/med/max");
  for (int connections : {1, 64}) {
    const int perConnection = connections == 1 ? 20000 : 500;
    std::vector<Round> serverRounds, bareRounds;
    for (int r = 0; r < rounds; ++r) {
      serverRounds.push_back(RunRound(serverLoop, serverPort, connections, perConnection));
      bareRounds.push_back(RunRound(bareLoop, barePort, connections, perConnection));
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
  serverLoop.Run([&] { server.reset(); });
  return 0;
}
