#pragma once

// A blocking keep-alive OTLP/HTTP client for the door benchmarks: posts a
// body to /v1/traces (or another body door's path) and reads the whole
// answer, exiting the benchmark on anything but a 200 (or that door's).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace OtlpBench {

class Client {
 public:
  // path and taken: another body door's path and the status it takes a
  // body with (the Jaeger Thrift/HTTP door's /api/traces, 202).
  explicit Client(std::uint16_t port, std::string path = "/v1/traces", int taken = 200)
      : path_(std::move(path)), taken_("HTTP/1.1 " + std::to_string(taken)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Posts one body and reads the answer; exits on anything but the taken status.
  void Post(const std::string& type, const std::string& body) {
    request_ = "POST " + path_ + " HTTP/1.1\r\nHost: bench\r\nContent-Type: " + type +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Send(request_);
    Send(body);
    // The head, then the body by its Content-Length.
    answer_.clear();
    std::size_t end = std::string::npos;
    while ((end = answer_.find("\r\n\r\n")) == std::string::npos) Receive();
    if (answer_.compare(0, taken_.size(), taken_) != 0) {
      std::fprintf(stderr, "answer: %s\n", answer_.substr(0, end).c_str());
      std::exit(1);
    }
    const auto at = answer_.find("Content-Length: ");
    const std::size_t length = at < end ? std::strtoul(answer_.c_str() + at + 16, nullptr, 10) : 0;
    while (answer_.size() < end + 4 + length) Receive();
  }

 private:
  void Send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        std::perror("send");
        std::exit(1);
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  void Receive() {
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      std::fprintf(stderr, "the door closed the connection\n");
      std::exit(1);
    }
    answer_.append(buffer, static_cast<std::size_t>(n));
  }

  std::string path_;
  std::string taken_;
  int fd_ = -1;
  std::string request_;
  std::string answer_;
};

}  // namespace OtlpBench
