// The API server in process: listeners, the keep-alive loop over put-back
// bytes, read deadlines, accept errors and the connection cap. The server
// runs on its own loop thread; clients are plain blocking sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "sorn/core/common/Log.h"
#include "sorn/http/ResourceHandler.h"
#include "sorn/http/Server.h"
#include "tests/sorn/http/HttpTestSupport.h"
#include "tests/sorn/http/RecordingLogger.h"
#include "tests/support/WaitUntil.h"

namespace {

using Testing::WaitUntil;

using namespace std::chrono_literals;
using namespace Sorn::Transport::PicoHttp;

using HttpTest::RecordingLogger;

constexpr std::string_view kReply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

// A stand-in for the body framing: notes the path, answers every head with
// a fixed reply and then reads the next head on the same connection.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> paths;
};

HeadHandlerFactory ReplyingHandler(std::shared_ptr<Recorder> recorder) {
  return [recorder](const RequestHandlerSettings&) -> HeadHandler {
    return [recorder](RequestPtr request, Sorn::Asio::ConnectionPtr stream, std::string_view rest,
                      RetStrmCb next) {
      {
        std::lock_guard lock(recorder->mutex);
        recorder->paths.emplace_back(request->path);
      }
      stream->Putback(rest.data(), rest.size());
      // Counted as the server's answers are: the connection has been served.
      auto* slot = stream->Next().GetSlot();
      if (slot) slot->AnswerQueued(kReply.size());
      boost::asio::async_write(
          *stream, boost::asio::buffer(kReply.data(), kReply.size()),
          [request, stream, next](boost::system::error_code ec, std::size_t n) {
            if (ec) {
              stream->CloseIgnoringError();
              return;
            }
            if (auto* slot = stream->Next().GetSlot()) {
              slot->AnswerWritten(n);
              slot->ServerTurn();
            }
            next();
          });
    };
  };
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    OnLoop([this] { server_.reset(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void OnLoop(std::function<void()> fn) {
    std::promise<void> done;
    boost::asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void StartServer(ServerConfig config, HeadHandlerFactory factory) {
    OnLoop([&] {
      server_ = std::make_unique<TcpServer>(io_, 0, nullptr, nullptr, logger_, nullptr,
                                            std::move(config), factory);
      ASSERT_FALSE(server_->Listen());
    });
  }

  uint16_t Port4() const { return server_->Endpoint4().port(); }

  // A connected client socket (IPv4 loopback unless address says otherwise).
  static int Connect(uint16_t port, const char* address = "127.0.0.1") {
    const bool v6 = std::string(address).find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};  // a stuck test fails instead of hanging
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &sa.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      ::inet_pton(AF_INET, address, &sa.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static void Send(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  // Reads exactly n bytes; fewer when the peer closes first.
  static std::string Read(int fd, std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // True when the peer closed the connection (end of file or reset).
  static bool Closed(int fd) {
    char c;
    const ssize_t got = ::recv(fd, &c, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<RecordingLogger> logger_ = std::make_shared<RecordingLogger>();
  std::unique_ptr<TcpServer> server_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(ServerTest, ConfigurationAndListenLinesAndIpv6OnlyListener) {
  StartServer({}, ReplyingHandler(recorder_));
  EXPECT_EQ(server_->ConfigText(),
            "ServerConfig{port:0;Localizer not set;readTimeout:20 minutes;writeTimeout:30 "
            "minutes;httpBodySizeLimitInBytes:2500000;ProtocolHandlerSpec::extractors not set}");
  EXPECT_TRUE(logger_->WaitForLine("Listening on: 0.0.0.0:" + std::to_string(Port4())));
  if (server_->ListenResult6()) GTEST_SKIP() << "no IPv6 on this host";
  const uint16_t port6 = server_->Endpoint6().port();
  EXPECT_TRUE(logger_->WaitForLine("Listening on: [::]:" + std::to_string(port6)));
  const int v6 = Connect(port6, "::1");
  ASSERT_GE(v6, 0);
  Send(v6, "GET /six HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(v6, kReply.size()), kReply);
  ::close(v6);
  // An IPv4 client never reaches the IPv6 listener.
  if (port6 != Port4()) {
    EXPECT_LT(Connect(port6, "::ffff:127.0.0.1"), 0);
  }
}

TEST_F(ServerTest, PipelinedHeadsAreServedInOrderFromThePutBackBytes) {
  StartServer({}, ReplyingHandler(recorder_));
  const int fd = Connect(Port4());
  ASSERT_GE(fd, 0);
  Send(fd, "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HT");
  EXPECT_EQ(Read(fd, 2 * kReply.size()), std::string(kReply) + std::string(kReply));
  Send(fd, "TP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(Read(fd, kReply.size()), kReply);
  // The last head asked to close: the connection ends after its reply.
  EXPECT_TRUE(Closed(fd));
  ::close(fd);
  std::lock_guard lock(recorder_->mutex);
  EXPECT_EQ(recorder_->paths, (std::vector<std::string>{"/a", "/b", "/c"}));
}

TEST_F(ServerTest, ReadTimeoutClosesIdleAndStalledConnectionsSilently) {
  ServerConfig config;
  config.readTimeout = 300ms;
  StartServer(config, ReplyingHandler(recorder_));
  const auto start = std::chrono::steady_clock::now();
  const int idle = Connect(Port4());
  const int stalled = Connect(Port4());
  const int served = Connect(Port4());
  ASSERT_GE(idle, 0);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(served, 0);
  Send(stalled, "GET / HTTP/1.1\r\nHo");
  Send(served, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(served, kReply.size()), kReply);
  EXPECT_TRUE(Closed(idle));
  EXPECT_TRUE(Closed(stalled));
  EXPECT_TRUE(Closed(served));  // kept alive, then idle past the deadline
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  for (int fd : {idle, stalled, served}) ::close(fd);
  EXPECT_TRUE(WaitUntil([&] { return server_->Limiter().Count() == 0; }));
  EXPECT_EQ(logger_->Count("Invalid Http request"), 0u);
}

TEST_F(ServerTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
  ServerConfig config;
  config.maxConnections = 3;
  StartServer(config, ReplyingHandler(recorder_));
  auto& limiter = server_->Limiter();
  const int a = Connect(Port4());
  ASSERT_TRUE(WaitUntil([&] { return limiter.IdleCount() == 1; }));
  const int b = Connect(Port4());
  ASSERT_TRUE(WaitUntil([&] { return limiter.IdleCount() == 2; }));
  // Between requests too: b is served once, then waits for its next head.
  Send(b, "GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(b, kReply.size()), kReply);
  // c fills the cap; nobody needs room yet, so nobody goes.
  const int c = Connect(Port4());
  Send(c, "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(c, kReply.size()), kReply);
  EXPECT_EQ(limiter.Count(), 3u);
  // d needs room: a, idle longest, is closed; then e closes b.
  const int d = Connect(Port4());
  Send(d, "GET /d HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(d, kReply.size()), kReply);
  EXPECT_TRUE(Closed(a));
  const int e = Connect(Port4());
  Send(e, "GET /e HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(e, kReply.size()), kReply);
  EXPECT_TRUE(Closed(b));
  Send(c, "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(c, kReply.size()), kReply);
  EXPECT_LE(limiter.Count(), 3u);
  for (int fd : {a, b, c, d, e}) ::close(fd);
}

TEST_F(ServerTest, AtTheCapTheRequestItsPeerKeptGoingLongestMakesRoom) {
  ServerConfig config;
  config.maxConnections = 2;
  StartServer(config, ReplyingHandler(recorder_));
  auto& limiter = server_->Limiter();
  const int a = Connect(Port4());
  // Idle first (waiting for its head), then mid-request once a partial head
  // is read: waiting for "not idle" alone could see the moment before the
  // connection was first marked idle.
  ASSERT_TRUE(WaitUntil([&] { return limiter.Count() == 1 && limiter.IdleCount() == 1; }));
  Send(a, "GET /a HTTP/1.1\r\n");
  ASSERT_TRUE(WaitUntil([&] { return limiter.IdleCount() == 0; }));
  const int b = Connect(Port4());
  ASSERT_TRUE(WaitUntil([&] { return limiter.Count() == 2 && limiter.IdleCount() == 1; }));
  Send(b, "GET /b HTTP/1.1\r\n");
  ASSERT_TRUE(WaitUntil([&] { return limiter.IdleCount() == 0; }));
  // Both peers hold a head open: the older one goes, the new client is served.
  const int c = Connect(Port4());
  Send(c, "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(c, kReply.size()), kReply);
  EXPECT_TRUE(Closed(a));
  Send(b, "\r\n");
  EXPECT_EQ(Read(b, kReply.size()), kReply);
  EXPECT_EQ(logger_->Count("accepting paused"), 0u);
  for (int fd : {a, b, c}) ::close(fd);
}

// Holds every request for /hold (its call "runs" until the test lets it go);
// answers the others.
HeadHandlerFactory HoldingHandler(std::shared_ptr<std::vector<Sorn::Asio::ConnectionPtr>> held) {
  auto reply = ReplyingHandler(std::make_shared<Recorder>());
  return [held, reply](const RequestHandlerSettings& settings) -> HeadHandler {
    auto answer = reply(settings);
    return [held, answer](RequestPtr request, Sorn::Asio::ConnectionPtr stream,
                          std::string_view rest, RetStrmCb next) {
      if (request->path == "/hold") {
        held->push_back(stream);
        return;
      }
      answer(std::move(request), std::move(stream), rest, std::move(next));
    };
  };
}

TEST_F(ServerTest, AtTheCapWithEveryCallRunningAcceptingPausesUntilOneCloses) {
  ServerConfig config;
  config.maxConnections = 2;
  auto held = std::make_shared<std::vector<Sorn::Asio::ConnectionPtr>>();
  StartServer(config, HoldingHandler(held));
  const auto heldNow = [&](std::size_t count) {
    return WaitUntil([&] {
      std::promise<std::size_t> n;
      OnLoop([&] { n.set_value(held->size()); });
      return n.get_future().get() == count;
    });
  };
  // One after the other, so that the first held call is a's.
  const int a = Connect(Port4());
  Send(a, "GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(heldNow(1));
  const int b = Connect(Port4());
  Send(b, "GET /hold HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(heldNow(2));
  // The accept armed while a and b could still make room takes c, one past
  // the cap; then nobody can make room and accepting pauses.
  const int c = Connect(Port4());
  Send(c, "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(c, kReply.size()), kReply);
  ASSERT_TRUE(logger_->WaitForLine("reached and every call running; accepting paused."));
  const int d = Connect(Port4());  // waits in the listen backlog
  ASSERT_GE(d, 0);
  Send(d, "GET /d HTTP/1.1\r\n\r\n");
  OnLoop([&] { held->front()->CloseIgnoringError(); });
  EXPECT_TRUE(logger_->WaitForLine("Accepting resumed."));
  EXPECT_EQ(Read(d, kReply.size()), kReply);
  EXPECT_TRUE(Closed(a));
  EXPECT_TRUE(Closed(c));  // idle: it made room for d
  OnLoop([&] { held->clear(); });
  for (int fd : {a, b, c, d}) ::close(fd);
}

// A peer opening connections as fast as it can, silent or with a head begun,
// never pushes out kept-alive clients calling one request at a time.
TEST_F(ServerTest, AFloodOfNewConnectionsAtTheCapLeavesKeptAliveClientsServed) {
  ServerConfig config;
  config.maxConnections = 16;
  StartServer(config, ReplyingHandler(recorder_));
  constexpr int kClients = 4;
  constexpr int kCalls = 60;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect(Port4()));
    ASSERT_GE(clients.back(), 0);
    Send(clients.back(), "GET / HTTP/1.1\r\n\r\n");
    ASSERT_EQ(Read(clients.back(), kReply.size()), kReply);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0};
  std::thread flood([&] {
    std::vector<int> fds;
    while (!stop) {
      const int fd = Connect(Port4());
      if (fd < 0) continue;
      if (fds.size() % 2 == 0) ::send(fd, "GET / HTTP/1.1\r\nHo", 18, MSG_NOSIGNAL);
      fds.push_back(fd);
      ++opened;
      if (fds.size() > 64) {
        ::close(fds.front());
        fds.erase(fds.begin());
      }
    }
    for (int fd : fds) ::close(fd);
  });
  // The flood fills the cap before the calls start.
  ASSERT_TRUE(WaitUntil([&] { return opened > 64; }));
  int answered = 0;
  for (int call = 0; call < kCalls; ++call) {
    for (int fd : clients) {
      Send(fd, "GET /again HTTP/1.1\r\n\r\n");
      if (Read(fd, kReply.size()) == kReply) ++answered;
    }
  }
  stop = true;
  flood.join();
  EXPECT_EQ(answered, kClients * kCalls);
  EXPECT_GT(opened, 2 * 16) << "the flood never reached the cap";
  for (int fd : clients) ::close(fd);
}

// A whole cap of clients arriving while the loop is busy completes its
// handshakes in the kernel's queue and is served once the loop accepts; a
// queue shorter than the cap drops the handshakes past it, which the
// clients retry only a second (then three) later.
TEST_F(ServerTest, AWholeCapOfConnectionsArrivingAtOnceWaitsInTheKernelsQueue) {
  constexpr int kClients = 200;
  ServerConfig config;
  config.maxConnections = kClients;
  StartServer(config, ReplyingHandler(recorder_));
  std::promise<void> busy;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(io_, [&busy, released] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(Port4());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fds.push_back(fd);
  }
  // Well before the first retry of a dropped handshake (1 s, the next at 3 s).
  const auto connected = [&fds] {
    int done = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) ++done;
    }
    return done;
  };
  EXPECT_TRUE(WaitUntil([&] { return connected() == kClients; }, std::chrono::milliseconds(2500)))
      << connected() << " of " << kClients << " connected";
  release.set_value();
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    Send(fd, "GET / HTTP/1.1\r\n\r\n");
  }
  int answered = 0;
  for (int fd : fds) {
    if (Read(fd, kReply.size()) == kReply) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, kClients);
}

// What the kernel holds in the send queues of the server's own connections
// (those whose local port is the server's), in bytes.
uint64_t ServerSendQueues(uint16_t port) {
  uint64_t total = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        sa.sin_family != AF_INET || ntohs(sa.sin_port) != port ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening) {
      continue;
    }
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0) total += static_cast<uint64_t>(queued);
  }
  return total;
}

// Peers that pipeline requests for large answers and never read them hold
// at most the bound of queued answers in the daemon and a bounded send
// buffer each in the kernel; a client that reads is answered meanwhile.
TEST_F(ServerTest, PeersThatNeverReadTheirAnswersHoldBoundedMemory) {
  constexpr uint64_t kAnswer = 1 << 20;
  constexpr uint64_t kLimit = 4 << 20;
  constexpr int kPeers = 40;
  ServerConfig config;
  config.maxConnections = 64;
  config.bounds.queuedAnswerLimit = kLimit;
  auto big = std::make_shared<std::string>(kAnswer, 'x');
  StartServer(config, MakeResourceHandlerFactory(
                          [big](std::string_view path, bool) {
                            Resource resource;
                            resource.body = path == "/big" ? *big : "ok";
                            return resource;
                          },
                          30s));
  std::vector<int> peers;
  for (int i = 0; i < kPeers; ++i) {
    const int fd = Connect(Port4());
    ASSERT_GE(fd, 0);
    const int small = 4096;  // a peer keeps its window shut
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string pipelined;
    for (int r = 0; r < 5; ++r) pipelined += "GET /big HTTP/1.1\r\n\r\n";
    Send(fd, pipelined);
    peers.push_back(fd);
  }
  const auto& limiter = server_->Limiter();
  const uint64_t kernelBound = kPeers * 256 * 1024;
  uint64_t mostKernel = 0;
  uint64_t mostQueued = 0;
  auto sample = [&] {
    mostKernel = std::max(mostKernel, HttpTest::ServerSendQueues(Port4()));
    mostQueued = std::max(mostQueued, limiter.QueuedAnswerBytes());
  };
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1s) sample();
  // A client that reads gets its answer.
  const int client = Connect(Port4());
  ASSERT_GE(client, 0);
  const auto asked = std::chrono::steady_clock::now();
  Send(client, "GET /small HTTP/1.1\r\n\r\n");
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\nok") == std::string::npos) {
    const ssize_t got = ::recv(client, buf, sizeof buf, 0);
    if (got <= 0) break;
    answer.append(buf, static_cast<std::size_t>(got));
    sample();
  }
  EXPECT_NE(answer.find("\r\n\r\nok"), std::string::npos) << answer;
  // Not a speed figure (sanitizer builds on a busy machine are slow): a
  // client starved behind the others would wait without end.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  sample();
  EXPECT_LE(mostQueued, kLimit + kAnswer);
  EXPECT_LE(mostKernel, kernelBound) << "the kernel holds more than a bounded send buffer each";
  for (int fd : peers) ::close(fd);
  ::close(client);
}

// The body of a chunked answer (its head and framing removed), or "<bad
// chunking>".
std::string Dechunked(const std::string& answer) {
  std::string body;
  std::size_t at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return "<bad chunking>";
  for (at += 4;;) {
    const std::size_t line = answer.find("\r\n", at);
    if (line == std::string::npos) return "<bad chunking>";
    const std::size_t size = std::stoul(answer.substr(at, line - at), nullptr, 16);
    if (size == 0) return body;
    body += answer.substr(line + 2, size);
    at = line + 2 + size + 2;
  }
}

// A produced body leaves piece by piece from a buffer its loop keeps for
// the next answer: an answer made while another is held up by a peer that
// does not read, and the answers after both, each come whole and unmixed.
TEST_F(ServerTest, ProducedBodiesComeWholeWhileAnotherIsBeingSent) {
  // Steps of 10,000 bytes of the path's letter, each numbered.
  const auto stepOf = [](char letter, std::size_t i) {
    std::string step = std::to_string(i) + ' ';
    step.resize(10'000, letter);
    return step;
  };
  const auto bodyOf = [&](char letter, std::size_t steps) {
    std::string body;
    for (std::size_t i = 0; i < steps; ++i) body += stepOf(letter, i);
    return body;
  };
  // /a outgrows what the kernel buffers for a peer that does not read.
  const auto stepsOf = [](char letter) -> std::size_t { return letter == 'a' ? 1600 : 120; };
  StartServer({}, MakeResourceHandlerFactory(
                      [stepOf, stepsOf](std::string_view path, bool) {
                        Resource resource;
                        const char letter = path.back();
                        auto next = std::make_shared<std::size_t>(0);
                        resource.produce = [=](std::string& out) {
                          out += stepOf(letter, (*next)++);
                          return *next < stepsOf(letter);
                        };
                        return resource;
                      },
                      30s));
  const int held = Connect(Port4());
  ASSERT_GE(held, 0);
  Send(held, "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return HttpTest::ServerSendQueues(Port4()) > 0; }));
  const int reader = Connect(Port4());
  ASSERT_GE(reader, 0);
  for (const char letter : {'b', 'c'}) {
    Send(reader, std::string("GET /") + letter + " HTTP/1.1\r\n\r\n");
    const std::string answer = HttpTest::ReadUntil(reader, "\r\n0\r\n\r\n");
    EXPECT_EQ(Dechunked(answer), bodyOf(letter, stepsOf(letter))) << letter;
  }
  EXPECT_EQ(Dechunked(HttpTest::ReadToClose(held).bytes), bodyOf('a', stepsOf('a')));
  ::close(held);
  ::close(reader);
}

TEST_F(ServerTest, AHeadMustArriveWholeWithinItsDeadlineFromItsFirstByte) {
  ServerConfig config;
  config.bounds.headTimeout = 400ms;
  StartServer(config, ReplyingHandler(recorder_));
  const int idle = Connect(Port4());
  const int slow = Connect(Port4());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  // One byte every 50 ms: every read makes progress, the head never ends.
  const auto took = HttpTest::TrickleUntilClosed(slow, std::string(100, 'X'), 50ms);
  ASSERT_TRUE(took.has_value());
  EXPECT_GE(*took, 400ms);
  EXPECT_LT(*took, 3s);
  EXPECT_TRUE(logger_->WaitForLine("Closed 1 connection(s) whose request head or body"));
  // Waiting for a head is not a head: the idle connection is still served.
  Send(idle, "GET /idle HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(idle, kReply.size()), kReply);
  for (int fd : {idle, slow}) ::close(fd);
}

TEST_F(ServerTest, AcceptErrorsPauseTheLoopWhichThenResumes) {
  StartServer({}, ReplyingHandler(recorder_));
  // The IPv4 listening socket, found by its port.
  int listener = -1;
  for (int fd = 0; fd < 4096 && listener < 0; ++fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        sa.sin_family == AF_INET && ntohs(sa.sin_port) == Port4() &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening) {
      listener = fd;
    }
  }
  ASSERT_GE(listener, 0);
  // A listening socket shut down fails every accept (EINVAL) until it listens again.
  ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
  const std::string errorLine =
      "Accept Error: system:22(Invalid argument);DelayAcceptError"
      ".Acceptor info:LocalEndpoint:0.0.0.0:" +
      std::to_string(Port4());
  ASSERT_TRUE(logger_->WaitForLine(errorLine)) << logger_->All();
  const auto firstError = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return logger_->Count(errorLine) >= 3; }));
  // Paused between attempts: the third failure comes at least two pauses later.
  EXPECT_GE(std::chrono::steady_clock::now() - firstError, 2 * 450ms);
  ASSERT_EQ(::listen(listener, 128), 0);
  // Bound to port 0, the socket may have been given a new port by the listen.
  sockaddr_in again{};
  socklen_t len = sizeof again;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&again), &len), 0);
  const int fd = Connect(ntohs(again.sin_port));
  ASSERT_GE(fd, 0);
  Send(fd, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(Read(fd, kReply.size()), kReply);
  ::close(fd);
}

}  // namespace

namespace {

// The connection stream alone, over a loopback connection, on the test's thread.
TEST(ConnectionStream, PutBackBytesFirstAndCloseEndsPendingOperations) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  auto stream = std::make_shared<Sorn::Asio::ConnectionStream>(
      io, Sorn::Asio::IOTimeouts{std::chrono::seconds(60), std::chrono::seconds(60)});
  boost::asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(stream->Next().GetSocket());
  boost::asio::write(client, boost::asio::buffer(std::string("xyz")));

  // Runs the loop until done; a loop that ran out of work is restarted first.
  auto runUntil = [&io](const std::function<bool()>& done) {
    while (!done()) {
      io.restart();
      io.run_one();
    }
  };
  auto read = [&](std::size_t size) {
    std::string buffer(size, '\0');
    std::optional<std::pair<boost::system::error_code, std::size_t>> result;
    stream->async_read_some(
        boost::asio::buffer(buffer),
        [&](boost::system::error_code ec, std::size_t n) { result.emplace(ec, n); });
    EXPECT_FALSE(result) << "completed inside the call";
    runUntil([&] { return result.has_value(); });
    buffer.resize(result->second);
    return std::make_pair(result->first, buffer);
  };

  ASSERT_FALSE(stream->Putback("abcd", 4));
  EXPECT_EQ(read(10), std::make_pair(boost::system::error_code(), std::string("abcd")));
  EXPECT_EQ(read(10), std::make_pair(boost::system::error_code(), std::string("xyz")));

  // A read pending when the socket closes ends with end of file, not "aborted".
  std::optional<std::pair<boost::system::error_code, std::size_t>> pending;
  char byte;
  stream->async_read_some(
      boost::asio::buffer(&byte, 1),
      [&](boost::system::error_code ec, std::size_t n) { pending.emplace(ec, n); });
  stream->Close();
  runUntil([&] { return pending.has_value(); });
  EXPECT_EQ(pending->first, boost::asio::error::eof);
  EXPECT_EQ(pending->second, 0u);

  std::optional<boost::system::error_code> written;
  stream->async_write_some(boost::asio::buffer("q", 1),
                           [&](boost::system::error_code ec, std::size_t) { written = ec; });
  runUntil([&] { return written.has_value(); });
  EXPECT_EQ(*written, boost::asio::error::broken_pipe);
}

}  // namespace
