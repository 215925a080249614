#pragma once

// One request and its response. The body framing (BodyHttpHandler) picks the
// request stream from the head; the request handler makes the transaction
// (HttpServerTransaction: the connection, the request's headers, the head
// writer) and its driver (AsyncTransactionProtocolHandler), which checks the
// content negotiation, reads the body within the size limit, has it decoded
// as a JSON-RPC request and hands the call to the provider chain. Every
// result comes back through a ResponseWrapper and leaves as a chunked body
// (one chunk run per result, framed per result for the streaming types). A
// result that is not streamed and holds a paged list (ListPages) is written
// in turns of about one chunk, each on the wire before the next is made, with
// a turn of the loop between them: such an answer takes the thread for a
// piece at a time and holds little more than a piece, yet its bytes are
// those of a whole one. Any other answer is made in its first turn.
//
// Threads: everything that touches the connection runs on its loop (the API
// thread). A provider may deliver a result on any thread; the wrapper moves
// the work onto the loop first. Per connection one request at a time: the
// next head is read only once the response has been written.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>

#include "sorn/core/call/ApiRequestVisitor.h"
#include "sorn/core/call/MethodResult.h"
#include "sorn/core/common/BlockBuffer.h"
#include "sorn/core/data/DataValue.h"
#include "sorn/http/BodyStreams.h"
#include "sorn/http/ContentTypes.h"
#include "sorn/http/Request.h"
#include "sorn/http/Server.h"
#include "sorn/http/detail/Header.h"
#include "sorn/http/detail/Streams.h"

namespace Sorn::Transport::PicoHttp {

// The most bytes one write-some call, and so one chunk, carries.
inline constexpr std::size_t kMaxChunk = 65536;
// Bodies of this size or more are read apart from the loop when the server
// has a reading thread (ServerConfig::readApart).
inline constexpr std::size_t kReadApartBytes = 64 * 1024;

// The bytes of one answer. Short texts are copied into one buffer of the job,
// so that a small answer leaves in a single piece and one system call; long
// ones are referred to where they are (body must keep them). Written as the
// socket takes them, at most kMaxPiecesPerWrite pieces per call.
class WriteJob {
 public:
  // Bytes up to this size are copied rather than referred to.
  static constexpr std::size_t kCopyUpTo = 16384;
  static constexpr std::size_t kMaxPiecesPerWrite = 64;

  WriteJob() { own_.reserve(512); }
  // Appends a copy of text.
  void Copy(std::string_view text);
  // Appends bytes: copied when short, else referred to.
  void Add(std::string_view bytes);
  // Appends size in "%llx".
  void AddSize(uint64_t size);
  // Appends bytes as chunks of at most kMaxChunk bytes each.
  void AddChunked(const std::vector<boost::asio::const_buffer>& bytes);
  // "0\r\n\r\n".
  void AddLastChunk() { Copy("0\r\n\r\n"); }

  // After the last Add: the pieces from the write position on (at most
  // kMaxPiecesPerWrite), and the bytes not yet written.
  const std::vector<boost::asio::const_buffer>& Window();
  void Consume(std::size_t n);
  uint64_t Size() const { return size_; }
  bool Done() const { return written_ == size_; }

  std::shared_ptr<BlockBuffer> body;  // what referred bytes point into
  std::shared_ptr<void> keep;         // the same for other owners
  // More pieces of the same answer follow: the peer's turn goes on.
  bool more = false;

 private:
  struct Part {
    const char* external;  // null: in own_ at offset
    std::size_t offset;
    std::size_t size;
  };
  std::string own_;
  std::vector<Part> parts_;
  std::vector<boost::asio::const_buffer> pieces_;
  std::vector<boost::asio::const_buffer> window_;
  std::size_t piece_ = 0;        // first piece not wholly written
  std::size_t pieceOffset_ = 0;  // bytes of it written
  uint64_t size_ = 0;
  uint64_t written_ = 0;
};

class HttpServerTransaction {
 public:
  using WriteDone = std::function<void(boost::system::error_code)>;

  HttpServerTransaction(Asio::ConnectionPtr connection, PicoHttpDetail::RequestStreamPtr stream,
                        RequestPtr record, std::shared_ptr<HeaderRange> headers);

  // Appends the response head: status line from ":status" and ":reason";
  // "Transfer-Encoding: chunked" or "Content-Length" (left out for a zero
  // length on 1xx, 204 and CONNECT); the other headers in range order;
  // "Server: Sorn-PicoHttp"; the empty line. Copied into the job.
  void MakeHead(HeaderRange& headers, WriteJob& job, uint64_t bodyLength, bool chunked);
  // Head (with a Content-Length) and body in one write; keep holds the body
  // until done runs.
  void SendResponse(const std::shared_ptr<HeaderRange>& headers, std::string_view body,
                    std::shared_ptr<void> keep, WriteDone done);
  // Writes the job: at once as far as the socket takes it, the rest as it
  // drains (under the write deadline). The bytes count against the bound of
  // queued answers until written; the job is released before done runs.
  void Write(std::shared_ptr<WriteJob> job, WriteDone done);

  const Asio::ConnectionPtr& Connection() const { return connection_; }
  const PicoHttpDetail::RequestStreamPtr& Stream() const { return stream_; }
  const std::shared_ptr<HeaderRange>& Headers() const { return headers_; }
  const ServerDetail::Request& Record() const { return *record_; }
  // "[0x...]": names the request in every transport log line.
  std::string Tag() const;

 private:
  Asio::ConnectionPtr connection_;
  PicoHttpDetail::RequestStreamPtr stream_;
  RequestPtr record_;
  std::shared_ptr<HeaderRange> headers_;
  std::array<char, 32> lengthText_{};
  std::string_view method_;
};

using HttpServerTransactionPtr = std::shared_ptr<HttpServerTransaction>;
using ErrorValuePtr = std::shared_ptr<const Data::ErrorValue>;
// Called once per request: null after a normal end, else the failure.
using DoneCallback = std::function<void(const ErrorValuePtr&)>;

class AsyncTransactionProtocolHandler
    : public std::enable_shared_from_this<AsyncTransactionProtocolHandler> {
 public:
  class AsyncRequestVisitor;
  class ResponseWrapper;

  // settings: one for all the requests of a server.
  AsyncTransactionProtocolHandler(HttpServerTransactionPtr transaction,
                                  std::shared_ptr<const Http::ProtocolHandlerSpec> settings)
      : transaction_(std::move(transaction)),
        bodyBuffer_(std::make_shared<boost::asio::streambuf>()),
        held_(std::move(settings)),
        settings_(*held_) {}
  ~AsyncTransactionProtocolHandler() { HandBackParsed(); }

  // Posts the start onto the connection's loop; returns at once. received
  // runs once the body has been read; done runs exactly once.
  void Handle(std::function<void()> received, DoneCallback done);

  const HttpServerTransactionPtr& Transaction() const { return transaction_; }
  const Http::ProtocolHandlerSpec& Settings() const { return settings_; }

 private:
  struct ReadState;
  void StartRequest(std::function<void()> received, DoneCallback done);
  void ReadBody(std::shared_ptr<ReadState> state);
  // Before the next read: false when the body is wide and waits for room
  // in the wide-body bound (the read resumes once it fits).
  bool BodyAdmitted(const std::shared_ptr<ReadState>& state);
  void RequestReadCb(std::shared_ptr<ReadState> state, std::error_code ec, std::size_t total);
  // Hands the request to the provider chain (read now when read is null).
  void Dispatch(std::shared_ptr<ReadState> state, std::shared_ptr<Core::ReadRequest> read);
  void SendBadRequest(DoneCallback done);
  void SendDeserializerError(const ErrorValuePtr& error, DoneCallback done);
  // Lets go of a body read apart: freed on the reading thread, where it was
  // made, and only then no longer counted against the wide-body bound.
  void HandBackParsed();

  HttpServerTransactionPtr transaction_;
  std::shared_ptr<boost::asio::streambuf> bodyBuffer_;
  std::shared_ptr<const Http::ProtocolHandlerSpec> held_;
  const Http::ProtocolHandlerSpec& settings_;
  std::shared_ptr<Http::RequestSpecExtractor> spec_;
  // A body read apart, until its call has answered (the call may hold parts
  // of it until then).
  std::shared_ptr<Core::ReadRequest> parsed_;
};

// The result callback of one call: serialises each result and writes it on
// the request's connection; the first result also writes the head. A result
// that may be followed by another comes with a continuation, which is answered
// once the result is on the wire (with the next wrapper, or with null when no
// further result is wanted).
class AsyncTransactionProtocolHandler::ResponseWrapper {
 public:
  ResponseWrapper(std::string requestId, std::shared_ptr<AsyncTransactionProtocolHandler> handler,
                  DoneCallback completion, std::shared_ptr<Http::RequestSpecExtractor> spec,
                  bool headSent)
      : call_(
            std::make_shared<const Call>(Call{std::move(requestId), std::move(handler),
                                              std::move(completion), std::move(spec), headSent})) {}

  // What the provider chain is given: it may answer on any thread and let
  // go of the callback after the loop has ended, so it holds a ticket to the
  // call, never the call (LoopGate.h); each result is written on the loop.
  Core::ResultCallback Handed() const;

 private:
  struct Call;
  explicit ResponseWrapper(std::shared_ptr<const Call> call) : call_(std::move(call)) {}
  void Send(Core::MethodResultPtr result, Core::ResultContinuation continuation);
  // A result that is not streamed, written as it is made (ResultTurns).
  struct Turns;
  void SendTurn(std::shared_ptr<Turns> turns);
  void OnWritten(boost::system::error_code ec, Core::ResultContinuation continuation, bool final);

  // What every copy of one wrapper shares: the wrapper is copied into each
  // step of the answer, and a copy costs one count.
  struct Call {
    std::string requestId;
    std::shared_ptr<AsyncTransactionProtocolHandler> handler;
    DoneCallback completion;
    std::shared_ptr<Http::RequestSpecExtractor> spec;
    bool headSent;
  };
  std::shared_ptr<const Call> call_;
};

// Closes a connection after a failed request: stops sending, reads and drops
// what the client still sends for a short while (so that the reply already
// written is not destroyed by a reset), then closes.
void CloseAfterError(const Asio::ConnectionPtr& connection);

}  // namespace Sorn::Transport::PicoHttp
