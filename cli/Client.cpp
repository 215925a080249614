#include "cli/detail/Client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "cli/Metadata.h"
#include "sorn/http/parser/PicoHttpParser.h"

namespace PyloCli {

namespace {

// Each answer is far below this; a peer that sends more is not the daemon.
constexpr std::size_t kMaxHead = 16384;
constexpr std::size_t kMaxFrame = 64u << 20;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int ConnectLocal(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    throw UnreachableError("the socket path " + path + " is too long");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw UnreachableError(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    throw UnreachableError("cannot connect to the local socket " + path + ": " +
                           std::strerror(error));
  }
  return fd;
}

int ConnectTcp(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw UnreachableError("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string tried;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    fd = -1;
    char name[NI_MAXHOST] = "?";
    ::getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof name, nullptr, 0, NI_NUMERICHOST);
    tried += std::string(tried.empty() ? "" : ", ") + name + ": " + std::strerror(error);
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    throw UnreachableError("cannot connect to " + host + " port " + port + " (" + tried + ")");
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Cuts the documents out of a decoded body: "<hex length>\r\n<json>\r\n"
// for the streamed types, else the body is one document.
class Frames {
 public:
  explicit Frames(bool framed) : framed_(framed) {}
  void Add(const char* data, std::size_t n) {
    body_.append(data, n);
    if (body_.size() - pos_ > kMaxFrame + 32) throw ProtocolError("an answer is too large");
  }
  // The next whole document, if any.
  bool Next(std::string& frame) {
    if (!framed_) return false;
    const std::size_t eol = body_.find("\r\n", pos_);
    if (eol == std::string::npos) return false;
    std::size_t size = 0;
    for (std::size_t i = pos_; i < eol; ++i) {
      const char c = body_[i];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0 || size > kMaxFrame) throw ProtocolError("a malformed answer frame");
      size = size * 16 + static_cast<std::size_t>(digit);
    }
    if (eol == pos_) throw ProtocolError("a malformed answer frame");
    if (body_.size() < eol + 2 + size + 2) return false;
    frame = body_.substr(eol + 2, size);
    pos_ = eol + 2 + size + 2;
    if (pos_ > 65536) {
      body_.erase(0, pos_);
      pos_ = 0;
    }
    return true;
  }
  // What is left when the body has ended.
  std::string Rest() const { return body_.substr(pos_); }

 private:
  bool framed_;
  std::string body_;
  std::size_t pos_ = 0;
};

}  // namespace

Answer Call(const Endpoint& endpoint, const std::string& body, const FrameHandler& onFrame,
            const std::atomic<bool>& stop) {
  const Socket socket(endpoint.socketPath.empty() ? ConnectTcp(endpoint.host, endpoint.port)
                                                  : ConnectLocal(endpoint.socketPath));
  const std::string request =
      "POST /api HTTP/1.1\r\nHost: " +
      (endpoint.socketPath.empty() ? endpoint.host : std::string("localhost")) +
      "\r\nContent-Type: application/json\r\n"
      "Accept: application/vnd.morvex.sorn.clean.stream.json\r\n"
      "Connection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  if (!SendAll(socket.get(), request)) {
    throw ProtocolError(std::string("the request could not be sent: ") + std::strerror(errno));
  }

  Answer answer;
  std::string head;
  std::vector<char> buffer(65536);
  bool headDone = false;
  bool chunked = false;
  bool ended = false;
  phr_chunked_decoder decoder{};
  std::unique_ptr<Frames> frames;
  auto deliver = [&](const std::string& text) {
    if (JsonDepth(text) > kMaxJsonDepth) throw ProtocolError("an answer nested too deeply");
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) throw ProtocolError("an answer that is not JSON");
    return onFrame(document, answer);
  };
  auto take = [&](char* data, std::size_t n) {
    if (chunked) {
      std::size_t size = n;
      const ssize_t rc = phr_decode_chunked(&decoder, data, &size);
      if (rc == -1) throw ProtocolError("a malformed chunked answer");
      frames->Add(data, size);
      if (rc >= 0) ended = true;
    } else {
      frames->Add(data, n);
    }
    std::string frame;
    while (frames->Next(frame)) {
      if (!deliver(frame)) return false;
    }
    return true;
  };

  for (;;) {
    if (stop) return answer;
    const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ProtocolError(std::string("the answer broke off: ") + std::strerror(errno));
    if (n == 0) break;
    if (!headDone) {
      head.append(buffer.data(), static_cast<std::size_t>(n));
      int minor = 0;
      const char* message = nullptr;
      std::size_t messageLength = 0;
      phr_header headers[64];
      std::size_t count = 64;
      const int length = phr_parse_response(head.data(), head.size(), &minor, &answer.status,
                                            &message, &messageLength, headers, &count, 0);
      if (length == -1) throw ProtocolError("a malformed answer head");
      if (length == -2) {
        if (head.size() > kMaxHead) throw ProtocolError("an answer head that is too long");
        continue;
      }
      headDone = true;
      bool framed = false;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string name = Lower(std::string(headers[i].name, headers[i].name_len));
        const std::string value(headers[i].value, headers[i].value_len);
        if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
          chunked = true;
        } else if (name == "content-type" && value.find("stream.json") != std::string::npos) {
          framed = true;
        } else if (name == "sorn-error") {
          answer.errorHeader = value;
        }
      }
      frames = std::make_unique<Frames>(framed);
      std::string rest = head.substr(static_cast<std::size_t>(length));
      if (!rest.empty() && !take(rest.data(), rest.size())) return answer;
    } else if (!take(buffer.data(), static_cast<std::size_t>(n))) {
      return answer;
    }
    if (ended) break;
  }
  if (!headDone) throw ProtocolError("the daemon closed the connection without an answer");
  if (answer.status != 200) {
    throw ProtocolError("the daemon answered with HTTP status " + std::to_string(answer.status));
  }
  const std::string rest = frames->Rest();
  if (rest.find_first_not_of(" \r\n\t") != std::string::npos) deliver(rest);
  return answer;
}

}  // namespace PyloCli
