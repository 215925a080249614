#include "cli/Client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "sorn/http/parser/PicoHttpParser.h"

namespace PyloCli {

namespace {

using Clock = std::chrono::steady_clock;

// The daemon's heads are a few hundred bytes; a peer that sends more is not
// the daemon.
constexpr std::size_t kMaxHead = 16384;
// A frame's own bytes around its document: the hex length, two CRLFs.
constexpr std::size_t kFrameOverhead = 32;
// Waits are cut into slices this long to see stop: a Ctrl-C that lands
// between the check and poll() would otherwise wait out the whole deadline.
constexpr auto kStopSlice = std::chrono::milliseconds(100);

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

enum class Ready { kYes, kTimedOut, kStopped };

// Until fd is ready for events, the deadline passes or stop is set.
Ready WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>& stop) {
  for (;;) {
    if (stop) return Ready::kStopped;
    const auto now = Clock::now();
    if (now >= deadline) return Ready::kTimedOut;
    const auto slice = std::min<Clock::duration>(deadline - now, kStopSlice);
    pollfd p{fd, events, 0};
    const int rc = ::poll(
        &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (rc < 0 && errno != EINTR) {
      throw ProtocolError(std::string("poll: ") + std::strerror(errno));
    }
    // Errors and hang-ups count as ready: the next call on fd says which.
    if (rc > 0) return Ready::kYes;
  }
}

std::string Seconds(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// A non-blocking connect finished within the deadline; returns the error
// (0 when connected, ETIMEDOUT when the deadline passed, -1 when stopped).
int FinishConnect(int fd, int rc, Clock::time_point deadline, const std::atomic<bool>& stop) {
  if (rc == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  switch (WaitFor(fd, POLLOUT, deadline, stop)) {
    case Ready::kStopped:
      return -1;
    case Ready::kTimedOut:
      return ETIMEDOUT;
    case Ready::kYes:
      break;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// -1 when stopped.
int ConnectLocal(const std::string& path, Clock::time_point deadline, const Limits& limits,
                 const std::atomic<bool>& stop) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    throw UnreachableError("the socket path " + path + " is too long");
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw UnreachableError(std::string("socket: ") + std::strerror(errno));
  for (;;) {
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A local socket whose backlog is full says EAGAIN and cannot be polled
    // for the moment it has room: the listener is busy or stuck, so try
    // again in slices until the deadline.
    if (rc != 0 && errno == EAGAIN) {
      if (stop) {
        ::close(fd);
        return -1;
      }
      if (Clock::now() >= deadline) {
        ::close(fd);
        throw UnreachableError("the local socket " + path + " took no connection within " +
                               Seconds(limits.timeout) + " (its listener is busy or stuck)");
      }
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 10);
      continue;
    }
    const int error = FinishConnect(fd, rc, deadline, stop);
    if (error == 0) return fd;
    ::close(fd);
    if (error < 0) return -1;
    if (error == ETIMEDOUT) {
      throw UnreachableError("no connection to the local socket " + path + " within " +
                             Seconds(limits.timeout));
    }
    throw UnreachableError("cannot connect to the local socket " + path + ": " +
                           std::strerror(error));
  }
}

int ConnectTcp(const std::string& host, const std::string& port, Clock::time_point deadline,
               const Limits& limits, const std::atomic<bool>& stop) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Resolving is the C library's and may wait on DNS by its own timeouts;
  // a host name from the command line is the user's choice.
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    throw UnreachableError("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string tried;
  int fd = -1;
  bool stopped = false;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      error = FinishConnect(fd, ::connect(fd, a->ai_addr, a->ai_addrlen), deadline, stop);
      if (error == 0) break;
      ::close(fd);
      fd = -1;
    }
    if (error < 0) {
      stopped = true;
      break;
    }
    char name[NI_MAXHOST] = "?";
    ::getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof name, nullptr, 0, NI_NUMERICHOST);
    tried += std::string(tried.empty() ? "" : ", ") + name + ": " +
             (error == ETIMEDOUT ? "no connection within " + Seconds(limits.timeout)
                                 : std::string(std::strerror(error)));
  }
  ::freeaddrinfo(found);
  if (stopped) return -1;
  if (fd < 0) {
    throw UnreachableError("cannot connect to " + host + " port " + port + " (" + tried + ")");
  }
  return fd;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The call's HTTP request: one POST asking for the clean streaming form.
std::string RequestText(const Endpoint& endpoint, const std::string& body) {
  return "POST /api HTTP/1.1\r\nHost: " +
         (endpoint.socketPath.empty() ? endpoint.host : std::string("localhost")) +
         "\r\nContent-Type: application/json\r\n"
         "Accept: application/vnd.morvex.sorn.clean.stream.json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sends the whole request within the deadline; false when stopped.
bool Send(int fd, const std::string& request, Clock::time_point deadline,
          const std::atomic<bool>& stop, const Limits& limits, const std::string& silent) {
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n =
        ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const Ready ready = WaitFor(fd, POLLOUT, deadline, stop);
      if (ready == Ready::kStopped) return false;
      if (ready == Ready::kTimedOut) {
        throw UnreachableError(silent + "did not take the request within " +
                               Seconds(limits.timeout));
      }
      continue;
    }
    throw ProtocolError(std::string("the request could not be sent: ") + std::strerror(errno));
  }
  return true;
}

// The answer's bytes as they arrive: its head, then its body de-chunked
// and cut into documents, each handed over as soon as it is whole.
class AnswerReader {
 public:
  // deadline: a stream's, moved on by the idle bound at each document.
  AnswerReader(const FrameHandler& onFrame, const Limits& limits, Clock::time_point& deadline)
      : onFrame_(onFrame),
        limits_(limits),
        deadline_(deadline),
        rawBound_(limits.maxAnswer + kMaxHead + 2 * kFrameOverhead) {}

  // Takes n more bytes; false when the handler ended the call.
  bool Feed(char* data, std::size_t n) {
    anyByte_ = true;
    // Raw bytes of the answer (of a stream: since its last document): bounds
    // what no document comes of, an endless chunk extension or a frame never
    // finished, as well as endless frames.
    sinceFrame_ += n;
    if (sinceFrame_ > rawBound_) {
      throw ProtocolError("an answer larger than " + std::to_string(limits_.maxAnswer) +
                          " bytes (--max-answer)");
    }
    return headDone_ ? Take(data, n) : Head(data, n);
  }

  // The last chunk was read: the body is whole.
  bool Ended() const { return ended_; }

  // The deadline passed: what did not come in time.
  [[noreturn]] void TimedOut(const std::string& silent) const {
    if (!anyByte_) {
      throw UnreachableError(silent + "sent no answer within " + Seconds(limits_.timeout));
    }
    if (limits_.stream && headDone_) {
      throw ProtocolError("the stream stalled: nothing from the daemon for " +
                          Seconds(limits_.idle) + " (--idle)");
    }
    throw ProtocolError("the answer did not arrive whole within " + Seconds(limits_.timeout) +
                        " (--timeout)");
  }

  // Reading failed with error.
  [[noreturn]] void BrokeOff(int error) const {
    if (limits_.stream && headDone_) {
      throw StreamClosedError(std::string("the daemon went away: ") + std::strerror(error));
    }
    throw ProtocolError(std::string("the answer broke off: ") + std::strerror(error));
  }

  // The connection closed or the body ended: whether the answer is whole,
  // and an unframed body's one document handed over.
  void Finish() {
    if (!headDone_) throw ProtocolError("the daemon closed the connection without an answer");
    if (answer_.status != 200) {
      throw ProtocolError("the daemon answered with HTTP status " + std::to_string(answer_.status));
    }
    if (limits_.stream) {
      // Whatever ends a stream from the daemon's side is not the user's stop.
      throw StreamClosedError(ended_ ? "the daemon closed the stream"
                                     : "the daemon went away: the connection closed mid-stream");
    }
    if (chunked_ && !ended_) {
      throw ProtocolError("the answer broke off: the connection closed before its end");
    }
    const std::string_view rest = frames_->Rest();
    if (rest.find_first_not_of(" \r\n\t") != std::string_view::npos) {
      if (frames_->Framed()) throw ProtocolError("the answer broke off in the middle of a frame");
      onFrame_(rest, answer_);
    }
  }

  const Answer& answer() const { return answer_; }

 private:
  // The head so far; once whole, what came after it goes to the body.
  bool Head(const char* data, std::size_t n) {
    head_.append(data, n);
    int minor = 0;
    const char* message = nullptr;
    std::size_t messageLength = 0;
    phr_header headers[64];
    std::size_t count = 64;
    const int length = phr_parse_response(head_.data(), head_.size(), &minor, &answer_.status,
                                          &message, &messageLength, headers, &count, 0);
    if (length == -1) throw ProtocolError("a malformed answer head");
    if (length == -2) {
      if (head_.size() > kMaxHead) throw ProtocolError("an answer head that is too long");
      return true;
    }
    headDone_ = true;
    bool framed = false;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = Lower(std::string(headers[i].name, headers[i].name_len));
      const std::string value(headers[i].value, headers[i].value_len);
      if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
        chunked_ = true;
      } else if (name == "content-type" && value.find("stream.json") != std::string::npos) {
        framed = true;
      } else if (name == "sorn-error") {
        answer_.errorHeader = value;
      }
    }
    frames_.emplace(framed, limits_.maxAnswer);
    std::string rest = head_.substr(static_cast<std::size_t>(length));
    head_ = std::string();
    return rest.empty() || Take(rest.data(), rest.size());
  }

  // Body bytes.
  bool Take(char* data, std::size_t n) {
    if (chunked_) {
      std::size_t size = n;
      const ssize_t rc = phr_decode_chunked(&decoder_, data, &size);
      if (rc == -1) throw ProtocolError("a malformed chunked answer");
      frames_->Add(data, size);
      if (rc >= 0) ended_ = true;
    } else {
      frames_->Add(data, n);
    }
    return DeliverAll();
  }

  bool DeliverAll() {
    std::string_view frame;
    while (frames_->Next(frame)) {
      // A single call's bytes are bounded as a whole, a stream's per frame.
      if (limits_.stream) {
        sinceFrame_ = 0;
        deadline_ = Clock::now() + limits_.idle;
      }
      if (!onFrame_(frame, answer_)) return false;
    }
    return true;
  }

  const FrameHandler& onFrame_;
  const Limits& limits_;
  Clock::time_point& deadline_;
  const std::size_t rawBound_;
  Answer answer_;
  std::string head_;
  bool headDone_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  bool anyByte_ = false;
  phr_chunked_decoder decoder_{};
  std::optional<Frames> frames_;
  std::size_t sinceFrame_ = 0;
};

// Reads the answer into reader until the connection closes or the body
// ends (true), or the call is stopped or its handler ends it (false).
bool Receive(int fd, AnswerReader& reader, const Clock::time_point& deadline,
             const std::atomic<bool>& stop, const std::string& silent) {
  std::vector<char> buffer(65536);
  for (;;) {
    const Ready ready = WaitFor(fd, POLLIN, deadline, stop);
    if (ready == Ready::kStopped) return false;
    if (ready == Ready::kTimedOut) reader.TimedOut(silent);
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) reader.BrokeOff(errno);
    if (n == 0) return true;
    if (!reader.Feed(buffer.data(), static_cast<std::size_t>(n))) return false;
    if (reader.Ended()) return true;
  }
}

}  // namespace

std::string Endpoint::Describe() const {
  return socketPath.empty() ? host + " port " + port : "the local socket " + socketPath;
}

void Frames::Add(const char* data, std::size_t n) {
  // What Next handed out is no longer needed: drop it before growing.
  if (pos_ > 0 && pos_ >= body_.size() / 2) {
    body_.erase(0, pos_);
    pos_ = 0;
  }
  body_.append(data, n);
  if (!framed_ && body_.size() > maxFrame_) {
    throw ProtocolError("an answer larger than " + std::to_string(maxFrame_) +
                        " bytes (--max-answer)");
  }
}

bool Frames::Next(std::string_view& frame) {
  if (!framed_) return false;
  const std::size_t eol = body_.find("\r\n", pos_);
  if (eol == std::string::npos) {
    // A length line has at most 16 hex digits: anything longer is not one.
    if (body_.size() - pos_ > kFrameOverhead) throw ProtocolError("a malformed answer frame");
    return false;
  }
  if (eol == pos_ || eol - pos_ > 16) throw ProtocolError("a malformed answer frame");
  std::size_t size = 0;
  for (std::size_t i = pos_; i < eol; ++i) {
    const char c = body_[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) throw ProtocolError("a malformed answer frame");
    size = size * 16 + static_cast<std::size_t>(digit);
  }
  // Refused on its announced length, before its bytes are waited for.
  if (size > maxFrame_) {
    throw ProtocolError("an answer larger than " + std::to_string(maxFrame_) +
                        " bytes (--max-answer)");
  }
  if (body_.size() < eol + 2 + size + 2) {
    // Room for the whole frame at once: grown by doubling, a large one
    // would take up to twice its size.
    body_.reserve(eol + 2 + size + 2);
    return false;
  }
  if (body_.compare(eol + 2 + size, 2, "\r\n") != 0) {
    throw ProtocolError("a malformed answer frame");
  }
  frame = std::string_view(body_).substr(eol + 2, size);
  pos_ = eol + 2 + size + 2;
  return true;
}

Answer Call(const Endpoint& endpoint, const std::string& body, const FrameHandler& onFrame,
            const std::atomic<bool>& stop, const Limits& limits) {
  // Connecting, sending and (for a single call) the whole answer share
  // one deadline, so that a peer trickling a byte at a time cannot stretch
  // it; a stream moves it on by the idle bound at each frame.
  auto deadline = Clock::now() + limits.timeout;
  const int fd = endpoint.socketPath.empty()
                     ? ConnectTcp(endpoint.host, endpoint.port, deadline, limits, stop)
                     : ConnectLocal(endpoint.socketPath, deadline, limits, stop);
  if (fd < 0) return Answer();
  const Socket socket(fd);
  const std::string silent = endpoint.Describe() + " accepted the connection but ";
  if (!Send(socket.get(), RequestText(endpoint, body), deadline, stop, limits, silent)) {
    return Answer();
  }
  AnswerReader reader(onFrame, limits, deadline);
  if (Receive(socket.get(), reader, deadline, stop, silent)) reader.Finish();
  return reader.answer();
}

}  // namespace PyloCli
