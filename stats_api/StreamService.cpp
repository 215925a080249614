#include "stats_api/StreamService.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "collector/thrift/jaeger_types.h"

namespace {

namespace StdErrors = Com::Morvex::Sorn::Std::Errors;

// "'id'" with the id's control bytes escaped and its length bounded.
std::string Id(const std::string& id) {
  constexpr std::size_t kMax = 80;
  std::string out = "'" + EscapeControlBytes(std::string_view(id).substr(0, kMax));
  if (id.size() > kMax) out += "...";
  return out + "'";
}

}  // namespace

namespace StreamText {
std::string Quoted(std::string_view text) {
  constexpr std::size_t kMax = 80;
  std::string out = EscapeControlBytes(text.substr(0, kMax));
  if (text.size() > kMax) out += "...";
  return out;
}
}  // namespace StreamText

StreamService::StreamService(std::shared_ptr<QueriesService> queries,
                             std::chrono::microseconds second)
    : queries_(std::move(queries)),
      second_(std::clamp<std::chrono::microseconds>(second, std::chrono::microseconds(1),
                                                    std::chrono::seconds(1))),
      deletions_(20, second_ * 60) {
  // The loop's timer machinery (three descriptors) is made with its first
  // timer: made now, it is there from the start, not first with a stream.
  { const boost::asio::steady_timer first(GetIoContext()); }
  PYLO_LOG(logger_, kInfo) << "Created";
}

StreamService::~StreamService() {
  // The loop is no longer run here: the timers go before the loop they wait
  // on. A stream whose start is still queued has no timer and no client yet;
  // an attach still queued answers its client itself.
  std::map<std::string, Listed> listed;
  {
    Sorn::MutexLock lock(registryMutex_);
    listed.swap(streams_);
  }
  for (auto& [id, entry] : listed) entry.controller->End();
  for (auto& [key, controller] : running_) controller->End();
}

void StreamService::Explain(const std::string& text) {
  std::uint64_t suppressed = 0;
  if (!explanations_.Admit(suppressed)) return;
  if (suppressed > 0) {
    PYLO_LOG(logger_, kInfo) << suppressed << " more refused stream request(s) were not logged.";
  }
  PYLO_LOG(logger_, kInfo) << text;
}

void StreamService::TellDeleted(const std::string& query) {
  std::uint64_t suppressed = 0;
  if (!deletions_.Admit(suppressed)) return;
  if (suppressed > 0) {
    PYLO_LOG(logger_, kInfo) << suppressed << " more stream deletion(s) were not logged.";
  }
  PYLO_LOG(logger_, kInfo) << "Stream for query " << Id(query) << " is deleted.";
}

StreamService::Listed* StreamService::FindStream(const std::string& query) {
  const auto found = streams_.find(query);
  return found == streams_.end() ? nullptr : &found->second;
}

Sorn::Failure StreamService::NoStream(const std::string& query) {
  Explain("No stream found for query " + Id(query) + ".");
  return Sorn::Fail<StdErrors::NotFound>();
}

StreamService::Outcome<Sorn::Void> StreamService::CreateEx(const std::string& query,
                                                           const Svc::CreateSpec& spec) {
  if (spec.interval <= 0) {
    Explain("Sampling interval must be greater than zero: '" + std::to_string(spec.interval) +
            "'.");
    return Sorn::Fail<StdErrors::InvalidArgument>();
  }
  if (spec.interval > kMaxInterval) {
    Explain("Sampling interval is too large: '" + std::to_string(spec.interval) + "' (at most " +
            std::to_string(kMaxInterval) + " seconds).");
    return Sorn::Fail<StdErrors::InvalidArgument>();
  }
  if (spec.timeout &&
      static_cast<std::uint64_t>(*spec.timeout) - 1 >= static_cast<std::uint64_t>(kMaxTimeout)) {
    Explain("Invalid timeout: 1 <= timeout <= 600: '" + std::to_string(*spec.timeout) + "'.");
    return Sorn::Fail<StdErrors::InvalidArgument>();
  }
  if (spec.buffer &&
      static_cast<std::uint64_t>(*spec.buffer) - 1 >= static_cast<std::uint64_t>(kMaxBuffer)) {
    Explain("Invalid buffer size: 1 <= bufferSize <= 20: '" + std::to_string(*spec.buffer) + "'.");
    return Sorn::Fail<StdErrors::InvalidArgument>();
  }
  if (auto found = queries_->GetEx(query); found.Failed()) {
    Explain("Query " + Id(query) + " not found.");
    return std::move(found).TakeFailure();
  }
  const std::int64_t timeout = spec.timeout ? *spec.timeout : 3 * spec.interval;
  const std::uint64_t buffer = spec.buffer ? static_cast<std::uint64_t>(*spec.buffer) : 1;
  auto info = Svc::Info::Create();
  info->interval = spec.interval;
  info->timeout = timeout;
  info->buffer = static_cast<std::int64_t>(buffer);
  Listed listed{nullptr, std::move(info), {}, {}, nullptr};
  if (!queries_->SpanFilters(query, listed.filters, listed.removed)) {
    // Gone since: the stream learns of it from the next batch.
    listed.removed = std::make_shared<const std::atomic<bool>>(true);
  }
  auto controller = std::make_shared<StreamEx>(*this, query, nextSerial_++);
  controller->stream_ = std::make_shared<Stream>(queries_, controller, query, spec.interval,
                                                 timeout, buffer, second_);
  listed.controller = controller;
  {
    Sorn::MutexLock lock(registryMutex_);
    if (!streams_.emplace(query, std::move(listed)).second) {
      lock.Unlock();
      Explain("Stream for query " + Id(query) + " already exists.");
      return Sorn::Fail<StdErrors::AlreadyInDesiredState>();
    }
    ++streamCount_;
    PublishSelection();
  }
  Post([controller] { controller->Start(); });
  return {};
}

StreamService::Outcome<std::shared_ptr<const StreamService::Svc::Info>> StreamService::GetEx(
    const std::string& query) {
  {
    Sorn::MutexLock lock(registryMutex_);
    if (const Listed* listed = FindStream(query)) return listed->info;
  }
  return NoStream(query);
}

StreamService::Outcome<Sorn::Void> StreamService::UpdateEx() {
  return Sorn::Fail<StdErrors::NotFound>();
}

StreamService::ErrorPtr StreamService::AttachEx(const std::string& query,
                                                const Svc::AttachSpec& spec,
                                                const std::shared_ptr<Svc::AttachResult>& result) {
  if (spec.client_id.empty()) return Sorn::Std::MakeError<StdErrors::InvalidArgument>();
  std::shared_ptr<StreamEx> controller;
  {
    Sorn::MutexLock lock(registryMutex_);
    Listed* listed = FindStream(query);
    if (!listed) {
      lock.Unlock();
      return NoStream(query).error;
    }
    if (!listed->client.empty() && listed->client != spec.client_id) {
      lock.Unlock();
      Explain("Stream for query " + Id(query) + " is attached by another client than " +
              Id(spec.client_id) + ".");
      return Sorn::Std::MakeError<StdErrors::ResourceBusy>();
    }
    listed->client = spec.client_id;
    controller = listed->controller;
  }
  std::optional<std::int64_t> from;
  if (spec.from_timestamp) from = spec.from_timestamp->seconds;
  auto pending = std::make_shared<PendingHolder>(result);
  Post([controller, clientId = spec.client_id, from, pending] {
    controller->Attach(clientId, from, pending->Take());
  });
  return nullptr;
}

StreamService::Outcome<Sorn::Void> StreamService::DeleteEx(const std::string& query) {
  std::shared_ptr<StreamEx> controller;
  {
    Sorn::MutexLock lock(registryMutex_);
    if (const Listed* listed = FindStream(query)) controller = listed->controller;
  }
  if (!controller) return NoStream(query);
  // The stream leaves the registry before the answer, so a create that
  // follows the answer finds the place free; its client, timer and window go
  // on the stream thread afterwards.
  if (!controller->Unlist()) return Sorn::Fail<StdErrors::NotFound>();
  controller->DeleteStream();
  TellDeleted(query);
  return {};
}

bool StreamService::AdmitBatch(Clock::time_point now) {
  if (pendingBatches_.fetch_add(1) < kMaxPendingBatches) return true;
  pendingBatches_.fetch_sub(1);
  ++droppedBatches_;
  std::uint64_t unlogged = 0;
  if (dropLines_.Admit(unlogged, now)) {
    PYLO_LOG(logger_, kWarning) << "The stream thread falls behind: " << unlogged + 1
                                << " span batch(es) dropped since the last warning ("
                                << droppedBatches_.load() << " in all).";
  }
  return false;
}

void StreamService::PostBatch(const BatchPtr& batch, Clock::time_point now) {
  if (!batch || streamCount_.load() == 0 || !AdmitBatch(now)) return;
  // Weak: a task still queued when the loop ends must not keep the service.
  Post([weak = weak_from_this(), batch] {
    const auto self = weak.lock();
    if (!self) return;
    self->pendingBatches_.fetch_sub(1);
    self->RunBatch(batch, nullptr);
  });
}

void StreamService::PostBatches(const std::vector<BatchPtr>& batches, const SelectionPtr& selection,
                                Clock::time_point now) {
  if (streamCount_.load() == 0) return;
  std::vector<BatchPtr> taken;
  taken.reserve(batches.size());
  for (const auto& batch : batches) {
    if (batch && AdmitBatch(now)) taken.push_back(batch);
  }
  if (taken.empty()) return;
  // One job for the run: the stream thread is woken once for it.
  Post([weak = weak_from_this(), taken = std::move(taken), selection] {
    const auto self = weak.lock();
    if (!self) return;
    for (const auto& batch : taken) {
      self->pendingBatches_.fetch_sub(1);
      self->RunBatch(batch, selection.get());
    }
  });
}

void StreamService::RunBatch(const BatchPtr& batch, const SpanSelection* selection) {
  // Each span is converted once for all streams that select it.
  QueriesService::SpanValues spanValues;
  for (const auto& [key, controller] : running_) {
    // A stream out of the registry matches no more: its query may have a
    // new stream already. One the selection was made without may miss
    // spans of this batch: it matches none.
    if (controller->Live() && (!selection || selection->Covers(controller->serial_))) {
      controller->stream_->ExecuteSpans(batch, &spanValues);
    }
  }
}

void StreamService::PublishSelection() {
  if (streams_.empty()) {
    selection_.store(nullptr);
    return;
  }
  std::vector<SpanSelection::Filter> filters;
  std::vector<std::uint64_t> owners;
  std::vector<std::shared_ptr<const std::atomic<bool>>> ended;
  for (const auto& [query, listed] : streams_) {
    filters.insert(filters.end(), listed.filters.begin(), listed.filters.end());
    owners.push_back(listed.controller->serial_);
    ended.push_back(listed.removed);
  }
  selection_.store(std::make_shared<const SpanSelection>(std::move(filters), std::move(owners),
                                                         std::move(ended)));
}

void StreamService::Create(const std::string& query,
                           const std::shared_ptr<const Svc::CreateSpec>& spec,
                           const Sorn::Core::AsyncActivationPtr&,
                           const Sorn::AsyncResult<Svc::CreateMethod::Result>& result) {
  if (!spec) {
    result.SetError(Sorn::Std::MakeError<StdErrors::InvalidArgument>());
    return;
  }
  Sorn::Complete(result, CreateEx(query, *spec));
}

void StreamService::Get(const std::string& query, const Sorn::Core::AsyncActivationPtr&,
                        const Sorn::AsyncResult<Svc::GetMethod::Result>& result) {
  Sorn::Complete(result, GetEx(query));
}

void StreamService::Update(const std::string&, const std::shared_ptr<const Svc::UpdateSpec>&,
                           const Sorn::Core::AsyncActivationPtr&,
                           const Sorn::AsyncResult<Svc::UpdateMethod::Result>& result) {
  Sorn::Complete(result, UpdateEx());
}

void StreamService::Attach(const std::string& query,
                           const std::shared_ptr<const Svc::AttachSpec>& spec,
                           const Sorn::Core::AsyncActivationPtr&,
                           const std::shared_ptr<Svc::AttachResult>& result) {
  ErrorPtr error =
      spec ? AttachEx(query, *spec, result) : Sorn::Std::MakeError<StdErrors::InvalidArgument>();
  if (error) result->SetError(std::move(error));
}

void StreamService::Delete(const std::string& query, const Sorn::Core::AsyncActivationPtr&,
                           const Sorn::AsyncResult<Svc::DeleteMethod::Result>& result) {
  Sorn::Complete(result, DeleteEx(query));
}

// ---------------------------------------------------------------------------

StreamService::StreamEx::StreamEx(StreamService& service, std::string queryId, std::uint64_t serial)
    : service_(service),
      weakService_(service.weak_from_this()),
      queryId_(std::move(queryId)),
      serial_(serial) {}

StreamService::StreamEx::~StreamEx() = default;

void StreamService::StreamEx::Post(std::function<void()> job) {
  if (const auto service = weakService_.lock()) service->Post(std::move(job));
}

bool StreamService::StreamEx::Unlist() {
  Sorn::MutexLock lock(service_.registryMutex_);
  const auto found = service_.streams_.find(queryId_);
  // A new stream of the query may be listed by now: only this one goes.
  if (found == service_.streams_.end() || found->second.controller.get() != this) return false;
  service_.streams_.erase(found);
  --service_.streamCount_;
  unlisted_ = true;
  service_.PublishSelection();
  return true;
}

bool StreamService::StreamEx::Live() const { return stream_ && !unlisted_.load(); }

void StreamService::StreamEx::Start() {
  service_.running_.emplace(std::make_pair(queryId_, this), shared_from_this());
  // Deleted before it started: nothing to time out.
  if (Live() && !stream_->IsAttached()) ScheduleTimeoutNow();
}

void StreamService::StreamEx::ScheduleTimeout() {
  Post([self = shared_from_this()] {
    // A client that attached meanwhile keeps the sampling timer.
    if (self->Live() && !self->stream_->IsAttached()) self->ScheduleTimeoutNow();
  });
}

void StreamService::StreamEx::Attach(const std::string& clientId, std::optional<std::int64_t> from,
                                     std::shared_ptr<Svc::AttachResult> client) {
  // Deleted after the attach was taken: the client's feed ends at once.
  if (!Live()) {
    client->SetError(Stream::Canceled());
    return;
  }
  stream_->Attach(clientId, from, std::move(client));
  if (!stream_->IsAttached()) {
    // The client went before sampling started.
    ScheduleTimeoutNow();
    return;
  }
  ScheduleSampleNow();
  stream_->Execute();
}

void StreamService::StreamEx::Sample() {
  // A deleted stream whose teardown is still queued samples no more: a new
  // stream of the same query may already read it.
  if (!Live()) return;
  if (!stream_->IsAttached()) {
    ScheduleTimeoutNow();
    return;
  }
  stream_->Execute();
  ScheduleSampleNow();
}

void StreamService::StreamEx::ScheduleTimeoutNow() {
  timer_ = service_.CreateTimer(service_.Delay(stream_->Timeout()), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->DeleteStream();
  });
}

void StreamService::StreamEx::ScheduleSampleNow() {
  timer_ = service_.CreateTimer(service_.Delay(stream_->Interval()), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->Sample();
  });
}

void StreamService::StreamEx::End() {
  timer_.reset();
  if (stream_) stream_->Close(Stream::Canceled());
  stream_.reset();
}

void StreamService::StreamEx::DeleteStream() {
  Post([self = shared_from_this()] {
    if (!self->stream_) {
      PYLO_LOG(self->service_.logger_, kDebug) << "Stream already deleted.";
      return;
    }
    // Already done when the delete operation removed it.
    self->Unlist();
    // One a stream, as many as callers make: at debug, as its creation.
    PYLO_LOG(self->service_.logger_, kDebug) << "Delete the stream: " << self->stream_->ToString();
    self->End();
    self->service_.running_.erase(std::make_pair(self->queryId_, self.get()));
  });
}
