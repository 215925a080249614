#include "forward/detail/Forwarder.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "collector/capture/ListDirectory.h"
#include "collector/capture/ScapFormat.h"
#include "forward/ForwardMetrics.h"
#include "forward/Translate.h"

namespace Forward {

namespace {

// The compressors' priority: reading and translating may take a core for
// a while after an outage; the intake must never wait behind it.
constexpr int kForwarderNice = 19;
// A failure's reason is logged when it appears, then again at this pace
// while it lasts: an outage of hours with a retry every few minutes is not
// a line per try. /health and the counters show it all along.
constexpr std::chrono::minutes kRepeatedFailureLogEvery{10};

class TransportSender final : public Sender {
 public:
  explicit TransportSender(const TransportSettings& settings) : transport_(settings) {}
  SendResult Send(std::string_view request) override { return transport_.Send(request); }
  void Cancel() override { transport_.Cancel(); }

 private:
  Transport transport_;
};

}  // namespace

Forwarder::Forwarder(Settings settings, std::shared_ptr<Backlog> backlog,
                     std::shared_ptr<SpanFileStoreService> store, std::unique_ptr<Sender> sender,
                     Pace pace)
    : settings_(std::move(settings)),
      backlog_(std::move(backlog)),
      store_(std::move(store)),
      sender_(std::move(sender)),
      pace_(pace),
      state_(std::make_shared<Sorn::DoorState>("forward", false)) {
  if (!backlog_) {
    state_->Set(Sorn::DoorState::Status::kDisabled);
    return;
  }
  if (!sender_) sender_ = std::make_unique<TransportSender>(settings_.transport);
}

Forwarder::~Forwarder() { Stop(); }

PlacedSources Forwarder::GetSources() const {
  if (!backlog_) return {};
  return {{ScrapePlace::kExport, MakeMetrics(backlog_->GetCounters())}};
}

std::shared_ptr<const Counters> Forwarder::GetCounters() const {
  return backlog_ ? backlog_->GetCounters() : nullptr;
}

void Forwarder::Open() {}

void Forwarder::Start() {
  if (!backlog_ || end_.HasThread()) return;
  end_ = StartLoopThread("pylo-forward", [this] {
    SetCallingThreadNice(kForwarderNice);
    Run();
  });
}

void Forwarder::Stop() {
  if (!end_.HasThread()) return;
  {
    Sorn::MutexLock lock(stopMutex_);
    stopping_ = true;
  }
  stopWake_.NotifyAll();
  sender_->Cancel();
  end_.Wait();
  end_ = {};
}

bool Forwarder::WaitFor(std::chrono::milliseconds delay) {
  Sorn::MutexLock lock(stopMutex_);
  if (!stopping_) stopWake_.WaitFor(stopMutex_, delay);
  return stopping_;
}

void Forwarder::Save(Position position, bool now) {
  acknowledged_ = position;
  backlog_->Acknowledge(position);
  if (position == saved_) return;
  const auto at = std::chrono::steady_clock::now();
  const bool newFile = position.file != saved_.file;
  if (!now && !newFile && at - savedAt_ < pace_.saveEvery && !backlog_->Holding()) return;
  if (const std::error_code ec = SavePosition(backlog_->Directory(), position)) {
    std::uint64_t suppressed = 0;
    if (failedLines_.Admit(suppressed)) {
      PYLO_LOG(logger_, kError) << "Cannot save the forwarding position: " << ec.message() << ".";
    }
    return;
  }
  saved_ = position;
  savedAt_ = at;
  // Files before the position are forwarded: the store may take them.
  if (newFile && store_) store_->Release();
}

void Forwarder::UpdateBacklog() {
  const auto now = std::chrono::steady_clock::now();
  if (now < nextBacklogLook_) return;
  nextBacklogLook_ = now + pace_.lookEvery;
  backlog_->CountLost();
  std::error_code ec;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  const std::vector<ListedFile> listed = ListDirectory(backlog_->Directory(), "spans", ec, ".scap");
  for (const ListedFile& file : listed) {
    if (file.number < saved_.file) continue;
    const auto size = std::filesystem::file_size(file.path, ec);
    if (!ec) bytes += size;
    ++files;
  }
  Counters& counters = *backlog_->GetCounters();
  counters.backlogBytes.store(bytes, std::memory_order_relaxed);
  counters.backlogFiles.store(files, std::memory_order_relaxed);

  // A forwarder far behind reads its oldest records only just before it
  // sends them: their age is the files'. The first file holding a record
  // past the acknowledged position holds the oldest unsent one, written no
  // later than the file itself was last; the file being written (the last)
  // tells nothing yet. Files the reader went through end where it found
  // their end; the one it reads holds unsent records while it has read past
  // the position or has more to read; a later one, if it holds any.
  unsentWritten_.reset();
  const Position read = reader_->GetPosition();
  for (std::size_t i = 0; i + 1 < listed.size(); ++i) {
    const ListedFile& file = listed[i];
    if (file.number < acknowledged_.file) continue;
    const std::uint64_t from = std::max<std::uint64_t>(
        file.number == acknowledged_.file ? acknowledged_.offset : 0, Scap::kFileHeaderSize);
    std::uint64_t end = kEndUnknown;
    bool unsent = false;
    if (file.number < read.file) {
      const std::optional<std::uint64_t> found = reader_->EndOf(file.number);
      unsent = found && *found > from;
      if (found) end = *found;
    } else if (file.number == read.file) {
      unsent = read.offset > from || !reader_->Exhausted();
    } else {
      unsent = CaptureReader::HoldsRecords(file.path);
    }
    if (!unsent) continue;
    const auto written = std::filesystem::last_write_time(file.path, ec);
    if (ec) break;
    unsentWritten_ = written;
    unsentEnd_ = {file.number, end};
    break;
  }
}

bool Forwarder::FloorSent() const {
  return acknowledged_.file > unsentEnd_.file ||
         (acknowledged_.file == unsentEnd_.file && acknowledged_.offset >= unsentEnd_.offset);
}

void Forwarder::PublishOldest(std::optional<std::chrono::steady_clock::time_point> firstAt) {
  if (unsentWritten_) {
    // The end of the file the floor came from, once the reader has gone
    // through it; once the backend has taken it all, the next file's age
    // holds: looked for now, not at the next look (a forwarder behind goes
    // through many files a second).
    if (unsentEnd_.offset == kEndUnknown) {
      if (const auto end = reader_->EndOf(unsentEnd_.file)) unsentEnd_.offset = *end;
    }
    if (FloorSent()) {
      nextBacklogLook_ = {};
      UpdateBacklog();
    }
  }
  std::chrono::nanoseconds age{0};
  if (firstAt) age = std::chrono::steady_clock::now() - *firstAt;
  if (unsentWritten_ && !FloorSent()) {
    age = std::max<std::chrono::nanoseconds>(
        age, std::filesystem::file_time_type::clock::now() - *unsentWritten_);
  }
  backlog_->GetCounters()->oldestUnsent.store(std::max<std::int64_t>(age.count(), 0),
                                              std::memory_order_relaxed);
}

void Forwarder::LogFailure(const std::string& reason) {
  const auto now = std::chrono::steady_clock::now();
  if (reason == loggedFailure_ && now - loggedFailureAt_ < kRepeatedFailureLogEvery) {
    ++unloggedFailures_;
    return;
  }
  std::uint64_t suppressed = 0;
  if (!failedLines_.Admit(suppressed)) return;  // counted by the limiter
  suppressed += unloggedFailures_;
  PYLO_LOG(logger_, kWarning) << "Cannot forward to " << settings_.transport.endpoint << ": "
                              << reason << "; tried again"
                              << (suppressed > 0 ? " (" + std::to_string(suppressed) +
                                                       " such line(s) left out)"
                                                 : std::string())
                              << ".";
  loggedFailure_ = reason;
  loggedFailureAt_ = now;
  unloggedFailures_ = 0;
}

bool Forwarder::Deliver(const std::string& request, std::uint64_t spans,
                        std::chrono::steady_clock::time_point firstAt) {
  Counters& counters = *backlog_->GetCounters();
  std::chrono::milliseconds backoff = pace_.firstBackoff;
  // Seeded at the first retry: a request that goes at once never reads the
  // kernel's randomness.
  std::optional<std::minstd_rand> jitter;
  while (true) {
    const SendResult result = sender_->Send(request);
    switch (result.kind) {
      case SendResult::Kind::kSent:
        counters.requestsSent.fetch_add(1, std::memory_order_relaxed);
        counters.spansSent.fetch_add(spans, std::memory_order_relaxed);
        state_->Set(Sorn::DoorState::Status::kUp);
        loggedFailure_.clear();
        return true;
      case SendResult::Kind::kPartial:
      case SendResult::Kind::kRejected: {
        const bool partial = result.kind == SendResult::Kind::kPartial;
        const std::uint64_t rejected = partial ? std::min(result.rejectedSpans, spans) : spans;
        (partial ? counters.requestsPartial : counters.requestsRejected)
            .fetch_add(1, std::memory_order_relaxed);
        counters.spansRejected.fetch_add(rejected, std::memory_order_relaxed);
        counters.spansSent.fetch_add(spans - rejected, std::memory_order_relaxed);
        // The backend is there and answers: the door is up, whatever it
        // thought of these spans.
        state_->Set(Sorn::DoorState::Status::kUp);
        loggedFailure_.clear();
        std::uint64_t suppressed = 0;
        if (rejectedLines_.Admit(suppressed)) {
          PYLO_LOG(logger_, kWarning)
              << "The backend " << (partial ? "accepted part of" : "rejected")
              << " a request: " << rejected << " of " << spans
              << " span(s) rejected: " << result.reason
              << (suppressed > 0 ? " (" + std::to_string(suppressed) + " such line(s) left out)"
                                 : std::string());
        }
        return true;
      }
      case SendResult::Kind::kRetryable:
        break;
    }
    // A request the stop cancelled is no failure of the backend.
    if (WaitFor(std::chrono::milliseconds(0))) return false;
    counters.requestsFailed.fetch_add(1, std::memory_order_relaxed);
    state_->failures.fetch_add(1, std::memory_order_relaxed);
    state_->Set(Sorn::DoorState::Status::kDown, result.reason);
    LogFailure(result.reason);
    // Full jitter over the doubled interval, never below what the backend
    // asked for, even past the cap (the transport keeps that to a day): a
    // fleet that lost its gateway at once comes back spread.
    if (!jitter) jitter.emplace(std::random_device{}());
    std::chrono::milliseconds delay{
        std::uniform_int_distribution<std::int64_t>(backoff.count() / 2, backoff.count())(*jitter)};
    delay = std::min(delay, pace_.maxBackoff);
    if (result.retryAfter) delay = std::max(delay, *result.retryAfter);
    backoff = std::min(backoff * 2, pace_.maxBackoff);
    // The gauges stay current through a long wait.
    for (auto until = std::chrono::steady_clock::now() + delay;;) {
      const auto now = std::chrono::steady_clock::now();
      UpdateBacklog();
      PublishOldest(firstAt);
      if (now >= until) break;
      if (WaitFor(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                           std::chrono::milliseconds(1000)))) {
        return false;
      }
    }
    counters.retries.fetch_add(1, std::memory_order_relaxed);
  }
}

void Forwarder::Run() {
  Counters& counters = *backlog_->GetCounters();
  CaptureReader reader(backlog_->Directory(), backlog_->ReaderHooks());
  reader.Seek(backlog_->Start());
  reader_ = &reader;
  saved_ = acknowledged_ = backlog_->Start();
  std::string request;
  // A record that would have taken its request past the byte bound: the
  // next request's first. Its bytes stay in the reader until Next.
  std::optional<CaptureReader::Record> held;
  while (true) {
    request.clear();
    std::uint64_t spans = 0;
    std::uint64_t refused = 0;
    Position end = reader.GetPosition();
    std::chrono::steady_clock::time_point firstAt{};
    bool stopped = false;
    while (true) {
      if (auto record = held ? std::exchange(held, std::nullopt) : reader.Next()) {
        const std::size_t before = request.size();
        const Added added = AppendRecord(record->format, record->payload, request);
        // Receivers refuse a message past their bound (4 MiB by default)
        // whole, the other records' spans with it: a record alone may be
        // that large, a request of several never is.
        if (spans > 0 && request.size() > pace_.maxBytes) {
          request.resize(before);
          held = record;
          break;
        }
        if (added.spans > 0 && spans == 0) firstAt = std::chrono::steady_clock::now();
        spans += added.spans;
        refused += added.refused;
        end = reader.Count(added.spans + added.refused);
        if (spans >= pace_.maxSpans || request.size() >= pace_.maxBytes) break;
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (spans > 0 && now - firstAt >= pace_.linger) break;
      if (spans == 0 && end != acknowledged_) break;  // only refused records: nothing to send
      UpdateBacklog();
      PublishOldest(spans > 0 ? std::optional(firstAt) : std::nullopt);
      auto wait = pace_.poll;
      if (spans > 0) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  firstAt + pace_.linger - now) +
                                  std::chrono::milliseconds(1));
      }
      if (WaitFor(wait)) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    counters.spansRefused.fetch_add(refused, std::memory_order_relaxed);
    if (spans > 0 && !Deliver(request, spans, firstAt)) break;
    Save(end, false);
    UpdateBacklog();
    PublishOldest(std::nullopt);
  }
  // What was acknowledged last, whatever the pace: a clean stop sends
  // nothing twice.
  Save(acknowledged_, true);
  backlog_->SayLosses();
  reader_ = nullptr;
}

}  // namespace Forward
