#include "sorn/http/ResourceHandler.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "sorn/http/BodyStreams.h"
#include "sorn/http/Request.h"
#include "sorn/http/detail/Errors.h"
#include "sorn/http/detail/Header.h"
#include "sorn/http/detail/LoopGate.h"
#include "sorn/http/detail/Transaction.h"

namespace Sorn::Transport::PicoHttp {

namespace {

// A produced body goes out in pieces of about this size, each made in a
// buffer with room for what the last call of produce adds past it.
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr std::size_t kPieceRoom = kPieceBytes + 64 * 1024;

// The piece buffer a loop keeps from one produced answer to the next: a
// buffer of this size lies above malloc's mmap threshold, so one made per
// piece was mapped, zero-filled and unmapped each time. Kept, its pages stay
// mapped (one buffer a loop; an answer made while another is sent has one
// of its own).
std::string& SparePiece() {
  thread_local std::string spare;
  return spare;
}

class ResourceAnswer : public std::enable_shared_from_this<ResourceAnswer> {
 public:
  ResourceAnswer(std::shared_ptr<HttpServerTransaction> transaction, Resource resource, bool head,
                 bool keepAlive, RetStrmCb next)
      : transaction_(std::move(transaction)),
        resource_(std::move(resource)),
        head_(head),
        keepAlive_(keepAlive),
        next_(std::move(next)),
        deadline_(transaction_->Connection()->get_executor()) {}

  void Start(std::chrono::nanoseconds deadline) {
    deadline_.expires_after(deadline);
    deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->transaction_->Connection()->CloseIgnoringError();
    });
    const bool produced = static_cast<bool>(resource_.produce);
    status_ = std::to_string(resource_.status);
    std::vector<Http::HeaderView> headers;
    headers.reserve(5 + resource_.headers.size());
    headers.emplace_back(kStatusKey, status_);
    headers.emplace_back(kReasonKey, resource_.reason);
    headers.emplace_back("Content-Type", resource_.contentType);
    headers.emplace_back("Cache-Control", "no-store");
    headers.emplace_back("Connection", keepAlive_ ? "keep-alive" : "close");
    for (const auto& [name, value] : resource_.headers) headers.emplace_back(name, value);
    Http::HttpResponseHeaderRangeBase range(std::move(headers));
    auto job = std::make_shared<WriteJob>();
    transaction_->MakeHead(range, *job, resource_.body.size(), produced);
    if (head_) {
      Send(std::move(job), true);
      return;
    }
    if (!produced) {
      job->Add(resource_.body);
      job->keep = shared_from_this();
      Send(std::move(job), true);
      return;
    }
    piece_ = std::exchange(SparePiece(), std::string());
    piece_.reserve(kPieceRoom);
    AddPieceAndSend(std::move(job));
  }

 private:
  // Appends the next produced piece (and the last chunk after the last one).
  // The piece is sent from where it was made (the job refers to it) and
  // made again in the same buffer once the socket has taken it.
  void AddPiece(WriteJob& job) {
    piece_.clear();
    bool more = true;
    while (more && piece_.size() < kPieceBytes) more = resource_.produce(piece_);
    if (!piece_.empty()) {
      job.AddSize(piece_.size());
      job.Copy("\r\n");
      job.Add(piece_);
      job.Copy("\r\n");
    }
    if (!more) job.AddLastChunk();
    job.keep = shared_from_this();
    last_ = !more;
  }

  void AddPieceAndSend(std::shared_ptr<WriteJob> job) {
    AddPiece(*job);
    Send(std::move(job), last_);
  }

  void Send(std::shared_ptr<WriteJob> job, bool last) {
    transaction_->Write(std::move(job),
                        [self = shared_from_this(), last](boost::system::error_code ec) {
                          if (ec) {
                            self->Finish(false);
                            return;
                          }
                          if (!last) {
                            self->AddPieceAndSend(std::make_shared<WriteJob>());
                            return;
                          }
                          self->Finish(true);
                        });
  }

  void Finish(bool ok) {
    deadline_.cancel();
    resource_.produce = nullptr;
    // One that grew far past its room (a producer of large steps) is not kept.
    if (piece_.capacity() > SparePiece().capacity() && piece_.capacity() <= 2 * kPieceRoom) {
      SparePiece() = std::move(piece_);
    }
    if (!ok) {
      transaction_->Connection()->CloseIgnoringError();
      return;
    }
    // Reads the next head when kept alive; else the connection closes with
    // its last holder.
    auto next = std::move(next_);
    if (next) next();
  }

  std::shared_ptr<HttpServerTransaction> transaction_;
  Resource resource_;
  bool head_;
  bool keepAlive_;
  RetStrmCb next_;
  boost::asio::steady_timer deadline_;
  std::string status_;
  std::string piece_;  // a produced body's
  bool last_ = false;
};

// Reads one request's body within the limit, hands it to the route and
// writes the route's answer. The deadline covers the whole exchange.
class BodyExchange : public std::enable_shared_from_this<BodyExchange> {
 public:
  BodyExchange(std::shared_ptr<const BodyRoute> route, std::uint64_t limit, RequestPtr request,
               Asio::ConnectionPtr stream, PicoHttpDetail::RequestStreamPtr body, RetStrmCb next)
      : route_(std::move(route)),
        limit_(limit),
        request_(std::move(request)),
        stream_(std::move(stream)),
        body_(std::move(body)),
        next_(std::move(next)),
        deadline_(stream_->get_executor()),
        wait_(stream_->get_executor()) {
    if (route_->buffer) bytes_ = route_->buffer();
  }

  void Start(std::chrono::nanoseconds deadline) {
    deadline_.expires_after(deadline);
    deadline_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->answered_ = true;
        self->stream_->CloseIgnoringError();
      }
    });
    if (auto* slot = stream_->Next().GetSlot()) slot->StartBody();
    Read();
  }

 private:
  void Read() {
    if (!Admitted()) return;
    const std::size_t have = bytes_.size();
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, limit_ + 1 - have));
    bytes_.resize(have + want);
    body_->AsyncReadSome(boost::asio::buffer(bytes_.data() + have, want),
                         [self = shared_from_this(), have](std::error_code ec, std::size_t n) {
                           self->OnRead(ec, have, n);
                         });
  }

  void OnRead(std::error_code ec, std::size_t have, std::size_t n) {
    bytes_.resize(have + n);
    if (auto* slot = stream_->Next().GetSlot()) slot->BodyProgress(bytes_.size());
    if (bytes_.size() > limit_ || ec == Http::Error::MakeErrorCode(Http::Error::kMessageTooLong)) {
      Answer(route_->tooLarge(), false);
      return;
    }
    if (ec) {
      if (ec == Http::Error::MakeErrorCode(Http::Error::kEndOfBody) ||
          (!request_->hasContentLength && !request_->chunked && PicoHttpDetail::IsEndOfFile(ec))) {
        Take();
        return;
      }
      // Cut short or badly framed: nothing to answer.
      deadline_.cancel();
      stream_->CloseIgnoringError();
      return;
    }
    if (n == 0) {
      Take();
      return;
    }
    Read();
  }

  // Whether the body may be read on: true when it is not counted or fits
  // the bound; else it waits, to be read once admitted or answered full.
  bool Admitted() {
    if (counted_ || !route_->weigh) return true;
    auto* slot = stream_->Next().GetSlot();
    if (!slot) return true;
    // A declared length tells at once; a body of unknown length counts once
    // it has come to the size, as the largest body allowed.
    const bool declared = request_->hasContentLength && !request_->chunked;
    const std::uint64_t wide = Asio::ConnectionLimiter::kWideBody;
    if ((declared ? request_->contentLength : bytes_.size()) < wide) return true;
    counted_ = true;
    const std::uint64_t length = declared ? std::min(request_->contentLength, limit_) : limit_;
    // The wait's timer holds the exchange meanwhile.
    auto later = [weak = weak_from_this(), executor = stream_->get_executor()] {
      boost::asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->OnAdmitted();
      });
    };
    if (slot->AdmitBody(route_->weigh(*request_, length), std::move(later))) {
      if (declared) bytes_.reserve(static_cast<std::size_t>(length));
      return true;
    }
    waiting_ = true;
    wait_.expires_after(route_->fullWait);
    wait_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->OnFull();
    });
    return false;
  }

  void OnAdmitted() {
    if (!waiting_ || answered_) return;
    waiting_ = false;
    wait_.cancel();
    // The wait was the server's: the body's pace counts from now.
    if (auto* slot = stream_->Next().GetSlot()) slot->StartBody();
    if (request_->hasContentLength && !request_->chunked) {
      bytes_.reserve(static_cast<std::size_t>(std::min(request_->contentLength, limit_)));
    }
    Read();
  }

  void OnFull() {
    if (!waiting_ || answered_) return;
    waiting_ = false;
    // Out of the queue, or the room just given back: the body stays unread.
    if (auto* slot = stream_->Next().GetSlot()) slot->BodyDone();
    counted_ = false;
    Answer(route_->full(*request_), false);
  }

  void Take() {
    if (auto* slot = stream_->Next().GetSlot()) slot->ServerTurn();
    // The route may answer on another thread and let go of the answer after
    // this loop has ended: it holds a ticket, never the exchange.
    auto ticket = Asio::LoopGate::Of(stream_->get_executor().context())->Lend(shared_from_this());
    auto answer = [ticket = std::move(ticket)](Resource resource) {
      ticket.Post(
          [resource = std::move(resource)](const std::shared_ptr<BodyExchange>& self) mutable {
            self->Answer(std::move(resource), true);
          });
    };
    route_->take(*request_, std::move(bytes_), std::move(answer));
  }

  void Answer(Resource resource, bool bodyRead) {
    if (answered_) return;
    answered_ = true;
    deadline_.cancel();
    if (counted_) {
      counted_ = false;
      if (auto* slot = stream_->Next().GetSlot()) slot->BodyDone();
    }
    const bool keepAlive = bodyRead && request_->keepAlive;
    RetStrmCb next;
    if (keepAlive) {
      next = std::move(next_);
    } else {
      next = [stream = stream_] { CloseAfterError(stream); };
    }
    SendResource(request_, stream_, std::move(resource), keepAlive, std::move(next));
  }

 public:
  // Writes a resource as the answer to the request (under its own deadline).
  static void SendResource(const RequestPtr& request, const Asio::ConnectionPtr& stream,
                           Resource resource, bool keepAlive, RetStrmCb next);

 private:
  std::shared_ptr<const BodyRoute> route_;
  std::uint64_t limit_;
  RequestPtr request_;
  Asio::ConnectionPtr stream_;
  PicoHttpDetail::RequestStreamPtr body_;
  RetStrmCb next_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer wait_;  // for room in the wide-body bound
  std::string bytes_;
  bool answered_ = false;
  bool counted_ = false;  // against the wide-body bound
  bool waiting_ = false;  // for room in it
};

constexpr std::chrono::seconds kRefusalDeadline{10};

constexpr std::string_view kMethodNotAllowedReply =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
    "Connection: close\r\nServer: Sorn-PicoHttp\r\n\r\n";

void BodyExchange::SendResource(const RequestPtr& request, const Asio::ConnectionPtr& stream,
                                Resource resource, bool keepAlive, RetStrmCb next) {
  auto headers = HttpRequest::Create(request)->Headers();
  auto body = std::make_shared<PicoHttpDetail::ConnectionRequestStream>(stream);
  auto transaction =
      std::make_shared<HttpServerTransaction>(stream, std::move(body), request, headers);
  auto answer = std::make_shared<ResourceAnswer>(std::move(transaction), std::move(resource), false,
                                                 keepAlive, std::move(next));
  answer->Start(kRefusalDeadline);
}

}  // namespace

std::string_view HeaderValue(const ServerDetail::Request& head, std::string_view name) {
  for (std::size_t i = 0; i < head.numHeaders; ++i) {
    const auto& header = head.headers[i];
    if (std::string_view(header.name, header.name_len) == name) {
      return {header.value, header.value_len};
    }
  }
  return {};
}

HeadHandlerFactory MakeBodyResourceHandlerFactory(BodyRoute route, std::uint64_t bodyLimit,
                                                  std::chrono::nanoseconds deadline) {
  auto shared = std::make_shared<const BodyRoute>(std::move(route));
  return [shared, bodyLimit, deadline](const RequestHandlerSettings&) -> HeadHandler {
    return [shared, bodyLimit, deadline](RequestPtr request, Asio::ConnectionPtr stream,
                                         std::string_view rest, RetStrmCb next) {
      auto closeAfter = [stream] { CloseAfterError(stream); };
      if (request->hasExpect && !request->expectContinue) {
        SendFixedReplyAndClose(stream, kExpectationFailedReply);
        return;
      }
      if (stream->Unread(rest.data(), rest.size())) {
        stream->CloseIgnoringError();
        return;
      }
      if (auto refusal = shared->check(*request)) {
        BodyExchange::SendResource(request, stream, std::move(*refusal), false, closeAfter);
        return;
      }
      if (request->hasContentLength && request->contentLength > bodyLimit) {
        BodyExchange::SendResource(request, stream, shared->tooLarge(), false, closeAfter);
        return;
      }
      PicoHttpDetail::RequestStreamPtr body =
          std::make_shared<PicoHttpDetail::ConnectionRequestStream>(stream);
      if (request->expectContinue) {
        body = std::make_shared<PicoHttpDetail::AsyncExpectContinueStream>(std::move(body), stream);
      }
      if (request->chunked) {
        body = std::make_shared<PicoHttpDetail::AsyncHttpChunkedBodyStream>(std::move(body),
                                                                            bodyLimit);
      } else if (request->hasContentLength) {
        body = std::make_shared<PicoHttpDetail::AsyncHttpBodyStream>(std::move(body),
                                                                     request->contentLength);
      } else {
        // No framing: no body.
        body = std::make_shared<PicoHttpDetail::AsyncHttpBodyStream>(std::move(body), 0);
      }
      auto exchange = std::make_shared<BodyExchange>(shared, bodyLimit, std::move(request), stream,
                                                     std::move(body), std::move(next));
      exchange->Start(deadline);
    };
  };
}

HeadHandlerFactory MakeResourceHandlerFactory(ResourceRoute route,
                                              std::chrono::nanoseconds answerDeadline) {
  return [route = std::move(route), answerDeadline](const RequestHandlerSettings&) -> HeadHandler {
    return [route, answerDeadline](RequestPtr request, Asio::ConnectionPtr stream,
                                   std::string_view rest, RetStrmCb next) {
      const bool head = request->method == "head";
      if (!head && request->method != "get") {
        // Its body, if any, is not read: the connection cannot go on.
        SendFixedReplyAndClose(stream, kMethodNotAllowedReply);
        return;
      }
      // A pipelined next head is read after this answer.
      if (stream->Unread(rest.data(), rest.size())) {
        stream->CloseIgnoringError();
        return;
      }
      const bool keepAlive = request->keepAlive;
      Resource resource = route(request->path, head);
      auto headers = HttpRequest::Create(request)->Headers();
      auto body = std::make_shared<PicoHttpDetail::ConnectionRequestStream>(stream);
      auto transaction = std::make_shared<HttpServerTransaction>(stream, std::move(body),
                                                                 std::move(request), headers);
      auto answer = std::make_shared<ResourceAnswer>(std::move(transaction), std::move(resource),
                                                     head, keepAlive, std::move(next));
      answer->Start(answerDeadline);
    };
  };
}

}  // namespace Sorn::Transport::PicoHttp
