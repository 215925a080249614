#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collector/runtime/Logger.h"
#include "sorn/binding/Binding.h"
#include "stats_api/QueriesService.h"
#include "stats_api/detail/Buffer.h"
#include "stats_types/StreamSvc.h"

namespace jaegertracing::thrift {
class Batch;
}

namespace StreamText {
// Client text (ids) in a log line: control bytes escaped, length bounded.
std::string Quoted(std::string_view text);
}  // namespace StreamText

template <typename Stream>
class SornStreamSend;

// A client's result holder on its way to a stream's thread inside a job:
// answered with Canceled when the job is let go without running (its loop
// ended first), so that no holder goes unanswered. Any thread.
class PendingHolder {
 public:
  using Holder = Com::Morvex::Stats::Provider::StreamSvc::AttachResult;

  explicit PendingHolder(std::shared_ptr<Holder> holder) : holder_(std::move(holder)) {}
  PendingHolder(const PendingHolder&) = delete;
  PendingHolder& operator=(const PendingHolder&) = delete;
  ~PendingHolder() {
    if (holder_) holder_->SetError(Canceled());
  }
  // The job runs: the holder is its to answer.
  std::shared_ptr<Holder> Take() { return std::move(holder_); }

  static QueriesService::ErrorPtr Canceled() {
    return ::Sorn::Std::MakeError<Com::Morvex::Sorn::Std::Errors::Canceled>();
  }

 private:
  std::shared_ptr<Holder> holder_;
};

// One stream: executes its query into samples (its controller's timer calls
// Execute, the batch task ExecuteSpans), keeps them in its window and hands
// them to the attached client through its sender, one at a time.
//
// Its state belongs to one thread, its owner's (the stream thread in the
// service): every method but the constant ones runs there, and so do the
// sender's. What comes from elsewhere, the transport's continuation of a
// delivered sample, is posted there with `Owner::Post`, so nothing of a
// stream is locked. `Owner` (the stream's controller) is also asked to re-arm
// the timeout when the client goes (ScheduleTimeout) and to remove the stream
// when its query fails (DeleteStream); both only post work. Completing a
// client's holder never waits on the client: the transport takes the result
// over to its own loop.
template <typename Owner>
class SornStream : public std::enable_shared_from_this<SornStream<Owner>> {
 public:
  using Send = SornStreamSend<SornStream>;
  using ResultPtr = Buffer::ResultPtr;
  using Client = std::shared_ptr<Com::Morvex::Stats::Provider::StreamSvc::AttachResult>;
  using ErrorPtr = QueriesService::ErrorPtr;
  using BatchPtr = std::shared_ptr<const jaegertracing::thrift::Batch>;

  // `second` is how long one second of the interval lasts (the drop line's
  // period is one interval).
  SornStream(std::shared_ptr<QueriesService> queries, std::weak_ptr<Owner> owner,
             std::string queryId, std::int64_t interval, std::int64_t timeout,
             std::uint64_t bufferSize, std::chrono::microseconds second = std::chrono::seconds(1))
      : queries_(std::move(queries)),
        owner_(std::move(owner)),
        queryId_(std::move(queryId)),
        interval_(interval),
        timeout_(timeout),
        buffer_(bufferSize, "SornStream-" + queryId_, DropLinePeriod(interval, second)),
        logger_("SornStream-" + queryId_) {
    // One a stream, as many as callers make: at debug.
    PYLO_LOG(logger_, kDebug) << "Created with queryId=" << queryId_
                              << ", intervalSec=" << interval_ << ", timeoutSec=" << timeout_
                              << ", bufferLength=" << bufferSize << ".";
  }

  // Any thread: set once.
  const std::string& QueryId() const { return queryId_; }
  std::int64_t Interval() const { return interval_; }
  std::int64_t Timeout() const { return timeout_; }
  std::uint64_t BufferSize() const { return buffer_.Capacity(); }

  const std::string& ClientId() const { return clientId_; }
  bool IsAttached() const { return sender_ != nullptr; }

  // One sample of the query.
  void Execute() {
    auto outcome = queries_->ExecuteEx(queryId_);
    if (outcome.Failed()) {
      CloseOnError(outcome.Error());
      return;
    }
    PYLO_LOG(logger_, kDebug) << "Number of snapshots returned: "
                              << outcome.Value()->snapshots.size();
    Push(std::move(outcome).Value());
    Flush();
  }

  // The query's span selections over one batch; a sample when any span matches.
  // `shared` keeps the span values of this batch for the other streams.
  void ExecuteSpans(const BatchPtr& batch, QueriesService::SpanValues* shared = nullptr) {
    auto outcome = queries_->ExecuteSpans(queryId_, batch, shared);
    if (outcome.Failed()) {
      CloseOnError(outcome.Error());
      return;
    }
    if (!outcome.Value() || outcome.Value()->snapshots.empty()) return;
    PYLO_LOG(logger_, kDebug) << "Number of spans returned: " << outcome.Value()->snapshots.size();
    Push(std::move(outcome).Value());
    Flush();
  }

  // A client takes over the stream. A client that was attached before is
  // closed with Canceled: its response ends, and nothing it does later
  // reaches this stream (its sender is no longer the stream's).
  void Attach(const std::string& clientId, std::optional<std::int64_t> fromTimestamp,
              Client client) {
    clientId_ = clientId;
    auto sender = std::make_shared<Send>("SornStream-" + queryId_, this->weak_from_this(),
                                         std::move(client), Poster());
    std::shared_ptr<Send> replaced = std::exchange(sender_, sender);
    if (fromTimestamp) buffer_.Seek(*fromTimestamp);
    if (replaced) replaced->Close(Canceled());
    PYLO_LOG(logger_, kInfo) << "Client attached: \n" << ToString();
    sender->Flush();
  }

  // The transport of `sender`'s client ended the feed. Only the current
  // sender detaches the stream: a replaced one's late end changes nothing.
  void Disconnect(const Send* sender) {
    if (sender_.get() != sender) {
      PYLO_LOG(logger_, kDebug) << "A replaced client's feed ended.";
      return;
    }
    std::shared_ptr<Send> current = std::move(sender_);
    PYLO_LOG(logger_, kInfo) << "Disconnected: \n" << ToString();
    current->Close(Canceled());
    if (const auto owner = owner_.lock()) owner->ScheduleTimeout();
  }

  // The stream goes away: a waiting client gets Canceled, a later
  // continuation too.
  void Close(ErrorPtr error) {
    std::shared_ptr<Send> sender = std::move(sender_);
    if (sender) sender->Close(std::move(error));
  }

  void Push(ResultPtr sample) { buffer_.Push(std::move(sample)); }

  void Flush() {
    // The sender may end the feed inside (a holder answered at once): it is
    // held here, not only through sender_.
    if (std::shared_ptr<Send> sender = sender_) sender->Flush();
  }

  // The window's next sample (the sender's flush).
  ResultPtr NextSample() { return buffer_.Next(); }

  std::string ToString() const {
    return "SornStream(queryId=" + queryId_ + ", intervalSec=" + std::to_string(interval_) +
           ", timeoutSec=" + std::to_string(timeout_) +
           ", connected=" + (sender_ ? "true" : "false") +
           ", clientId=" + StreamText::Quoted(clientId_) + ", " + buffer_.ToString() + ")";
  }

  // One interval, at most a day: the window's clock counts nanoseconds, in
  // which the largest intervals do not fit.
  static std::chrono::microseconds DropLinePeriod(std::int64_t interval,
                                                  std::chrono::microseconds second) {
    constexpr std::int64_t kDay = 86'400;
    return second * std::clamp<std::int64_t>(interval, 1, kDay);
  }

  static ErrorPtr Canceled() { return PendingHolder::Canceled(); }

 private:
  // Runs a job on the owner's thread; a job the owner can no longer take is
  // let go (what it holds answers for itself).
  std::function<void(std::function<void()>)> Poster() const {
    return [owner = owner_](std::function<void()> job) {
      if (const auto locked = owner.lock()) locked->Post(std::move(job));
    };
  }

  void CloseOnError(ErrorPtr error) {
    PYLO_LOG(logger_, kWarning) << "Executing the query returns an error. Closing the stream.";
    Close(std::move(error));
    if (const auto owner = owner_.lock()) owner->DeleteStream();
  }

  const std::shared_ptr<QueriesService> queries_;
  const std::weak_ptr<Owner> owner_;
  const std::string queryId_;
  const std::int64_t interval_;
  const std::int64_t timeout_;
  std::string clientId_;
  std::shared_ptr<Send> sender_;  // null while no client is attached
  Buffer buffer_;
  Logger logger_;
};

// The delivery to one attached client: at most one sample in flight. The
// client's result holder is completed with a sample and a continuation; the
// transport calls the continuation with the next holder once the sample is
// written (or with none when the feed ends), on its own thread: the
// continuation posts the holder to the stream's thread, where everything
// else of the sender runs.
//
// Every holder is completed exactly once: it is taken out before it is
// completed, and one that arrives after Close is completed at once with the
// error that closed the sender.
template <typename Stream>
class SornStreamSend : public std::enable_shared_from_this<SornStreamSend<Stream>> {
 public:
  using Client = typename Stream::Client;
  using ErrorPtr = typename Stream::ErrorPtr;
  using Holder = Com::Morvex::Stats::Provider::StreamSvc::AttachResult;
  using Poster = std::function<void(std::function<void()>)>;

  SornStreamSend(const std::string& name, std::weak_ptr<Stream> stream, Client client, Poster post)
      : stream_(std::move(stream)),
        post_(std::move(post)),
        client_(std::move(client)),
        logger_(name + "-Send") {
    PYLO_LOG(logger_, kDebug) << "Created.";
  }
  SornStreamSend(const SornStreamSend&) = delete;
  SornStreamSend& operator=(const SornStreamSend&) = delete;

  // Where the last holder of the sender let it go: nothing else reaches it
  // by then.
  ~SornStreamSend() {
    PYLO_LOG(logger_, kDebug) << "Disconnected.";
    Close(Stream::Canceled());
  }

  bool IsOpen() const { return open_; }

  // Delivers the next sample when the client waits for one.
  void Flush() {
    if (!open_ || !client_) return;
    const auto stream = stream_.lock();
    if (!stream) return;
    typename Stream::ResultPtr sample = stream->NextSample();
    if (!sample) return;
    Client client = std::move(client_);
    PYLO_LOG(logger_, kDebug) << "Flushing result: " << sample->timestamp.text;
    auto done = std::make_shared<SendDoneCb>(this->shared_from_this());
    client->SetResult(std::move(sample),
                      [done](::Sorn::OptionalPtr<Holder> next) { done->Call(std::move(next)); });
  }

  // Completes a waiting client with `error`; later holders get it too.
  void Close(ErrorPtr error) {
    if (!open_) return;
    open_ = false;
    closeError_ = error;
    Client client = std::move(client_);
    if (client) client->SetError(std::move(error));
  }

 private:
  // The continuation of a delivered sample, shared by every copy the
  // transport makes, called (or let go) on the transport's thread. A
  // transport that lets it go uncalled has ended the feed just as one that
  // calls it without a holder.
  class SendDoneCb {
   public:
    explicit SendDoneCb(std::shared_ptr<SornStreamSend> sender) : sender_(std::move(sender)) {}
    SendDoneCb(const SendDoneCb&) = delete;
    SendDoneCb& operator=(const SendDoneCb&) = delete;
    ~SendDoneCb() {
      if (!called_.exchange(true)) Hand(sender_, nullptr);
    }
    void Call(::Sorn::OptionalPtr<Holder> next) {
      if (called_.exchange(true)) {
        // Called again: nothing more is delivered through it, but the
        // holder is still answered.
        if (next) next->SetError(Stream::Canceled());
        return;
      }
      Hand(sender_, std::move(next));
    }

   private:
    static void Hand(const std::shared_ptr<SornStreamSend>& sender,
                     ::Sorn::OptionalPtr<Holder> next) {
      auto pending = std::make_shared<PendingHolder>(std::move(next));
      sender->post_([sender, pending] { sender->SendDone(pending->Take()); });
    }

    const std::shared_ptr<SornStreamSend> sender_;
    std::atomic<bool> called_{false};
  };

  // The stream's thread: the continuation of a delivered sample.
  void SendDone(::Sorn::OptionalPtr<Holder> next) {
    PYLO_LOG(logger_, kDebug) << "Flushed";
    if (!open_) {
      // Closed while the sample was in flight: the response still ends.
      if (next) next->SetError(closeError_);
      return;
    }
    client_ = next;
    const auto stream = stream_.lock();
    if (!stream) {
      // The stream went without closing this sender first.
      Close(Stream::Canceled());
      return;
    }
    if (next) {
      Flush();
    } else {
      stream->Disconnect(this);
    }
  }

  const std::weak_ptr<Stream> stream_;
  const Poster post_;
  Client client_;        // null while a sample is in flight
  ErrorPtr closeError_;  // set once closed
  bool open_ = true;
  Logger logger_;
};
