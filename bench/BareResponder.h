#pragma once

// The bare responder the API server is measured against: a plain asio
// acceptor that parses each head with picohttpparser's phr_parse_request
// (the parser the server uses), takes the body by its Content-Length and
// writes a fixed reply; and an event loop on a thread of its own with that
// thread's CPU clock; a client connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "sorn/http/parser/PicoHttpParser.h"

namespace Bench {

using boost::asio::ip::tcp;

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
    std::size_t length = 0;
    for (std::size_t i = 0; i < numHeaders; ++i) {
      if (headers_[i].name_len == 14 &&
          std::string_view(headers_[i].name, 14) == "Content-Length") {
        length = std::strtoul(std::string(headers_[i].value, headers_[i].value_len).c_str(),
                              nullptr, 10);
      }
    }
    if (used_ < static_cast<std::size_t>(result) + length && used_ < buffer_.size()) {
      Read();
      return;
    }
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
  // On port 0: one the kernel picks.
  explicit BareServer(boost::asio::io_context& io, uint16_t port = 0)
      : acceptor_(io, tcp::endpoint(tcp::v4(), port)) {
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

// A blocking loopback connection to port, without Nagle's delay; the
// process ends when it cannot be made.
inline int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

}  // namespace Bench
