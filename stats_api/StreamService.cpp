#include "stats_api/StreamService.h"

#include <algorithm>
#include <optional>
#include <utility>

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
                                                    std::chrono::seconds(1))) {
  PYLO_LOG(logger_, kInfo) << "Created";
}

StreamService::~StreamService() {
  // The loop is no longer run here: the timers go before the loop they wait on.
  std::map<std::string, std::shared_ptr<StreamEx>> streams;
  std::map<StreamEx*, std::shared_ptr<StreamEx>> leaving;
  {
    std::lock_guard lock(mapMutex_);
    streams.swap(streams_);
    leaving.swap(leaving_);
  }
  const auto end = [](StreamEx& controller) {
    std::lock_guard lock(controller.mutex_);
    controller.timer_.reset();
    if (controller.stream_) controller.stream_->Close(Stream::Canceled());
    controller.stream_.reset();
  };
  for (auto& [id, controller] : streams) end(*controller);
  for (auto& [key, controller] : leaving) end(*controller);
}

void StreamService::Explain(const std::string& text) {
  std::uint64_t suppressed = 0;
  if (!explanations_.Admit(suppressed)) return;
  if (suppressed > 0) {
    PYLO_LOG(logger_, kInfo) << suppressed << " more refused stream request(s) were not logged.";
  }
  PYLO_LOG(logger_, kInfo) << text;
}

StreamService::Outcome<std::shared_ptr<StreamService::StreamEx>> StreamService::FindStream(
    const std::string& query) {
  {
    std::lock_guard lock(mapMutex_);
    const auto found = streams_.find(query);
    if (found != streams_.end()) return found->second;
  }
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
  auto controller = std::make_shared<StreamEx>(*this, query);
  controller->stream_ = std::make_shared<Stream>(queries_, controller, query, spec.interval,
                                                 timeout, buffer, second_);
  std::lock_guard lock(mapMutex_);
  const auto [position, inserted] = streams_.emplace(query, controller);
  if (!inserted) {
    Explain("Stream for query " + Id(query) + " already exists.");
    return Sorn::Fail<StdErrors::AlreadyInDesiredState>();
  }
  controller->position_ = position;
  ++streamCount_;
  controller->ScheduleTimeout();
  return {};
}

StreamService::Outcome<std::shared_ptr<const StreamService::Svc::Info>> StreamService::GetEx(
    const std::string& query) {
  auto found = FindStream(query);
  if (found.Failed()) return std::move(found).TakeFailure();
  const auto stream = found.Value()->GetStream();
  if (!stream) return Sorn::Fail<StdErrors::NotFound>();
  auto info = Svc::Info::Create();
  info->interval = stream->Interval();
  info->timeout = stream->Timeout();
  info->buffer = static_cast<std::int64_t>(stream->BufferSize());
  return info;
}

StreamService::Outcome<Sorn::Void> StreamService::UpdateEx() {
  return Sorn::Fail<StdErrors::NotFound>();
}

StreamService::ErrorPtr StreamService::AttachEx(const std::string& query,
                                                const Svc::AttachSpec& spec,
                                                const std::shared_ptr<Svc::AttachResult>& result) {
  if (spec.client_id.empty()) return Sorn::Std::MakeError<StdErrors::InvalidArgument>();
  auto found = FindStream(query);
  if (found.Failed()) return found.Error();
  StreamEx& controller = *found.Value();
  {
    std::lock_guard lock(controller.mutex_);
    const auto& stream = controller.stream_;
    if (!stream) return Sorn::Std::MakeError<StdErrors::NotFound>();
    const std::string current = stream->ClientId();
    if (!current.empty() && current != spec.client_id) {
      Explain("Stream for query " + Id(query) + " is attached by another client than " +
              Id(spec.client_id) + ".");
      return Sorn::Std::MakeError<StdErrors::ResourceBusy>();
    }
    std::optional<std::int64_t> from;
    if (spec.from_timestamp) from = spec.from_timestamp->seconds;
    stream->Attach(spec.client_id, from, result);
  }
  controller.Execute();
  return nullptr;
}

StreamService::Outcome<Sorn::Void> StreamService::DeleteEx(const std::string& query) {
  auto found = FindStream(query);
  if (found.Failed()) return std::move(found).TakeFailure();
  // The stream leaves the map before the answer, so a create that follows
  // the answer finds the place free; its client, timer and window go on the
  // stream thread afterwards.
  if (!found.Value()->Unlist()) return Sorn::Fail<StdErrors::NotFound>();
  found.Value()->DeleteStream();
  Explain("Stream for query " + Id(query) + " is deleted.");
  return {};
}

void StreamService::PostBatch(const BatchPtr& batch, Clock::time_point now) {
  if (!batch || streamCount_.load() == 0) return;
  if (pendingBatches_.fetch_add(1) >= kMaxPendingBatches) {
    pendingBatches_.fetch_sub(1);
    ++droppedBatches_;
    std::uint64_t unlogged = 0;
    if (dropLines_.Admit(unlogged, now)) {
      PYLO_LOG(logger_, kWarning) << "The stream thread falls behind: " << unlogged + 1
                                  << " span batch(es) dropped since the last warning ("
                                  << droppedBatches_.load() << " in all).";
    }
    return;
  }
  // Weak: a task still queued when the loop ends must not keep the service.
  Post([weak = weak_from_this(), batch] {
    const auto self = weak.lock();
    if (!self) return;
    self->pendingBatches_.fetch_sub(1);
    self->RunBatch(batch);
  });
}

void StreamService::RunBatch(const BatchPtr& batch) {
  // Each span is converted once for all streams that select it.
  QueriesService::SpanValues spanValues;
  std::lock_guard lock(mapMutex_);
  for (const auto& [id, controller] : streams_) {
    // The map entry goes before the stream reference, which goes on this
    // thread: a stream in the map exists.
    if (controller->stream_) controller->stream_->ExecuteSpans(batch, &spanValues);
  }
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

StreamService::StreamEx::StreamEx(StreamService& service, std::string queryId)
    : service_(service), queryId_(std::move(queryId)) {}

StreamService::StreamEx::~StreamEx() = default;

std::shared_ptr<StreamService::Stream> StreamService::StreamEx::GetStream() {
  std::lock_guard lock(mutex_);
  return stream_;
}

bool StreamService::StreamEx::Unlist() {
  std::lock_guard mapLock(service_.mapMutex_);
  if (unlisted_.load()) return false;
  unlisted_ = true;
  service_.streams_.erase(position_);
  service_.leaving_.emplace(this, shared_from_this());
  --service_.streamCount_;
  return true;
}

bool StreamService::StreamEx::Live() const { return stream_ && !unlisted_.load(); }

void StreamService::StreamEx::ScheduleTimeout() {
  service_.Post([self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    // A client that attached meanwhile keeps the sampling timer.
    if (self->Live() && !self->stream_->IsAttached()) self->ScheduleTimeoutLocked();
  });
}

void StreamService::StreamEx::Execute() {
  service_.Post([self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    if (!self->Live()) return;
    if (!self->stream_->IsAttached()) {
      // The client went before sampling started.
      self->ScheduleTimeoutLocked();
      return;
    }
    self->ScheduleSampleLocked();
    self->stream_->Execute();
  });
}

void StreamService::StreamEx::Sample() {
  std::lock_guard lock(mutex_);
  // A deleted stream whose teardown is still queued samples no more: a new
  // stream of the same query may already read it.
  if (!Live()) return;
  if (!stream_->IsAttached()) {
    ScheduleTimeoutLocked();
    return;
  }
  stream_->Execute();
  ScheduleSampleLocked();
}

void StreamService::StreamEx::ScheduleTimeoutLocked() {
  timer_ = service_.CreateTimer(service_.Delay(stream_->Timeout()), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->DeleteStream();
  });
}

void StreamService::StreamEx::ScheduleSampleLocked() {
  timer_ = service_.CreateTimer(service_.Delay(stream_->Interval()), [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->Sample();
  });
}

void StreamService::StreamEx::DeleteStream() {
  service_.Post([self = shared_from_this()] {
    std::lock_guard lock(self->mutex_);
    if (!self->stream_) {
      PYLO_LOG(self->service_.logger_, kDebug) << "Stream already deleted.";
      return;
    }
    // Already done when the delete operation removed it.
    self->Unlist();
    PYLO_LOG(self->service_.logger_, kInfo) << "Delete the stream: " << self->stream_->ToString();
    self->timer_.reset();
    self->stream_->Close(Stream::Canceled());
    self->stream_.reset();
    std::lock_guard mapLock(self->service_.mapMutex_);
    self->service_.leaving_.erase(self.get());
  });
}
