#pragma once

// Client side of the HTTP tests: blocking sockets, and the independent reader
// of responses (HttpResponses.py: http.client for bodies, Python's json for
// JSON) whose verdict comes back as a JSON list.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace HttpTest {

// A connected client socket (IPv4 loopback), or -1. smallWindow asks for a
// tiny receive buffer and segment size before connecting, so that a client
// that stops reading stalls the server's writes after a few kilobytes
// instead of after the loopback's megabytes of buffering.
inline int Connect(uint16_t port, bool smallWindow = false, int receiveTimeoutSeconds = 20) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{receiveTimeoutSeconds, 0};  // a stuck case fails instead of hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (smallWindow) {
    const int size = 2048;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const int segment = 536;
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  bool closed = false;  // end of file or reset, not the safety timeout
};

// Everything until the peer closes.
inline Received ReadToClose(int fd) {
  Received r;
  char buf[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(got));
      continue;
    }
    r.closed = got == 0 || errno == ECONNRESET;
    return r;
  }
}

// Reads until text has arrived count times (or the peer closes).
inline std::string ReadUntil(int fd, std::string_view text, int count = 1) {
  std::string out;
  char buf[65536];
  auto seen = [&] {
    int n = 0;
    for (std::size_t pos = out.find(text); pos != std::string::npos;
         pos = out.find(text, pos + text.size())) {
      ++n;
    }
    return n;
  };
  while (seen() < count) {
    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// What the kernel holds in the send queues of the server's own connections
// (those whose local port is the server's), in bytes.
inline uint64_t ServerSendQueues(uint16_t port) {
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

// The responses in bytes, as HttpResponses.py reads them.
inline nlohmann::json Responses(const std::string& bytes) {
  char path[] = "/tmp/http-responses-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return nlohmann::json::array();
  ::close(fd);
  std::ofstream(path, std::ios::binary) << bytes;
  const std::string command =
      std::string("python3 ") + PYLO_SOURCE_DIR + "/tests/sorn/http/HttpResponses.py < " + path;
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
    ::pclose(pipe);
  }
  ::unlink(path);
  return nlohmann::json::parse(text, nullptr, false);
}

// The value of the first header called name (any case), or "".
inline std::string HeaderOf(const nlohmann::json& response, const std::string& name) {
  for (const auto& h : response.value("headers", nlohmann::json::array())) {
    const std::string key = h[0];
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return (a | 0x20) == (b | 0x20); })) {
      return h[1];
    }
  }
  return "";
}

// A JSON-RPC call of operation on service with the given input fields.
inline std::string Call(const std::string& service, const std::string& operation,
                        const std::string& fields = "", const std::string& id = "7") {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"invoke","params":{"serviceId":")" +
         service + R"(","operationId":")" + operation +
         R"(","input":{"STRUCTURE":{"operation-input":{)" + fields + R"(}}},"ctx":{"appCtx":{}}}})";
}

inline std::string Post(const std::string& body, const std::string& extra = "") {
  return "POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// body as chunks of the given sizes (the rest as one more), then the last chunk.
inline std::string Chunked(const std::string& body, std::size_t piece = 0,
                           const std::string& last = "0\r\n\r\n") {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t n = piece ? std::min(piece, body.size() - pos) : body.size() - pos;
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    out += std::string(size) + "\r\n" + body.substr(pos, n) + "\r\n";
    pos += n;
  }
  return out + last;
}

inline std::string PostChunked(const std::string& body, const std::string& extra = "",
                               std::size_t piece = 0) {
  return "POST /api HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + extra +
         "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, piece);
}

// A peer that sends `bytes` one at a time, `pause` apart, until the server
// closes the connection or the bytes run out: how long it went on until the
// close, or nothing when the connection stayed open.
inline std::optional<std::chrono::steady_clock::duration> TrickleUntilClosed(
    int fd, std::string_view bytes, std::chrono::milliseconds pause) {
  const auto start = std::chrono::steady_clock::now();
  for (const char byte : bytes) {
    const bool refused = ::send(fd, &byte, 1, MSG_NOSIGNAL) != 1;
    std::this_thread::sleep_for(pause);
    char c;
    const ssize_t got = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (refused || got == 0 || (got < 0 && errno == ECONNRESET)) {
      return std::chrono::steady_clock::now() - start;
    }
  }
  return std::nullopt;
}

}  // namespace HttpTest
