#pragma once

// HTTP/2 by hand, for peers no library would be: frames, header blocks in
// HPACK literals without indexing, a request's HEADERS for the OTLP/gRPC
// export, and a connection that reads what the server sends (its windows,
// its GOAWAY and RST_STREAM frames) while it writes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Http2Peer {

inline const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline const std::string kExportPath =
    "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;

// A blocking TCP connection to 127.0.0.1:port; -1 when it fails.
inline int Connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         const std::string& payload) {
  std::string frame;
  const auto length = static_cast<std::uint32_t>(payload.size());
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(stream >> shift);
  return frame + payload;
}

// An HPACK integer of a 7-bit prefix (no Huffman).
inline void AppendLength(std::string& out, std::size_t value) {
  if (value < 127) {
    out += static_cast<char>(value);
    return;
  }
  out += static_cast<char>(127);
  value -= 127;
  while (value >= 128) {
    out += static_cast<char>(value % 128 + 128);
    value /= 128;
  }
  out += static_cast<char>(value);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::string HeaderBlock(const Headers& headers) {
  std::string block;
  for (const auto& [name, value] : headers) {
    block += '\0';  // a literal without indexing, new name
    AppendLength(block, name.size());
    block += name;
    AppendLength(block, value.size());
    block += value;
  }
  return block;
}

inline Headers ExportHeaderList(const Headers& extra = {}) {
  Headers headers{{":method", "POST"},
                  {":scheme", "http"},
                  {":path", kExportPath},
                  {":authority", "127.0.0.1"},
                  {"content-type", "application/grpc"},
                  {"te", "trailers"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// HEADERS with END_HEADERS (and flags) for the export.
inline std::string ExportHeaders(std::uint32_t stream, const Headers& extra = {},
                                 std::uint8_t flags = 0) {
  return Frame(kHeaders, kEndHeaders | flags, stream, HeaderBlock(ExportHeaderList(extra)));
}

// The 5-byte prefix of a gRPC message.
inline std::string MessagePrefix(std::uint32_t length, bool compressed = false) {
  std::string prefix(1, compressed ? '\1' : '\0');
  for (int shift = 24; shift >= 0; shift -= 8) prefix += static_cast<char>(length >> shift);
  return prefix;
}

// Reads frames until one of type on stream or the connection's end (true),
// or the deadline (false).
inline bool AwaitFrame(int fd, std::uint8_t type, std::uint32_t stream,
                       std::chrono::seconds deadline) {
  std::string bytes;
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    while (bytes.size() >= 9) {
      const std::size_t length = (static_cast<std::uint8_t>(bytes[0]) << 16) |
                                 (static_cast<std::uint8_t>(bytes[1]) << 8) |
                                 static_cast<std::uint8_t>(bytes[2]);
      if (bytes.size() < 9 + length) break;
      std::uint32_t id = 0;
      for (int i = 5; i < 9; ++i) id = id << 8 | static_cast<std::uint8_t>(bytes[i]);
      if (static_cast<std::uint8_t>(bytes[3]) == type && (id & 0x7fffffff) == stream) return true;
      bytes.erase(0, 9 + length);
    }
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 500) != 1) continue;
    char buffer[16384];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return false;
}

// Whether the peer closed the connection (read to its end) within deadline.
inline bool ClosedWithin(int fd, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buffer[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 500) != 1) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

// A connection that sends as the server's windows allow: Pump reads what
// the server sent (WINDOW_UPDATE opens room, GOAWAY or the end closes it);
// Send writes what the socket takes now.
class Peer {
 public:
  // The windows the server announces (its SETTINGS come first).
  explicit Peer(std::uint16_t port, std::int64_t streamWindow = 65535)
      : fd_(Connect(port)), initialStreamWindow_(streamWindow) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Open() const { return fd_ >= 0 && !closed_; }
  bool GotGoaway() const { return goaway_; }

  // Writes all of bytes unless the connection ends (waits while the socket
  // is full, reading meanwhile); false when it ended.
  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (Open() && sent < bytes.size()) {
      const ssize_t n =
          ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        closed_ = true;
        break;
      }
      Pump(10);
    }
    return Open();
  }

  // A DATA frame of the bytes on stream if the windows have room for it;
  // false when they had none (it waited a little for some) or the
  // connection ended.
  bool SendData(std::uint32_t stream, const std::string& bytes, std::uint8_t flags = 0) {
    auto& window = streams_.try_emplace(stream, initialStreamWindow_).first->second;
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (size > window || size > connectionWindow_) {
      Pump(10);
      return false;
    }
    window -= size;
    connectionWindow_ -= size;
    return Send(Frame(kData, flags, stream, bytes));
  }

  // Reads what has come, waiting up to ms for the first byte.
  void Pump(int ms) {
    pollfd readable{fd_, POLLIN, 0};
    while (Open() && ::poll(&readable, 1, ms) == 1) {
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
        return;
      }
      in_.append(buffer, static_cast<std::size_t>(n));
      Parse();
      ms = 0;
    }
  }

 private:
  void Parse() {
    while (in_.size() >= 9) {
      const std::size_t length = (static_cast<std::uint8_t>(in_[0]) << 16) |
                                 (static_cast<std::uint8_t>(in_[1]) << 8) |
                                 static_cast<std::uint8_t>(in_[2]);
      if (in_.size() < 9 + length) return;
      const auto type = static_cast<std::uint8_t>(in_[3]);
      std::uint32_t id = 0;
      for (int i = 5; i < 9; ++i) id = id << 8 | static_cast<std::uint8_t>(in_[i]);
      id &= 0x7fffffff;
      if (type == kWindowUpdate && length == 4) {
        std::uint32_t increment = 0;
        for (int i = 9; i < 13; ++i) increment = increment << 8 | static_cast<std::uint8_t>(in_[i]);
        if (id == 0) {
          connectionWindow_ += increment;
        } else {
          streams_.try_emplace(id, initialStreamWindow_).first->second += increment;
        }
      } else if (type == kGoaway) {
        goaway_ = true;
      }
      in_.erase(0, 9 + length);
    }
  }

  int fd_;
  bool closed_ = false;
  bool goaway_ = false;
  std::int64_t initialStreamWindow_;
  std::int64_t connectionWindow_ = 65535;
  std::map<std::uint32_t, std::int64_t> streams_;
  std::string in_;
};

}  // namespace Http2Peer
