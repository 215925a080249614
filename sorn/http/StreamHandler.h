#pragma once

// The per-connection reader of request heads. A connection is served as a
// loop: read a head (at most 4096 bytes, 64 header lines), check it, hand it
// on with the bytes read after it, and read the next head when the handler
// gives the connection back. Everything runs on the connection's event loop.

#include <functional>
#include <memory>
#include <string_view>
#include <system_error>

#include "sorn/core/common/Log.h"
#include "sorn/http/Request.h"
#include "sorn/http/detail/Streams.h"

namespace Sorn::Transport::PicoHttp {

// Reads the next request head on the same connection.
using RetStrmCb = std::function<void()>;

// Takes over one accepted head: the record, the connection, the bytes that
// arrived after the head (a view into the record's buffer) and the callback
// that reads the next head (does nothing when the request asked to close).
using HeadHandler = std::function<void(RequestPtr request, Asio::ConnectionPtr stream,
                                       std::string_view rest, RetStrmCb next)>;

// The fixed reply to a request that is refused before its body is read.
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nContent-Type: text/plain\r\n"
    "Connection: close\r\nServer: Sorn-PicoHttp\r\n\r\n";

// The fixed reply to an expect value other than 100-continue.
inline constexpr std::string_view kExpectationFailedReply =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

enum class HeadVerdict {
  kAccept,
  kInvalid,     // silent close
  kBadRequest,  // the 400 reply, then close
};

struct HeadCheck {
  HeadVerdict verdict = HeadVerdict::kAccept;
  std::error_code error;         // for kInvalid
  const char* reason = nullptr;  // for kBadRequest: why the framing is refused
};

// The checks of a complete head, in place on the record: folded framing
// headers, header normalisation, the framing headers (Content-Length,
// Transfer-Encoding, Connection, Expect) and the method rule. Fills
// contentLength, hasContentLength, chunked, keepAlive, hasExpect and
// expectContinue. Refuses with kBadRequest every head whose end of message
// is not the same for every reader of it.
HeadCheck CheckHead(ServerDetail::Request& request);

// Writes bytes (a constant text) and then closes the connection.
void SendFixedReplyAndClose(const Asio::ConnectionPtr& stream, std::string_view reply);

// Takes over a whole accepted connection (another protocol than HTTP/1 on
// the same accept loop, cap and limiter); on the connection's event loop.
using ConnectionTaker = std::function<void(const Asio::ConnectionPtr& stream)>;

class PicoHttpStreamHandler {
 public:
  // take, when set, gets every accepted connection instead of the head reader.
  PicoHttpStreamHandler(HeadHandler next, std::shared_ptr<Log::Logger> logger,
                        ConnectionTaker take = nullptr)
      : next_(std::make_shared<const HeadHandler>(std::move(next))),
        logger_(std::move(logger)),
        take_(std::move(take)) {}

  // Starts reading one head on stream with a fresh record; returns at once.
  void operator()(const Asio::ConnectionPtr& stream) const;

 private:
  struct ReadState;
  static void Read(const std::shared_ptr<ReadState>& state);
  static void OnRead(const std::shared_ptr<ReadState>& state, boost::system::error_code ec,
                     std::size_t n);
  static void Fail(const std::shared_ptr<ReadState>& state, bool endOfFile);
  static void Refuse(const std::shared_ptr<ReadState>& state, const char* reason);
  static void Dispatch(const std::shared_ptr<ReadState>& state, std::size_t headLength);

  // Shared: every request copies this handler (to read the next head), and
  // the head handler holds the server's whole settings.
  std::shared_ptr<const HeadHandler> next_;
  std::shared_ptr<Log::Logger> logger_;
  ConnectionTaker take_;
};

}  // namespace Sorn::Transport::PicoHttp
