#include "sorn/http/StreamHandler.h"

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "sorn/core/common/LineLimiter.h"
#include "sorn/http/detail/Errors.h"
#include "sorn/http/detail/Text.h"

namespace Sorn::Transport::PicoHttp {

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

HeadCheck BadRequest(const char* reason) { return {HeadVerdict::kBadRequest, {}, reason}; }

Log::LineLimiter& InvalidRequestLines() {
  static Log::LineLimiter limiter(20, std::chrono::seconds(10));
  return limiter;
}

// Head records are kept for the thread's next heads instead of freed: a
// record (its 4 KiB buffer and 64 header slots) is past the heap's small
// bins, where each allocation first merges every small chunk freed since,
// some hundred a call. A few per thread serve the requests in flight of its
// loop; beyond them records go back to the heap.
constexpr std::size_t kKeptRecords = 16;
// Trivially destroyed, so still readable while the thread's objects go.
thread_local bool tRecordsGone = false;
struct KeptRecords {
  KeptRecords() { records.reserve(kKeptRecords); }
  ~KeptRecords() { tRecordsGone = true; }
  std::vector<std::unique_ptr<ServerDetail::Request>> records;
};
thread_local KeptRecords tRecords;

void KeepRecord(ServerDetail::Request* record) {
  if (tRecordsGone || tRecords.records.size() >= kKeptRecords) {
    delete record;
    return;
  }
  tRecords.records.emplace_back(record);  // within the reserve: never allocates
}

// A fresh record, as made anew.
RequestPtr NewRecord() {
  std::unique_ptr<ServerDetail::Request> record;
  if (!tRecordsGone && !tRecords.records.empty()) {
    record = std::move(tRecords.records.back());
    tRecords.records.pop_back();
    static_assert(std::is_trivially_destructible_v<ServerDetail::Request>);
    new (record.get()) ServerDetail::Request();
  } else {
    record = std::make_unique<ServerDetail::Request>();
  }
  return RequestPtr(record.release(), &KeepRecord);
}

}  // namespace

HeadCheck CheckHead(ServerDetail::Request& request) {
  phr_header* headers = request.headers.data();
  if (HasFoldedFramingHeader(headers, request.numHeaders)) {
    return BadRequest("folded framing header");
  }
  NormalizeHeaders(headers, request.numHeaders);

  int lengthHeaders = 0;
  int encodingHeaders = 0;
  bool keepAliveAsked = false;
  for (std::size_t i = 0; i < request.numHeaders; ++i) {
    const std::string_view name(headers[i].name, headers[i].name_len);
    const std::string_view value(headers[i].value, headers[i].value_len);
    if (name == "content-length") {
      if (++lengthHeaders > 1) return BadRequest("more than one Content-Length");
      uint64_t length = 0;
      if (!ParseStrictContentLength(value, length)) {
        return BadRequest("Content-Length is not a decimal number of 64 bits");
      }
      request.contentLength = length;
      request.hasContentLength = true;
    } else if (name == "transfer-encoding") {
      if (++encodingHeaders > 1) return BadRequest("more than one Transfer-Encoding");
      if (!EqualsIgnoreCaseAscii(TrimBlanks(value), "chunked")) {
        return BadRequest("Transfer-Encoding other than chunked");
      }
      request.chunked = true;
    } else if (name == "connection") {
      // Values are views into the record's own writable buffer.
      ToLowerAscii(const_cast<char*>(value.data()), value.size());
      if (value.find("close") != std::string_view::npos) request.keepAlive = false;
      if (value.find("keep-alive") != std::string_view::npos) keepAliveAsked = true;
    } else if (name == "expect") {
      request.hasExpect = true;
      if (EqualsIgnoreCaseAscii(value, "100-continue")) request.expectContinue = true;
    }
  }
  if (request.minorVersion == 0 && !keepAliveAsked) {
    // HTTP/1.0 closes after the response unless the client asked otherwise.
    request.keepAlive = false;
  }
  if (lengthHeaders > 0 && encodingHeaders > 0) {
    return BadRequest("Content-Length with Transfer-Encoding");
  }
  if (encodingHeaders > 0 && request.minorVersion == 0) {
    return BadRequest("Transfer-Encoding in an HTTP/1.0 request");
  }

  if (request.method.empty()) {
    return {HeadVerdict::kInvalid, Error::MakeErrorCode(Error::kInvalidRequest), nullptr};
  }
  const std::string method = ToLowerAsciiCopy(request.method);
  if (method == "get" || method == "head" || method == "connect" || method == "options" ||
      method == "trace") {
    // A body here would be read as the next request by one reader and not by another.
    if (encodingHeaders > 0) return BadRequest("Transfer-Encoding on a request without body");
    if (request.hasContentLength && request.contentLength != 0) {
      return BadRequest("Content-Length on a request without body");
    }
    request.contentLength = 0;
    request.hasContentLength = true;
  } else if (method == "delete" && !request.hasContentLength && !request.chunked) {
    request.contentLength = 0;
    request.hasContentLength = true;
  }
  return {};
}

void SendFixedReplyAndClose(const Asio::ConnectionPtr& stream, std::string_view reply) {
  boost::asio::async_write(
      *stream, boost::asio::buffer(reply.data(), reply.size()),
      [stream](boost::system::error_code, std::size_t) { stream->CloseIgnoringError(); });
}

struct PicoHttpStreamHandler::ReadState {
  PicoHttpStreamHandler handler;
  Asio::ConnectionPtr stream;
  RequestPtr request;
  std::size_t readSoFar = 0;
  bool idle = false;  // the head has not begun yet
};

void PicoHttpStreamHandler::operator()(const Asio::ConnectionPtr& stream) const {
  if (take_) {
    take_(stream);
    return;
  }
  auto state = std::make_shared<ReadState>(ReadState{*this, stream, NewRecord(), 0, false});
  // Waiting for the first byte of a head: the connection is between requests.
  // A pipelined head has begun already: its deadline runs from now.
  if (stream->PutbackSize() == 0) {
    stream->Next().SetIdle(true);
    state->idle = true;
  } else if (auto* slot = stream->Next().GetSlot()) {
    slot->StartHead();
  }
  Read(state);
}

void PicoHttpStreamHandler::Read(const std::shared_ptr<ReadState>& state) {
  char* free = state->request->buffer.data() + state->readSoFar;
  const std::size_t room = kHeadBufferSize - state->readSoFar;
  state->stream->async_read_some(
      boost::asio::buffer(free, room),
      [state](boost::system::error_code ec, std::size_t n) { OnRead(state, ec, n); });
}

void PicoHttpStreamHandler::OnRead(const std::shared_ptr<ReadState>& state,
                                   boost::system::error_code ec, std::size_t n) {
  if (ec && n == 0) {
    Fail(state, ec == boost::asio::error::eof);
    return;
  }
  // The first byte of a head: the whole head must follow within its deadline.
  if (state->readSoFar == 0 && state->idle) {
    state->idle = false;
    if (auto* slot = state->stream->Next().GetSlot()) slot->StartHead();
  }
  ServerDetail::Request& request = *state->request;
  const std::size_t previous = state->readSoFar;
  state->readSoFar = std::min(previous + n, kHeadBufferSize);
  const int result = ParseRequestHead(request.buffer.data(), state->readSoFar, request, previous);
  if (result == -1) {
    Fail(state, false);
    return;
  }
  if (result == -2) {
    if (state->readSoFar < kHeadBufferSize) {
      Read(state);
    } else {
      Fail(state, false);  // head too long
    }
    return;
  }
  const HeadCheck check = CheckHead(request);
  switch (check.verdict) {
    case HeadVerdict::kInvalid:
      Fail(state, false);
      return;
    case HeadVerdict::kBadRequest:
      Refuse(state, check.reason);
      return;
    case HeadVerdict::kAccept:
      Dispatch(state, static_cast<std::size_t>(result));
      return;
  }
}

void PicoHttpStreamHandler::Fail(const std::shared_ptr<ReadState>& state, bool endOfFile) {
  state->stream->CloseIgnoringError();
  uint64_t suppressed = 0;
  if (!endOfFile && InvalidRequestLines().Admit(suppressed)) {
    auto& logger = state->handler.logger_;
    if (suppressed == 0) {
      SORN_LOG(logger, 2) << "Invalid Http request";
    } else {
      SORN_LOG(logger, 2) << "Invalid Http request (" << suppressed << " similar lines left out)";
    }
  }
}

void PicoHttpStreamHandler::Refuse(const std::shared_ptr<ReadState>& state, const char* reason) {
  uint64_t suppressed = 0;
  if (InvalidRequestLines().Admit(suppressed)) {
    auto& logger = state->handler.logger_;
    SORN_LOG(logger, 2) << "Invalid Http request: " << reason
                        << (suppressed ? " (similar lines left out: " : "")
                        << (suppressed ? std::to_string(suppressed) + ")" : "");
  }
  // Nothing after the head is read: where this request ends is not known.
  SendFixedReplyAndClose(state->stream, kBadRequestReply);
}

void PicoHttpStreamHandler::Dispatch(const std::shared_ptr<ReadState>& state,
                                     std::size_t headLength) {
  ServerDetail::Request& request = *state->request;
  const std::string_view rest(request.buffer.data() + headLength, state->readSoFar - headLength);
  ToLowerAscii(const_cast<char*>(request.method.data()), request.method.size());
  // The head is in: its deadline ends; the body's, if any, starts with its read.
  auto* slot = state->stream->Next().GetSlot();
  if (slot) slot->ServerTurn();
  auto go = [state, rest] {
    RetStrmCb next;
    if (state->request->keepAlive) {
      next = [handler = state->handler, stream = state->stream] { handler(stream); };
    } else {
      next = [] {};
    }
    (*state->handler.next_)(state->request, state->stream, rest, std::move(next));
  };
  // The answers queued and to come are bounded: the request waits its turn
  // when they are full (nothing of its body is read meanwhile).
  if (!slot || slot->TryAdmit() || slot->Admit([go, executor = state->stream->get_executor()] {
        boost::asio::post(executor, go);
      })) {
    go();
  }
}

}  // namespace Sorn::Transport::PicoHttp
