#include "sorn/http/ResourceHandler.h"

#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "sorn/http/Request.h"
#include "sorn/http/detail/Header.h"
#include "sorn/http/detail/Transaction.h"

namespace Sorn::Transport::PicoHttp {

namespace {

// A produced body goes out in pieces of about this size.
constexpr std::size_t kPieceBytes = 256 * 1024;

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
    AddPieceAndSend(std::move(job));
  }

 private:
  // Appends the next produced piece (and the last chunk after the last one).
  void AddPiece(WriteJob& job) {
    auto piece = std::make_shared<std::string>();
    piece->reserve(kPieceBytes + 4096);
    bool more = true;
    while (more && piece->size() < kPieceBytes) more = resource_.produce(*piece);
    if (!piece->empty()) {
      job.AddSize(piece->size());
      job.Copy("\r\n");
      job.Add(*piece);
      job.Copy("\r\n");
    }
    if (!more) job.AddLastChunk();
    job.keep = piece;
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
  bool last_ = false;
};

constexpr std::string_view kMethodNotAllowedReply =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD\r\nContent-Length: 0\r\n"
    "Connection: close\r\nServer: Sorn-PicoHttp\r\n\r\n";

}  // namespace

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
