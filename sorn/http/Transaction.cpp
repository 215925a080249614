#include "sorn/http/detail/Transaction.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <sstream>
#include <streambuf>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "sorn/core/call/AsyncActivation.h"
#include "sorn/core/call/RequestId.h"
#include "sorn/core/common/ErrorCategories.h"
#include "sorn/core/common/StringAppendBuffer.h"
#include "sorn/core/data/SystemError.h"
#include "sorn/core/l10n/LocaleSpec.h"
#include "sorn/core/provider/StdErrorNames.h"
#include "sorn/http/ContextFromHeaders.h"
#include "sorn/http/detail/Errors.h"
#include "sorn/http/detail/LoopGate.h"
#include "sorn/http/detail/Text.h"

namespace Sorn::Transport::PicoHttp {

using PicoHttpDetail::RequestStreamPtr;

void WriteJob::Copy(std::string_view text) {
  if (text.empty()) return;
  if (!parts_.empty() && !parts_.back().external &&
      parts_.back().offset + parts_.back().size == own_.size()) {
    parts_.back().size += text.size();
  } else {
    parts_.push_back({nullptr, own_.size(), text.size()});
  }
  own_.append(text);
  size_ += text.size();
}

void WriteJob::Add(std::string_view bytes) {
  if (bytes.size() <= kCopyUpTo) {
    Copy(bytes);
    return;
  }
  parts_.push_back({bytes.data(), 0, bytes.size()});
  size_ += bytes.size();
}

void WriteJob::AddSize(uint64_t size) {
  char text[20];
  const int n = std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(size));
  Copy(std::string_view(text, static_cast<std::size_t>(n)));
}

void WriteJob::AddChunked(const std::vector<boost::asio::const_buffer>& bytes) {
  std::size_t total = 0;
  for (const auto& b : bytes) total += b.size();
  std::size_t segment = 0;
  std::size_t offset = 0;  // within bytes[segment]
  while (total > 0) {
    std::size_t chunk = std::min(total, kMaxChunk);
    total -= chunk;
    AddSize(chunk);
    Copy("\r\n");
    while (chunk > 0) {
      const auto& b = bytes[segment];
      const std::size_t take = std::min(chunk, b.size() - offset);
      if (take > 0) Add(std::string_view(static_cast<const char*>(b.data()) + offset, take));
      chunk -= take;
      offset += take;
      if (offset == b.size()) {
        ++segment;
        offset = 0;
      }
    }
    Copy("\r\n");
  }
}

const std::vector<boost::asio::const_buffer>& WriteJob::Window() {
  if (pieces_.size() != parts_.size()) {
    // own_ has its final size now: the pieces may point into it.
    pieces_.clear();
    pieces_.reserve(parts_.size());
    for (const auto& part : parts_) {
      pieces_.emplace_back(part.external ? part.external : own_.data() + part.offset, part.size);
    }
    window_.reserve(std::min(pieces_.size(), kMaxPiecesPerWrite));
  }
  window_.clear();
  for (std::size_t i = piece_; i < pieces_.size() && window_.size() < kMaxPiecesPerWrite; ++i) {
    window_.push_back(i == piece_ ? pieces_[i] + pieceOffset_ : pieces_[i]);
  }
  return window_;
}

void WriteJob::Consume(std::size_t n) {
  written_ += n;
  while (n > 0 && piece_ < pieces_.size()) {
    const std::size_t left = pieces_[piece_].size() - pieceOffset_;
    if (n < left) {
      pieceOffset_ += n;
      return;
    }
    n -= left;
    ++piece_;
    pieceOffset_ = 0;
  }
}

HttpServerTransaction::HttpServerTransaction(Asio::ConnectionPtr connection,
                                             RequestStreamPtr stream, RequestPtr record,
                                             std::shared_ptr<HeaderRange> headers)
    : connection_(std::move(connection)),
      stream_(std::move(stream)),
      record_(std::move(record)),
      headers_(std::move(headers)) {
  for (; !headers_->AtEnd(); headers_->Next()) {
    const auto& header = headers_->Front();
    if (EqualsBytes(header.Name(), kMethodKey)) {
      method_ = header.Value();
      break;
    }
  }
  headers_->Reset();
}

std::string HttpServerTransaction::Tag() const {
  std::ostringstream out;
  out << "[" << static_cast<const void*>(this) << "]";
  return out.str();
}

void HttpServerTransaction::MakeHead(HeaderRange& headers, WriteJob& job, uint64_t bodyLength,
                                     bool chunked) {
  std::string_view status;
  std::string_view reason;
  bool statusSeen = false;
  bool reasonSeen = false;
  headers.Reset();
  for (; !headers.AtEnd() && !(statusSeen && reasonSeen); headers.Next()) {
    const auto& header = headers.Front();
    if (header.Name() == kStatusKey) {
      status = header.Value();
      statusSeen = true;
    } else if (header.Name() == kReasonKey) {
      reason = header.Value();
      reasonSeen = true;
    }
  }
  job.Copy("HTTP/1.1 ");
  job.Copy(status);
  job.Copy(" ");
  job.Copy(reason);
  job.Copy("\r\n");
  if (chunked) {
    job.Copy("Transfer-Encoding: chunked\r\n");
  } else {
    const bool noLength =
        bodyLength == 0 && (status == "204" || (!status.empty() && status.front() == '1') ||
                            EqualsIgnoreCaseAscii(method_, "connect"));
    if (!noLength) {
      const int n = std::snprintf(lengthText_.data(), lengthText_.size(), "%llu",
                                  static_cast<unsigned long long>(bodyLength));
      job.Copy("Content-Length: ");
      job.Copy(std::string_view(lengthText_.data(), static_cast<std::size_t>(n)));
      job.Copy("\r\n");
    }
  }
  for (headers.Reset(); !headers.AtEnd(); headers.Next()) {
    const auto& header = headers.Front();
    if (header.Name() == kStatusKey || header.Name() == kReasonKey) continue;
    job.Copy(header.Name());
    job.Copy(": ");
    job.Copy(header.Value());
    job.Copy("\r\n");
  }
  job.Copy("Server: Sorn-PicoHttp\r\n");
  job.Copy("\r\n");
}

void HttpServerTransaction::SendResponse(const std::shared_ptr<HeaderRange>& headers,
                                         std::string_view body, std::shared_ptr<void> keep,
                                         WriteDone done) {
  auto job = std::make_shared<WriteJob>();
  MakeHead(*headers, *job, body.size(), false);
  job->Add(body);
  job->keep = std::move(keep);
  Write(std::move(job), std::move(done));
}

namespace {

// Answers of this size or more leave much freed memory behind them.
constexpr uint64_t kLargeAnswer = 1 << 20;

// Gives the heap's free pages back to the system a little after large
// answers went (once for many that go together): without it the allocator
// keeps them for the life of the process.
void TrimHeapSoon(boost::asio::io_context::executor_type executor) {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  auto timer =
      std::make_shared<boost::asio::steady_timer>(executor, std::chrono::milliseconds(100));
  timer->async_wait([timer](boost::system::error_code) {
    pending = false;
    ::malloc_trim(0);
  });
}

// Completions of writes done at once run inline, unless that nests deeper
// than this (a provider answering inline from its continuation).
thread_local int inlineDepth = 0;
constexpr int kMaxInlineDepth = 8;

struct AnswerWrite {
  static void Next(Asio::ConnectionPtr connection, std::shared_ptr<WriteJob> job,
                   HttpServerTransaction::WriteDone done) {
    auto& stream = connection->Next();
    auto* slot = stream.GetSlot();
    boost::system::error_code ec;
    while (!job->Done()) {
      const std::size_t n = stream.TryWriteSome(job->Window(), ec);
      job->Consume(n);
      if (slot && n > 0) slot->AnswerWritten(n);
      if (ec) break;
    }
    if (job->Done()) {
      Finish(connection, std::move(job), std::move(done), {});
      return;
    }
    if (ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      Finish(connection, std::move(job), std::move(done), ec);
      return;
    }
    // The socket is full: on when it has taken more, under the write deadline.
    const auto& window = job->Window();
    connection->async_write_some(window, [connection, job = std::move(job), done = std::move(done)](
                                             boost::system::error_code ec, std::size_t n) mutable {
      job->Consume(n);
      if (auto* slot = connection->Next().GetSlot(); slot && n > 0) slot->AnswerWritten(n);
      if (ec) {
        Finish(connection, std::move(job), std::move(done), ec);
        return;
      }
      ++inlineDepth;
      Next(std::move(connection), std::move(job), std::move(done));
      --inlineDepth;
    });
  }

  static void Finish(const Asio::ConnectionPtr& connection, std::shared_ptr<WriteJob> job,
                     HttpServerTransaction::WriteDone done, boost::system::error_code ec) {
    const bool large = job->Size() >= kLargeAnswer;
    const bool more = job->more;
    job.reset();  // the answer's memory goes before anything else happens
    if (large) TrimHeapSoon(connection->get_executor());
    if (auto* slot = connection->Next().GetSlot(); slot && !ec && !more) slot->ServerTurn();
    if (inlineDepth >= kMaxInlineDepth) {
      boost::asio::post(connection->get_executor(), [done = std::move(done), ec] { done(ec); });
      return;
    }
    ++inlineDepth;
    done(ec);
    --inlineDepth;
  }
};

}  // namespace

void HttpServerTransaction::Write(std::shared_ptr<WriteJob> job, WriteDone done) {
  if (auto* slot = connection_->Next().GetSlot()) slot->AnswerQueued(job->Size());
  AnswerWrite::Next(connection_, std::move(job), std::move(done));
}

// The lingering close after a failed request.
namespace {

struct Drainer : std::enable_shared_from_this<Drainer> {
  static constexpr std::size_t kMaxDrained = 4 * 1024 * 1024;

  explicit Drainer(Asio::ConnectionPtr c)
      : connection(std::move(c)), timer(connection->get_executor()) {}

  void Start() {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->connection->CloseIgnoringError();
    });
    Read();
  }
  void Read() {
    connection->async_read_some(
        boost::asio::buffer(buffer),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          self->drained += n;
          if (ec || n == 0 || self->drained > kMaxDrained) {
            self->timer.cancel();
            self->connection->CloseIgnoringError();
            return;
          }
          self->Read();
        });
  }

  Asio::ConnectionPtr connection;
  boost::asio::steady_timer timer;
  std::array<char, 4096> buffer{};
  std::size_t drained = 0;
};

}  // namespace

void CloseAfterError(const Asio::ConnectionPtr& connection) {
  if (connection->Shutdown(boost::asio::socket_base::shutdown_send)) {
    connection->CloseIgnoringError();
    return;
  }
  std::make_shared<Drainer>(connection)->Start();
}

// ---------------------------------------------------------------------------

class AsyncTransactionProtocolHandler::AsyncRequestVisitor final : public Core::ApiRequestVisitor {
 public:
  AsyncRequestVisitor(std::shared_ptr<AsyncTransactionProtocolHandler> handler, DoneCallback done,
                      std::shared_ptr<HeaderRange> headers,
                      std::shared_ptr<Http::RequestSpecExtractor> spec)
      : handler_(std::move(handler)),
        done_(std::move(done)),
        headers_(std::move(headers)),
        spec_(std::move(spec)) {}

  std::error_code Visit(const std::string& requestId, const Core::MethodIdentifierPtr& method,
                        const Data::DataValuePtr& input,
                        const std::shared_ptr<Core::ExecutionContext>& context) override {
    const auto& settings = handler_->settings_;
    headers_->Reset();
    if (!Http::HeadersToExecutionContext(headers_, *method, *context, settings.extractors)) {
      return Provider::MakeProtocolError(1);
    }
    auto activation = Core::AsyncActivation::Create(context);
    const auto& peer = handler_->transaction_->Connection()->Next().GetPeerCredentials();
    if (peer) activation->SetPeerCredentials(*peer);
    Core::SetRequestId(activation->GetRequestValues(), requestId);
    std::error_code localeError;  // a bad list falls back to the default settings
    activation->SetLocaleSpec(L10n::MakeLocaleSpec(*context, localeError));
    activation->SetLocalizer(settings.localizer);
    // A visitor visits once: what it holds moves on to the answer.
    Core::ResultCallback callback =
        ResponseWrapper(requestId, handler_, std::move(done_), std::move(spec_), false).Handed();
    if (!settings.provider) {
      Core::InvokeResultCb(callback,
                           Core::MethodResult::CreateError(
                               Data::MakeStdError(Provider::StdErrors::kInternalServerError, {})),
                           Progress::Final());
      return {};
    }
    settings.provider->Invoke(method, input, std::move(activation), std::move(callback));
    return {};
  }

 private:
  std::shared_ptr<AsyncTransactionProtocolHandler> handler_;
  DoneCallback done_;
  std::shared_ptr<HeaderRange> headers_;
  std::shared_ptr<Http::RequestSpecExtractor> spec_;
};

struct AsyncTransactionProtocolHandler::ReadState {
  std::function<void()> received;
  DoneCallback done;
  uint64_t limit = 0;  // body size limit + 1
  uint64_t total = 0;
  bool counted = false;  // against the wide-body bound
};

void AsyncTransactionProtocolHandler::Handle(std::function<void()> received, DoneCallback done) {
  // On the connection's loop (the head read's completion) the start runs at
  // once: nothing of this handler is on the stack yet, and a post would cost
  // one more turn of the loop per request.
  boost::asio::dispatch(transaction_->Connection()->get_executor(),
                        [self = shared_from_this(), received = std::move(received),
                         done = std::move(done)]() mutable {
                          self->StartRequest(std::move(received), std::move(done));
                        });
}

void AsyncTransactionProtocolHandler::StartRequest(std::function<void()> received,
                                                   DoneCallback done) {
  const auto& logger = settings_.logger;
  SORN_LOG(logger, 1) << "Request head: " << transaction_->Tag();
  spec_ = Http::RequestSpecExtractor::Extract(*transaction_->Headers());
  // An HTTP/1.0 request without keep-alive closes as well.
  spec_->keepAlive = spec_->keepAlive && transaction_->Record().keepAlive;
  if (!spec_->deserializer || !spec_->serializer) {
    SORN_LOG(logger, 1) << "Request is considered as bad";
    SendBadRequest(std::move(done));
    return;
  }
  if (spec_->framed) {
    SORN_LOG(logger, 1) << "Request is framed. Not supported";
    SendBadRequest(std::move(done));
    return;
  }
  auto state = std::make_shared<ReadState>();
  state->received = std::move(received);
  state->done = std::move(done);
  state->limit = settings_.bodySizeLimit + 1;
  // The whole body must come at the minimum rate (after a grace period).
  if (auto* slot = transaction_->Connection()->Next().GetSlot()) slot->StartBody();
  ReadBody(std::move(state));
}

bool AsyncTransactionProtocolHandler::BodyAdmitted(const std::shared_ptr<ReadState>& state) {
  if (state->counted) return true;
  auto* slot = transaction_->Connection()->Next().GetSlot();
  if (!slot) return true;
  // A declared length tells at once; a body of unknown length counts once
  // it has come to the size, as the largest body allowed.
  const auto& record = transaction_->Record();
  const bool declared = record.hasContentLength && !record.chunked;
  const uint64_t wide = Asio::ConnectionLimiter::kWideBody;
  if (declared ? record.contentLength < wide : state->total < wide) return true;
  state->counted = true;
  const uint64_t bytes = (declared ? std::min(record.contentLength, state->limit) : state->limit) *
                         Asio::ConnectionLimiter::kWideBodyWeight;
  auto executor = transaction_->Connection()->get_executor();
  return slot->AdmitBody(bytes, [self = shared_from_this(), state, executor] {
    boost::asio::post(executor, [self, state] {
      // The wait was the server's: the body's pace counts from now.
      if (auto* slot = self->transaction_->Connection()->Next().GetSlot()) slot->StartBody();
      self->ReadBody(state);
    });
  });
}

void AsyncTransactionProtocolHandler::ReadBody(std::shared_ptr<ReadState> state) {
  // Wide bodies are bounded in total: one that does not fit is not read on
  // (its peer is held back by the kernel) until others are done.
  if (!BodyAdmitted(state)) return;
  const uint64_t missing = state->limit - state->total;
  // At least 4 KiB, growing with the body, never past limit + 1 in total.
  const std::size_t want =
      std::max<std::size_t>(4096, std::min<std::size_t>(bodyBuffer_->size(), 1024 * 1024));
  std::size_t ask = static_cast<std::size_t>(std::min<uint64_t>(want, missing));
  // A declared length is all a body may hold: a small body takes no more
  // room than it needs (none once it is all in: that read only ends it).
  const auto& record = transaction_->Record();
  if (record.hasContentLength && !record.chunked && record.contentLength >= state->total) {
    ask = static_cast<std::size_t>(std::min<uint64_t>(ask, record.contentLength - state->total));
  }
  auto buffer = bodyBuffer_->prepare(ask);
  transaction_->Stream()->AsyncReadSome(
      buffer, [self = shared_from_this(), state = std::move(state),
               stream = transaction_->Stream()](std::error_code ec, std::size_t n) mutable {
        self->bodyBuffer_->commit(n);
        state->total += n;
        if (auto* slot = self->transaction_->Connection()->Next().GetSlot()) {
          slot->BodyProgress(state->total);
        }
        if (state->total >= state->limit) {
          self->RequestReadCb(std::move(state),
                              Http::Error::MakeErrorCode(Http::Error::kMessageTooLong), 0);
          return;
        }
        if (ec) {
          const bool end = ec == Http::Error::MakeErrorCode(Http::Error::kEndOfBody) ||
                           PicoHttpDetail::IsEndOfFile(ec);
          const uint64_t total = state->total;
          self->RequestReadCb(std::move(state), end ? std::error_code() : ec, end ? total : 0);
          return;
        }
        if (n == 0) {
          const uint64_t total = state->total;
          self->RequestReadCb(std::move(state), {}, total);
          return;
        }
        self->ReadBody(std::move(state));
      });
}

void AsyncTransactionProtocolHandler::RequestReadCb(std::shared_ptr<ReadState> state,
                                                    std::error_code ec, std::size_t) {
  const auto& logger = settings_.logger;
  if (auto* slot = transaction_->Connection()->Next().GetSlot()) slot->ServerTurn();
  if (ec) {
    SORN_LOG(logger, 1) << "RequestReadCb: " << transaction_->Tag()
                        << " Error: " << ErrorCodeToString(ec);
    SendBadRequest(std::move(state->done));
    return;
  }
  SORN_LOG(logger, 1) << "RequestReadCb" << transaction_->Tag();
  if (state->received) state->received();
  if (settings_.readApart && bodyBuffer_->size() >= kReadApartBytes) {
    // Read on the reading thread, called on the loop: a wide body costs the
    // loop nothing but the call. The task holds the body and a ticket to the
    // request, never the request: the reading thread may let go of it after
    // the loop has ended, and nothing of the request may end on that thread.
    struct Apart {
      std::shared_ptr<AsyncTransactionProtocolHandler> self;
      std::shared_ptr<ReadState> state;
    };
    auto ticket = Asio::LoopGate::Of(transaction_->Connection()->get_executor().context())
                      ->Lend(std::make_shared<Apart>(Apart{shared_from_this(), std::move(state)}));
    settings_.readApart(
        [spec = spec_, body = std::move(bodyBuffer_), ticket = std::move(ticket)]() mutable {
          auto read = spec->deserializer->Read(*body);
          if (read) body.reset();
          ticket.Post([body = std::move(body),
                       read = std::move(read)](const std::shared_ptr<Apart>& apart) mutable {
            auto& self = apart->self;
            // From now on the body counts as what its parse holds.
            if (auto* slot = self->transaction_->Connection()->Next().GetSlot();
                slot && apart->state->counted) {
              slot->BodyHolds(read ? read->Bytes() : body->size());
            }
            if (body) self->bodyBuffer_ = std::move(body);  // read with its dispatch
            self->Dispatch(std::move(apart->state), std::move(read));
          });
        });
    return;
  }
  Dispatch(std::move(state), nullptr);
}

void AsyncTransactionProtocolHandler::Dispatch(std::shared_ptr<ReadState> state,
                                               std::shared_ptr<Core::ReadRequest> read) {
  // An empty body goes to the reader too: the client gets its parse error.
  AsyncRequestVisitor visitor(shared_from_this(), state->done, transaction_->Headers(), spec_);
  ErrorValuePtr error;
  const bool taken = read ? read->Dispatch(visitor, error)
                          : spec_->deserializer->Deserialize(*bodyBuffer_, visitor, error);
  // The body is not needed any more; its memory goes now, not with the
  // response. A body read apart is freed apart, once the call has answered.
  bodyBuffer_.reset();
  if (read && settings_.readApart) {
    parsed_ = std::move(read);
  } else if (state->counted) {
    read.reset();
    if (auto* slot = transaction_->Connection()->Next().GetSlot()) slot->BodyDone();
    TrimHeapSoon(transaction_->Connection()->get_executor());
  }
  if (taken) return;
  HandBackParsed();
  SendDeserializerError(error, std::move(state->done));
}

void AsyncTransactionProtocolHandler::HandBackParsed() {
  if (!parsed_) return;
  // The connection is not held: a closed one has let go of its count. It is
  // looked for on its loop, the only place that may hold it.
  settings_.readApart(
      [parsed = std::move(parsed_),
       gate = Asio::LoopGate::Of(transaction_->Connection()->get_executor().context()),
       weak = std::weak_ptr(transaction_->Connection())]() mutable {
        // The count ends once the memory has gone; the heap gives it back soon,
        // as after a large answer.
        parsed.reset();
        gate->Post([weak] {
          const auto connection = weak.lock();
          if (!connection) return;
          if (auto* slot = connection->Next().GetSlot()) slot->BodyDone();
          TrimHeapSoon(connection->get_executor());
        });
      });
}

void AsyncTransactionProtocolHandler::SendBadRequest(DoneCallback done) {
  std::vector<Http::HeaderView> headers;
  headers.reserve(4);
  headers.emplace_back(kStatusKey, "400");
  headers.emplace_back(kReasonKey, "Bad Request");
  headers.emplace_back("Content-Type", "text/plain");
  headers.emplace_back("Connection", "close");
  auto range = std::make_shared<Http::HttpResponseHeaderRangeBase>(std::move(headers));
  transaction_->SendResponse(
      std::move(range), {}, nullptr,
      [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec) {
        const auto& logger = self->settings_.logger;
        if (ec) {
          SORN_LOG(logger, 1) << "Failed to send InvalidRequest response:"
                              << self->transaction_->Tag() << ErrorCodeToString(ec);
        } else {
          SORN_LOG(logger, 1) << "Sent InvalidRequest response:" << self->transaction_->Tag();
        }
        done(Data::ErrorValue::Create("InvalidRequest"));
      });
}

void AsyncTransactionProtocolHandler::SendDeserializerError(const ErrorValuePtr& error,
                                                            DoneCallback done) {
  auto body = std::make_shared<boost::asio::streambuf>();
  spec_->serializer->SerializeError(error, ORange(body));
  auto headers = settings_.errToHeaders(error, {spec_->responseContentType, spec_->keepAlive});
  const auto bytes = body->data();
  const std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
  // The headers point at the error's name; the write keeps both alive.
  auto keep = std::make_shared<std::pair<std::shared_ptr<boost::asio::streambuf>, ErrorValuePtr>>(
      body, error);
  transaction_->SendResponse(
      std::move(headers), text, std::move(keep),
      [self = shared_from_this(), done = std::move(done)](boost::system::error_code ec) {
        const auto& logger = self->settings_.logger;
        if (ec) {
          SORN_LOG(logger, 1) << "Failed to sent Deserializer error " << self->transaction_->Tag()
                              << " Error: " << ErrorCodeToString(ec);
          done(MakeSystemError(ec, "sorn.send.failed"));
          return;
        }
        SORN_LOG(logger, 1) << "Response head sent (Deserializer error): "
                            << self->transaction_->Tag();
        done(nullptr);
      });
}

// ---------------------------------------------------------------------------

Core::ResultCallback AsyncTransactionProtocolHandler::ResponseWrapper::Handed() const {
  auto ticket =
      Asio::LoopGate::Of(call_->handler->transaction_->Connection()->get_executor().context())
          ->Lend(call_);
  return [ticket = std::move(ticket)](Core::MethodResultPtr result, Progress,
                                      Core::ResultContinuation continuation) {
    if (!result) return;  // progress is not reported on this transport
    // Only the connection's own loop touches it.
    ticket.Dispatch([result = std::move(result), continuation = std::move(continuation)](
                        const std::shared_ptr<const Call>& call) mutable {
      ResponseWrapper(call).Send(std::move(result), std::move(continuation));
    });
  };
}

namespace {

// The text of an answer written in turns: appended by the writer, taken
// from the front a piece at a time.
struct AnswerText {
  std::string bytes;
  StringAppendBuffer buffer{bytes};
};

}  // namespace

struct AsyncTransactionProtocolHandler::ResponseWrapper::Turns {
  std::unique_ptr<Core::ResultTurns> writing;
  std::shared_ptr<AnswerText> text;
  // Until the head is written: the result it describes.
  Core::MethodResultPtr head;
  Core::ResultContinuation continuation;
};

void AsyncTransactionProtocolHandler::ResponseWrapper::SendTurn(std::shared_ptr<Turns> turns) {
  // A chunk's worth with what the last turn left: one chunk per turn, as
  // long as a page's text is below a chunk.
  const bool complete = turns->writing->Continue(kMaxChunk - turns->text->bytes.size());
  auto& transaction = *call_->handler->transaction_;
  auto job = std::make_shared<WriteJob>();
  if (turns->head) {
    const auto& error = turns->head->GetError();
    if (call_->handler->settings_.counters) {
      call_->handler->settings_.counters->CountCall(error ? std::string_view(error->GetName())
                                                          : "ok");
    }
    auto headers = call_->handler->settings_.errToHeaders(
        error, {call_->spec->responseContentType, call_->spec->keepAlive});
    transaction.MakeHead(*headers, *job, 0, true);
    turns->head.reset();
  }
  // Whole chunks only until the end, so that the chunks are those of the
  // answer written at once; the rest waits for the next turn.
  std::string& bytes = turns->text->bytes;
  const std::size_t whole = complete ? bytes.size() : bytes.size() / kMaxChunk * kMaxChunk;
  // The last piece takes the text itself rather than a copy of it.
  auto piece = complete ? std::make_shared<std::string>(std::move(bytes))
                        : std::make_shared<std::string>(bytes, 0, whole);
  if (complete) {
    bytes.clear();
  } else {
    bytes.erase(0, whole);
  }
  if (complete) turns->writing.reset();  // the result goes with its writer
  job->AddChunked({boost::asio::buffer(*piece)});
  job->keep = std::move(piece);
  if (complete) job->AddLastChunk();
  job->more = !complete;
  transaction.Write(std::move(job), [self = *this, turns = std::move(turns),
                                     complete](boost::system::error_code ec) mutable {
    if (ec || complete) {
      self.OnWritten(ec, std::move(turns->continuation), true);
      return;
    }
    // The other connections take their turns before the next piece is made.
    auto executor = self.call_->handler->transaction_->Connection()->get_executor();
    boost::asio::post(executor, [self = std::move(self), turns = std::move(turns)]() mutable {
      self.SendTurn(std::move(turns));
    });
  });
}

void AsyncTransactionProtocolHandler::ResponseWrapper::Send(Core::MethodResultPtr result,
                                                            Core::ResultContinuation continuation) {
  // The call has answered: what it was read from may go.
  call_->handler->HandBackParsed();
  const bool streaming = call_->spec->streaming;
  const bool final = !continuation || !streaming || result->IsError();
  Core::MethodResultPtr chosen = result;
  if (result->IsError() && !streaming && !result->GetError()) {
    chosen = Core::MethodResult::CreateError(
        Data::MakeStdError(Provider::StdErrors::kInternalServerError, {}));
  }
  if (!streaming && !call_->headSent) {
    auto text = std::make_shared<AnswerText>();
    if (auto writing = call_->spec->serializer->StartResult(
            &call_->requestId, chosen,
            ORange(std::shared_ptr<std::streambuf>(text, &text->buffer)))) {
      auto turns = std::make_shared<Turns>();
      turns->writing = std::move(writing);
      turns->text = std::move(text);
      turns->head = std::move(chosen);
      turns->continuation = std::move(continuation);
      result.reset();
      SendTurn(std::move(turns));
      return;
    }
  }
  auto body = std::make_shared<BlockBuffer>();
  if (!call_->spec->serializer->SerializeResult(&call_->requestId, chosen, ORange(body),
                                                streaming)) {
    call_->completion(Data::MakeStdError(Provider::StdErrors::kInternalServerError, {}));
    return;
  }
  auto& transaction = *call_->handler->transaction_;
  auto job = std::make_shared<WriteJob>();
  job->body = body;
  if (!call_->headSent && call_->handler->settings_.counters) {
    const auto& error = chosen->GetError();
    call_->handler->settings_.counters->CountCall(error ? std::string_view(error->GetName())
                                                        : "ok");
  }
  if (!call_->headSent) {
    // The reply's error header names the error its body carries; the head
    // is copied, so neither the headers nor the result outlive this call.
    auto headers = call_->handler->settings_.errToHeaders(
        chosen->GetError(), {call_->spec->responseContentType, call_->spec->keepAlive});
    transaction.MakeHead(*headers, *job, 0, true);
  }
  chosen.reset();
  result.reset();
  // The response block by block: AddChunked cuts the chunks across them as
  // if they were one run of bytes.
  std::vector<boost::asio::const_buffer> bytes;
  char text[20];
  if (streaming) {
    // One frame per result: its length in hex, CRLF, the response, CRLF.
    const int n =
        std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(body->Size()));
    // The size text is short: AddChunked copies it at once.
    bytes.emplace_back(text, static_cast<std::size_t>(n));
    bytes.emplace_back("\r\n", 2);
    for (const auto piece : body->Blocks()) bytes.emplace_back(piece.data(), piece.size());
    bytes.emplace_back("\r\n", 2);
  } else {
    for (const auto piece : body->Blocks()) bytes.emplace_back(piece.data(), piece.size());
  }
  job->AddChunked(bytes);
  if (final) job->AddLastChunk();
  transaction.Write(std::move(job), [self = *this, continuation = std::move(continuation),
                                     final](boost::system::error_code ec) mutable {
    self.OnWritten(ec, std::move(continuation), final);
  });
}

void AsyncTransactionProtocolHandler::ResponseWrapper::OnWritten(
    boost::system::error_code ec, Core::ResultContinuation continuation, bool final) {
  const auto& logger = call_->handler->settings_.logger;
  // The tag is made only for a line that is written: every answer ends here.
  const auto& transaction = *call_->handler->transaction_;
  if (ec) {
    if (continuation) continuation(nullptr);
    if (call_->headSent) {
      SORN_LOG(logger, 1) << "Failed to sent response body " << transaction.Tag();
    } else {
      SORN_LOG(logger, 1) << "Failed to sent response head" << transaction.Tag()
                          << ErrorCodeToString(ec);
    }
    call_->completion(MakeSystemError(ec, "sorn.send.failed"));
    return;
  }
  if (!call_->headSent) SORN_LOG(logger, 1) << "Response head sent: " << transaction.Tag();
  SORN_LOG(logger, 1) << "ResponseSentCb" << transaction.Tag();
  if (final) {
    if (continuation) continuation(nullptr);
    call_->completion(nullptr);
    return;
  }
  auto next = std::make_shared<Core::AsyncApiResultCb>();
  next->callback =
      ResponseWrapper(call_->requestId, call_->handler, call_->completion, call_->spec, true)
          .Handed();
  continuation(std::move(next));
}

// ---------------------------------------------------------------------------

namespace {

// What every request of a server is handled with, made once per server.
std::shared_ptr<const Http::ProtocolHandlerSpec> ProtocolSpecOf(
    const RequestHandlerSettings& settings) {
  auto spec = std::make_shared<Http::ProtocolHandlerSpec>();
  spec->provider = settings.provider;
  spec->enqueuer = settings.enqueuer;
  spec->logger = settings.logger;
  if (settings.localizer) spec->localizer = settings.localizer;
  spec->bodySizeLimit = settings.httpBodySizeLimitInBytes;
  spec->extractors = settings.protocolHandlerSpec.extractors;
  spec->counters = settings.counters;
  spec->readApart = settings.readApart;
  return spec;
}

// One request: the request object, the transaction and its driver, with
// the two callbacks that log its arrival and its end.
void HandleRequest(const RequestHandlerSettings& settings,
                   const std::shared_ptr<const Http::ProtocolHandlerSpec>& spec, RequestPtr record,
                   Asio::ConnectionPtr connection, RequestStreamPtr body, RetStrmCb next) {
  std::shared_ptr<HeaderRange> headers = std::make_shared<HeaderRequestRange>(record);
  auto transaction =
      std::make_shared<HttpServerTransaction>(connection, std::move(body), record, headers);
  auto handler = std::make_shared<AsyncTransactionProtocolHandler>(transaction, spec);
  auto received = [logger = settings.logger, transaction] {
    SORN_LOG(logger, 1) << "Request received" << transaction->Tag();
  };
  auto done = [logger = settings.logger, transaction, connection,
               next = std::move(next)](const ErrorValuePtr& error) {
    if (error) {
      SORN_LOG(logger, 0) << "Handle request error: " << transaction->Tag() << error->ToString();
      CloseAfterError(connection);
      return;
    }
    SORN_LOG(logger, 0) << "Request handled" << transaction->Tag();
    // Reads the next head (kept-alive connections); else nothing, and the
    // connection closes with its last holder.
    next();
  };
  handler->Handle(std::move(received), std::move(done));
}

}  // namespace

HeadHandler MakeBodyHttpHandler(const RequestHandlerSettings& settings) {
  return [settings, spec = ProtocolSpecOf(settings)](RequestPtr request, Asio::ConnectionPtr stream,
                                                     std::string_view rest, RetStrmCb next) {
    if (request->hasExpect && !request->expectContinue) {
      SORN_LOG(settings.logger, 2)
          << "Invalid Http request: Expect header value is not 100-continue";
      SendFixedReplyAndClose(stream, kExpectationFailedReply);
      return;
    }
    // Ahead of bytes still waiting from earlier reads, which come after them.
    if (stream->Unread(rest.data(), rest.size())) {
      stream->CloseIgnoringError();
      return;
    }
    RequestStreamPtr body = std::make_shared<PicoHttpDetail::ConnectionRequestStream>(stream);
    if (request->expectContinue) {
      body = std::make_shared<PicoHttpDetail::AsyncExpectContinueStream>(std::move(body), stream);
    }
    if (request->chunked) {
      body = std::make_shared<PicoHttpDetail::AsyncHttpChunkedBodyStream>(
          std::move(body), settings.httpBodySizeLimitInBytes);
    } else if (request->hasContentLength) {
      body = std::make_shared<PicoHttpDetail::AsyncHttpBodyStream>(std::move(body),
                                                                   request->contentLength);
    }
    HandleRequest(settings, spec, std::move(request), std::move(stream), std::move(body),
                  std::move(next));
  };
}

}  // namespace Sorn::Transport::PicoHttp
