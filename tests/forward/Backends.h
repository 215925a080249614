#pragma once

// What the transport's tests send to and compare with: an OTLP request, the
// answers' messages, a closed port, and a small HTTP/1.1 backend of their own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collector/otlp/trace.pb.h"
#include "forward/Transport.h"

namespace ForwardTesting {

using Forward::Protocol;
using Forward::SendResult;
using Forward::Transport;
using Forward::TransportSettings;
using Kind = Forward::SendResult::Kind;
using std::chrono::milliseconds;
namespace v1 = pylo::otlp::v1;

inline constexpr std::string_view kSecret = "Bearer s3cr3t-t0ken";

inline std::string ExportRequest() {
  v1::ExportTraceServiceRequest request;
  auto* span = request.add_resource_spans()->add_scope_spans()->add_spans();
  span->set_trace_id(std::string(16, '\x11'));
  span->set_span_id(std::string(8, '\x22'));
  span->set_name("checkout");
  return request.SerializeAsString();
}

// Its message as bytes: it may be one the library would refuse (not UTF-8).
inline std::string PartialSuccess(std::int64_t rejected, const std::string& message) {
  v1::ExportTraceServiceResponseRead response;
  response.mutable_partial_success()->set_rejected_spans(rejected);
  response.mutable_partial_success()->set_error_message(message);
  return response.SerializeAsString();
}

// A google.rpc.Status, with a RetryInfo when delay is given.
inline std::string RpcStatus(int code, const std::string& message,
                             std::optional<std::int64_t> delay) {
  v1::RpcStatus status;
  status.set_code(code);
  status.set_message(message);
  if (delay) {
    v1::RpcRetryInfo retry;
    retry.mutable_retry_delay()->set_seconds(*delay);
    auto* detail = status.add_details();
    detail->set_type_url("type.googleapis.com/google.rpc.RetryInfo");
    detail->set_value(retry.SerializeAsString());
  }
  return status.SerializeAsString();
}

inline std::string Gunzip(const std::string& packed) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  std::string out(1 << 20, '\0');
  std::size_t size = 0;
  if (libdeflate_gzip_decompress(inflater.get(), packed.data(), packed.size(), out.data(),
                                 out.size(), &size) != LIBDEFLATE_SUCCESS) {
    return "(not gzip)";
  }
  out.resize(size);
  return out;
}

// A port nothing listens on: bound, never listened on, kept for the test.
class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A one-connection-at-a-time HTTP/1.1 backend answering every request with
// one reply (or none, when it hangs: until the client goes or Release), or
// the next calls with the replies AnswerNext queued, or what a test's
// judgement of the request says first, recording what came.
class HttpBackend {
 public:
  struct Reply {
    int status = 200;
    std::string headers;  // extra lines, each ending in \r\n
    std::string body;
    bool hang = false;
  };
  struct Request {
    std::string head;  // lowercased
    std::string body;
    std::chrono::steady_clock::time_point at;  // when its body was whole
    Reply reply;                               // how it was answered (or held)
  };
  // What to answer a request, or nullopt for the script's reply.
  using Judge = std::function<std::optional<Reply>(const Request&)>;

  explicit HttpBackend(Reply reply) : reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::pipe(stop_);
    ::pipe(release_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpBackend() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    for (const int fd : {stop_[0], stop_[1], release_[0], release_[1]}) ::close(fd);
  }
  // The next `calls` requests (after those queued before) get `reply`.
  void AnswerNext(int calls, const Reply& reply) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < calls; ++i) script_.push_back(reply);
  }
  // Every request from now on is judged first.
  void AnswerWhen(Judge judge) {
    std::lock_guard lock(mutex_);
    judge_ = std::move(judge);
  }
  // Answers every held request, and those held later, with reply 200.
  void Release() { ::write(release_[1], "x", 1); }
  std::string endpoint(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }

 private:
  // Waits for fd to be readable; false when the backend stops.
  bool Wait(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    return (fds[1].revents & POLLIN) == 0;
  }

  void Serve() {
    while (Wait(listen_)) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      {
        std::lock_guard lock(mutex_);
        ++connections_;
      }
      std::string buffer;
      while (ServeOne(fd, buffer)) {
      }
      ::close(fd);
    }
  }

  bool ServeOne(int fd, std::string& buffer) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!Read(fd, buffer)) {
        return false;
      }
    }
    Request request;
    request.head = buffer.substr(0, end + 2);
    for (char& c : request.head) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const std::size_t at = request.head.find("content-length:");
    const std::size_t length =
        at == std::string::npos ? 0 : std::stoul(request.head.substr(at + 15));
    while (buffer.size() < end + 4 + length) {
      if (!Read(fd, buffer)) {
        return false;
      }
    }
    request.body = buffer.substr(end + 4, length);
    request.at = std::chrono::steady_clock::now();
    buffer.erase(0, end + 4 + length);
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      reply = reply_;
      if (auto judged = judge_ ? judge_(request) : std::nullopt) {
        reply = std::move(*judged);
      } else if (!script_.empty()) {
        reply = script_.front();
        script_.erase(script_.begin());
      }
      request.reply = reply;
      requests_.push_back(request);
    }
    if (reply.hang) {
      // Held until released; a client that gives up closes the connection.
      pollfd fds[3] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}, {release_[0], POLLIN, 0}};
      ::poll(fds, 3, -1);
      if ((fds[2].revents & POLLIN) == 0) return false;
      reply = Reply{};
    }
    const std::string answer =
        "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n" + reply.headers +
        "content-length: " + std::to_string(reply.body.size()) + "\r\n\r\n" + reply.body;
    return ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(answer.size());
  }

  bool Read(int fd, std::string& buffer) {
    if (!Wait(fd)) {
      return false;
    }
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  const Reply reply_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int release_[2] = {-1, -1};  // readable once released: stays so
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<Request> requests_;  // guarded by mutex_
  std::vector<Reply> script_;      // guarded by mutex_
  Judge judge_;                    // guarded by mutex_
  int connections_ = 0;            // guarded by mutex_
  std::thread thread_;
};

inline TransportSettings Plain(const std::string& endpoint, Protocol protocol) {
  TransportSettings settings;
  settings.endpoint = endpoint;
  settings.protocol = protocol;
  settings.insecure = true;
  settings.headers = {{"authorization", std::string(kSecret)}, {"x-tenant", "blue"}};
  settings.timeout = std::chrono::seconds(20);
  return settings;
}

struct Expected {
  Kind kind;
  std::uint64_t rejected = 0;
  std::optional<milliseconds> retryAfter;
  std::string reason;  // a part of it
};

inline void ExpectResult(const SendResult& result, const Expected& expected) {
  EXPECT_EQ(result.kind, expected.kind) << result.reason;
  EXPECT_EQ(result.rejectedSpans, expected.rejected);
  EXPECT_EQ(result.retryAfter, expected.retryAfter);
  EXPECT_NE(result.reason.find(expected.reason), std::string::npos) << result.reason;
  std::string lower = result.reason;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("s3cr3t"), std::string::npos) << result.reason;
}

// Each row's reply from a backend of its own, through a transport of its own.
template <typename Backend, typename Rows>
void ExpectAnswers(const Rows& rows, Protocol protocol) {
  const std::string request = ExportRequest();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Backend backend(row.reply);
    Transport transport(Plain(backend.endpoint(), protocol));
    ExpectResult(transport.Send(request), row.expected);
  }
}

}  // namespace ForwardTesting
