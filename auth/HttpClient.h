#pragma once

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "auth/detail/ReceiveBuffer.h"
#include "auth/detail/TcpSocket.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/Service.h"
#include "sorn/http/parser/PicoHttpParser.h"

// The outcome of one request: a transport error, or the status (0 when no
// usable response was read) and the body (empty on any failure).
struct HttpClientResponse {
  boost::system::error_code error;
  int status = 0;
  std::string body;
};

// What a response head said about the body that follows it.
struct HttpClientResponseHead {
  boost::system::error_code error;
  int status = 0;
  bool hasContentLength = false;
  int32_t contentLength = 0;
  bool close = false;
  bool chunked = false;
};

// A minimal blocking HTTP/1.1 client for GET requests to one host and port,
// over a deadline socket (TcpSocket, or a stand-in with the same calls). It
// connects on the first request, keeps the connection between requests and
// drops it after any failure, after a "Connection: close" answer and after an
// answer that left the stream out of step. Bodies come by Content-Length or
// chunked encoding only, and are bounded by kMaxBodyBytes.
// Failures are written to the default logger at severity error.
// One thread at a time; each call blocks it, every socket operation for at
// most the socket's deadline, and all of them together for at most the
// budget's when one is given (the budget also lets another thread stop them).
template <typename Socket>
class HttpClient {
 public:
  static constexpr std::size_t kHeadBytes = 4096;
  static constexpr std::size_t kMaxHeaders = 40;
  // The documents read through this client are a few kilobytes; a larger
  // body is refused instead of grown into.
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  // Chunk framing (sizes, extensions, trailers) may add to the body's bytes,
  // but not without bound.
  static constexpr std::size_t kMaxChunkedBytes = 2 * kMaxBodyBytes;

  HttpClient(std::string host, uint16_t port,
             std::chrono::seconds deadline = TcpSocket::kDefaultDeadline,
             std::shared_ptr<SocketBudget> budget = nullptr)
      : host_(std::move(host)), port_(port), deadline_(deadline), budget_(std::move(budget)) {}

  // True only when the request worked and the status is 200.
  bool Get(const std::string& path, HttpClientResponse& response) {
    response = Request("GET " + path + " HTTP/1.1\r\nHost: " + host_ +
                       "\r\nConnection: Keep-Alive\r\n\r\n");
    if (response.error) {
      PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
          << "Error making GET request to " << host_ << ":" << path << " : "
          << response.error.value();
      return false;
    }
    if (response.status == 200) {
      return true;
    }
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
        << "Response != 200 OK: " << response.status;
    return false;
  }

  // Sends the request text and reads one response.
  HttpClientResponse Request(const std::string& text) {
    HttpClientResponse response;
    if (!socket_) {
      try {
        socket_ = std::make_unique<Socket>(deadline_, budget_);
      } catch (const boost::system::system_error& e) {
        // The socket's own loop could not be made (descriptors run out): a
        // failed request, asked again later, never the end of the thread.
        response.error = e.code();
        return response;
      }
      socket_->Connect(host_, port_, response.error);
      if (response.error) {
        socket_.reset();
        return response;
      }
    }
    socket_->Write(text, response.error);
    if (response.error) {
      socket_.reset();
      return response;
    }
    response = RecvEx();
    if (response.error || response.status == 0) {
      socket_.reset();
    }
    return response;
  }

  bool IsConnected() const { return socket_ != nullptr; }

 private:
  HttpClientResponse RecvEx() {
    ReceiveBuffer body;
    const HttpClientResponseHead head = ReadHeaders(body);
    bool drop = head.close;
    HttpClientResponse response = ReadBody(head, body, drop);
    if (drop) {
      socket_.reset();
    }
    return response;
  }

  static HttpClientResponse Failure(boost::system::error_code error = {}) { return {error, 0, {}}; }

  static HttpClientResponse TooLarge(std::size_t bytes) {
    PYLO_LOG(GetDefaultLogger(), kError) << "HTTP response body too large: more than "
                                         << kMaxBodyBytes << " bytes (" << bytes << ")";
    return Failure();
  }

  HttpClientResponse ReadBody(const HttpClientResponseHead& head, ReceiveBuffer& body, bool& drop) {
    if (head.error || head.status == 0) {
      return {head.error, head.status, {}};
    }
    if (head.hasContentLength) {
      const auto length = static_cast<std::size_t>(head.contentLength);
      if (length > kMaxBodyBytes) {
        return TooLarge(length);
      }
      if (body.Used() > length) {
        // More bytes than announced came with the head: the rest belongs to
        // nothing we asked for, so the connection is not used again.
        body.SetUsed(length);
        drop = true;
      }
      // Reads stop at the announced length, so a peer that sends more can
      // neither grow the buffer nor keep this loop waiting.
      while (body.Used() < length) {
        body.Reserve(0);
        boost::system::error_code ec;
        const std::size_t n =
            socket_->Read(body.Free(), std::min(body.FreeSize(), length - body.Used()), ec);
        if (ec) {
          return Failure(ec);
        }
        if (n == 0) {
          PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_)) << "Incomplete HTTP body";
          return Failure();
        }
        body.SetUsed(body.Used() + n);
      }
      return {{}, head.status, std::string(body.Data(), body.Used())};
    }
    if (head.chunked) {
      return ReadChunkedBody(head, body, drop);
    }
    PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_)) << "Invalid HTTP response";
    return Failure();
  }

  HttpClientResponse ReadChunkedBody(const HttpClientResponseHead& head, ReceiveBuffer& body,
                                     bool& drop) {
    phr_chunked_decoder decoder{};
    decoder.consume_trailer = 1;
    std::size_t wireBytes = body.Used();
    ssize_t result = -2;
    if (body.Used() > 0) {
      std::size_t decoded = body.Used();
      result = phr_decode_chunked(&decoder, body.Data(), &decoded);
      if (result == -1) {
        PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_)) << "Cannot parse chunked body";
        return Failure();
      }
      body.SetUsed(decoded);
    }
    while (result == -2) {
      if (body.Used() > kMaxBodyBytes || wireBytes > kMaxChunkedBytes) {
        return TooLarge(std::max(body.Used(), wireBytes));
      }
      body.Reserve(0);
      boost::system::error_code ec;
      const std::size_t n = socket_->Read(body.Free(), body.FreeSize(), ec);
      if (ec) {
        return Failure(ec);
      }
      if (n == 0) {
        PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_)) << "Incomplete HTTP body";
        return Failure();
      }
      wireBytes += n;
      std::size_t decoded = n;
      result = phr_decode_chunked(&decoder, body.Free(), &decoded);
      if (result == -1) {
        PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_)) << "Cannot parse chunked body";
        return Failure();
      }
      body.SetUsed(body.Used() + decoded);
    }
    if (body.Used() > kMaxBodyBytes) {
      return TooLarge(body.Used());
    }
    if (result > 0) {
      drop = true;  // bytes after the body: the stream is out of step
    }
    return {{}, head.status, std::string(body.Data(), body.Used())};
  }

  static void ToLower(std::string& text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }

  HttpClientResponseHead ReadHeaders(ReceiveBuffer& body) {
    HttpClientResponseHead head;
    char block[kHeadBytes];
    std::size_t held = 0;
    for (;;) {
      const std::size_t n = socket_->Read(block + held, kHeadBytes - held, head.error);
      if (head.error) {
        return head;
      }
      if (n == 0) {
        PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
            << "Incomplete HTTP response headers";
        return head;
      }
      const std::size_t lastLength = held;
      held += n;
      phr_header headers[kMaxHeaders];
      std::size_t headerCount = kMaxHeaders;
      int minorVersion = 0;
      int status = 0;
      const char* message = nullptr;
      std::size_t messageLength = 0;
      const int parsed = phr_parse_response(block, held, &minorVersion, &status, &message,
                                            &messageLength, headers, &headerCount, lastLength);
      if (parsed == -2) {
        if (held == kHeadBytes) {
          PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_)) << "Large HTTP response headers";
          return head;
        }
        continue;
      }
      if (parsed < 0) {
        PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
            << "Cannot parse HTTP response headers";
        return head;
      }
      bool keepAlive = false;
      for (std::size_t i = 0; i < headerCount; ++i) {
        if (headers[i].name == nullptr) {
          continue;  // a continuation line of the header before
        }
        std::string name(headers[i].name, headers[i].name_len);
        std::string value(headers[i].value, headers[i].value_len);
        ToLower(name);
        if (name == "connection") {
          ToLower(value);
          head.close = head.close || value.find("close") != std::string::npos;
          keepAlive = keepAlive || value.find("keep-alive") != std::string::npos;
        } else if (name == "transfer-encoding") {
          ToLower(value);
          head.chunked = head.chunked || value.find("chunked") != std::string::npos;
        } else if (name == "content-length") {
          // A signed decimal, nothing else.
          const auto length = ParseInt32(value);
          if (!length) {
            PYLO_LOG(GetDefaultLogger(), FailureSeverity(budget_))
                << "Invalid HTTP response Content-Length";
            return head;
          }
          head.contentLength = *length;
          head.hasContentLength = *length >= 0;
        }
      }
      // An HTTP/1.0 server closes the connection after its answer unless it
      // says otherwise; a request sent on it would find only its end.
      if (minorVersion == 0 && !keepAlive) {
        head.close = true;
      }
      const auto headLength = static_cast<std::size_t>(parsed);
      // The head block holds at most 4096 bytes, which the body buffer's
      // first block always takes.
      body.Reserve(held - headLength);
      std::memcpy(body.Data(), block + headLength, held - headLength);
      body.SetUsed(held - headLength);
      head.status = status;
      return head;
    }
  }

  std::unique_ptr<Socket> socket_;
  std::string host_;
  uint16_t port_;
  std::chrono::seconds deadline_;
  std::shared_ptr<SocketBudget> budget_;
};

extern template class HttpClient<TcpSocket>;
