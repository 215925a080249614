#pragma once

// The request streams of one request: what the transaction reads the body
// from. The connection stream alone carries a body that runs to the end of
// the connection; the layers over it end reads exactly at the end of a
// Content-Length body or of a chunked body (chunked coding removed in place),
// and the expect layer sends "HTTP/1.1 100 Continue" before the first body
// byte is read. Bytes read past the end of a body go back to the connection
// stream, ahead of anything still waiting there, so a pipelined next request
// is never lost. One read at a time per stream, on the connection's loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>

#include <boost/asio/buffer.hpp>

#include "sorn/http/detail/Streams.h"
#include "sorn/http/parser/PicoHttpParser.h"

namespace Sorn::Transport::PicoHttp::PicoHttpDetail {

class RequestStream {
 public:
  using ReadHandler = std::function<void(std::error_code, std::size_t)>;

  virtual ~RequestStream() = default;
  // handler(error, bytes). A read without error delivers at least one byte.
  // The end of a framed body is Http error 3 ("end of body") with 0 bytes.
  virtual void AsyncReadSome(boost::asio::mutable_buffer buffer, ReadHandler handler) = 0;
  // Bytes that the next reads of this stream return before anything else.
  virtual std::error_code Unread(const char* data, std::size_t size) = 0;
};

using RequestStreamPtr = std::shared_ptr<RequestStream>;

// True for the end-of-file code of the event library (as a std code).
bool IsEndOfFile(const std::error_code& ec);

// The bare connection: put-back bytes first, then timed socket reads.
class ConnectionRequestStream final : public RequestStream {
 public:
  explicit ConnectionRequestStream(Asio::ConnectionPtr connection)
      : connection_(std::move(connection)) {}
  void AsyncReadSome(boost::asio::mutable_buffer buffer, ReadHandler handler) override;
  std::error_code Unread(const char* data, std::size_t size) override;

 private:
  Asio::ConnectionPtr connection_;
};

// Sends the interim reply once, before the first read of the body, then
// reads through. A failed interim write fails that read with its error.
class AsyncExpectContinueStream final : public RequestStream {
 public:
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

  AsyncExpectContinueStream(RequestStreamPtr inner, Asio::ConnectionPtr connection)
      : inner_(std::move(inner)), connection_(std::move(connection)) {}
  void AsyncReadSome(boost::asio::mutable_buffer buffer, ReadHandler handler) override;
  std::error_code Unread(const char* data, std::size_t size) override {
    return inner_->Unread(data, size);
  }
  bool ContinuePending() const { return continuePending_; }

 private:
  RequestStreamPtr inner_;
  Asio::ConnectionPtr connection_;
  bool continuePending_ = true;
};

// A Content-Length body: never reads past its length; the connection ending
// first is PicoHttp error 6 ("incomplete body").
class AsyncHttpBodyStream final : public RequestStream {
 public:
  AsyncHttpBodyStream(RequestStreamPtr inner, uint64_t length)
      : inner_(std::move(inner)), length_(length), remaining_(length) {}
  void AsyncReadSome(boost::asio::mutable_buffer buffer, ReadHandler handler) override;
  std::error_code Unread(const char* data, std::size_t size) override;
  uint64_t Length() const { return length_; }
  uint64_t Remaining() const { return remaining_; }

 private:
  RequestStreamPtr inner_;
  uint64_t length_;
  uint64_t remaining_;
};

// A chunked body, decoded in place in the caller's buffer. Extensions and
// trailer fields are dropped; the body ends only at its last chunk. A read
// that decodes only framing reads again. A chunk size that would take the
// decoded body past limit ends the body at once with Http error 2 ("message
// too long"), without reading the chunk.
class AsyncHttpChunkedBodyStream final : public RequestStream {
 public:
  AsyncHttpChunkedBodyStream(RequestStreamPtr inner, uint64_t limit);
  void AsyncReadSome(boost::asio::mutable_buffer buffer, ReadHandler handler) override;
  std::error_code Unread(const char* data, std::size_t size) override;
  bool Finished() const { return finished_; }

 private:
  void ReadRaw(boost::asio::mutable_buffer buffer, ReadHandler handler);
  void OnRaw(boost::asio::mutable_buffer buffer, ReadHandler handler, std::error_code ec,
             std::size_t n);

  RequestStreamPtr inner_;
  uint64_t limit_;
  uint64_t decoded_ = 0;
  phr_chunked_decoder decoder_{};
  bool finished_ = false;
  std::string unread_;  // bytes given back by the reader of this layer
};

}  // namespace Sorn::Transport::PicoHttp::PicoHttpDetail
