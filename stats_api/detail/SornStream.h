#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// One stream: executes its query into samples (its controller's timer calls
// Execute, the batch task ExecuteSpans), keeps them in its window and hands
// them to the attached client through its sender, one at a time.
//
// `Owner` (the stream's controller) is asked to re-arm the timeout when the
// client goes (ScheduleTimeout) and to remove the stream when its query
// fails (DeleteStream); both only post work, so they may be called from any
// thread and with any lock of this stream released.
// Lock order: the owner's controller lock, the queries lock, the stream
// lock, the sender lock, the window lock. No client result is ever
// completed with the stream or sender lock held, so whatever the client's
// transport does inline cannot come back into a held lock.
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
    PYLO_LOG(logger_, kInfo) << "Created with queryId=" << queryId_ << ", intervalSec=" << interval_
                             << ", timeoutSec=" << timeout_ << ", bufferLength=" << bufferSize
                             << ".";
  }

  const std::string& QueryId() const { return queryId_; }
  std::int64_t Interval() const { return interval_; }
  std::int64_t Timeout() const { return timeout_; }
  std::uint64_t BufferSize() const { return buffer_.Capacity(); }

  std::string ClientId() const {
    std::lock_guard lock(mutex_);
    return clientId_;
  }
  bool IsAttached() const {
    std::lock_guard lock(mutex_);
    return sender_ != nullptr;
  }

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
    std::shared_ptr<Send> replaced;
    std::shared_ptr<Send> sender;
    {
      std::lock_guard lock(mutex_);
      clientId_ = clientId;
      sender = std::make_shared<Send>("SornStream-" + queryId_, this->weak_from_this(),
                                      std::move(client));
      replaced = std::exchange(sender_, sender);
      if (fromTimestamp) buffer_.Seek(*fromTimestamp);
    }
    if (replaced) replaced->Close(Canceled());
    PYLO_LOG(logger_, kInfo) << "Client attached: \n" << ToString();
    sender->Flush();
  }

  // The transport of `sender`'s client ended the feed. Only the current
  // sender detaches the stream: a replaced one's late end changes nothing.
  void Disconnect(const Send* sender) {
    std::shared_ptr<Send> current;
    {
      std::lock_guard lock(mutex_);
      if (sender_.get() != sender) {
        PYLO_LOG(logger_, kDebug) << "A replaced client's feed ended.";
        return;
      }
      current = std::move(sender_);
    }
    PYLO_LOG(logger_, kInfo) << "Disconnected: \n" << ToString();
    current->Close(Canceled());
    if (const auto owner = owner_.lock()) owner->ScheduleTimeout();
  }

  // The stream goes away: a waiting client gets Canceled, a later
  // continuation too.
  void Close(ErrorPtr error) {
    std::shared_ptr<Send> sender;
    {
      std::lock_guard lock(mutex_);
      sender = std::move(sender_);
    }
    if (sender) sender->Close(std::move(error));
  }

  void Push(ResultPtr sample) { buffer_.Push(std::move(sample)); }

  void Flush() {
    std::shared_ptr<Send> sender;
    {
      std::lock_guard lock(mutex_);
      sender = sender_;
    }
    if (sender) sender->Flush();
  }

  // The window's next sample (the sender's flush, under its own lock).
  ResultPtr NextSample() { return buffer_.Next(); }

  std::string ToString() const {
    std::lock_guard lock(mutex_);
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

  static ErrorPtr Canceled() {
    return ::Sorn::Std::MakeError<Com::Morvex::Sorn::Std::Errors::Canceled>();
  }

 private:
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
  mutable std::mutex mutex_;
  std::string clientId_;          // mutex_
  std::shared_ptr<Send> sender_;  // mutex_; null while no client is attached
  Buffer buffer_;
  Logger logger_;
};

// The delivery to one attached client: at most one sample in flight. The
// client's result holder is completed with a sample and a continuation; the
// transport calls the continuation with the next holder once the sample is
// written (or with none when the feed ends).
//
// Every holder is completed exactly once: it is taken out under the sender
// lock before it is completed, and one that arrives after Close is
// completed at once with the error that closed the sender.
template <typename Stream>
class SornStreamSend : public std::enable_shared_from_this<SornStreamSend<Stream>> {
 public:
  using Client = typename Stream::Client;
  using ErrorPtr = typename Stream::ErrorPtr;
  using Holder = Com::Morvex::Stats::Provider::StreamSvc::AttachResult;

  SornStreamSend(const std::string& name, std::weak_ptr<Stream> stream, Client client)
      : stream_(std::move(stream)), client_(std::move(client)), logger_(name + "-Send") {
    PYLO_LOG(logger_, kDebug) << "Created.";
  }
  SornStreamSend(const SornStreamSend&) = delete;
  SornStreamSend& operator=(const SornStreamSend&) = delete;

  ~SornStreamSend() {
    PYLO_LOG(logger_, kDebug) << "Disconnected.";
    Close(Stream::Canceled());
  }

  bool IsOpen() const { return open_.load(); }

  // Delivers the next sample when the client waits for one.
  void Flush() {
    if (!open_.load()) return;
    Client client;
    typename Stream::ResultPtr sample;
    {
      std::lock_guard lock(mutex_);
      if (!open_.load() || !client_) return;
      const auto stream = stream_.lock();
      if (!stream) return;
      sample = stream->NextSample();
      if (!sample) return;
      client = std::move(client_);
    }
    PYLO_LOG(logger_, kDebug) << "Flushing result: " << sample->timestamp.text;
    auto done = std::make_shared<SendDoneCb>(this->shared_from_this());
    client->SetResult(std::move(sample),
                      [done](::Sorn::OptionalPtr<Holder> next) { done->Call(std::move(next)); });
  }

  // Completes a waiting client with `error`; later holders get it too.
  void Close(ErrorPtr error) {
    Client client;
    {
      std::lock_guard lock(mutex_);
      if (!open_.load()) return;
      open_.store(false);
      closeError_ = error;
      client = std::move(client_);
    }
    if (client) client->SetError(std::move(error));
  }

 private:
  // The continuation of a delivered sample, shared by every copy the
  // transport makes. A transport that lets it go uncalled has ended the
  // feed just as one that calls it without a holder.
  class SendDoneCb {
   public:
    explicit SendDoneCb(std::shared_ptr<SornStreamSend> sender) : sender_(std::move(sender)) {}
    SendDoneCb(const SendDoneCb&) = delete;
    SendDoneCb& operator=(const SendDoneCb&) = delete;
    ~SendDoneCb() {
      if (!called_.exchange(true)) sender_->SendDone(nullptr);
    }
    void Call(::Sorn::OptionalPtr<Holder> next) {
      if (called_.exchange(true)) {
        // Called again: nothing more is delivered through it, but the
        // holder is still answered.
        if (next) next->SetError(Stream::Canceled());
        return;
      }
      sender_->SendDone(std::move(next));
    }

   private:
    const std::shared_ptr<SornStreamSend> sender_;
    std::atomic<bool> called_{false};
  };

  // The continuation of a delivered sample.
  void SendDone(::Sorn::OptionalPtr<Holder> next) {
    PYLO_LOG(logger_, kDebug) << "Flushed";
    ErrorPtr closedWith;
    {
      std::lock_guard lock(mutex_);
      if (open_.load()) {
        client_ = next;
      } else {
        closedWith = closeError_;
      }
    }
    if (closedWith) {
      // Closed while the sample was in flight: the response still ends.
      if (next) next->SetError(std::move(closedWith));
      return;
    }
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
  std::mutex mutex_;
  Client client_;        // mutex_; null while a sample is in flight
  ErrorPtr closeError_;  // mutex_; set once closed
  std::atomic<bool> open_{true};
  Logger logger_;
};
