#include "forward/detail/Forwarder.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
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
  TransportSender(const TransportSettings& settings, std::string headersFile)
      : transport_(settings, std::move(headersFile)) {}
  SendResult Send(std::string_view request) override { return transport_.Send(request); }
  SendResult Probe() override { return transport_.Probe(); }
  void Cancel() override { transport_.Cancel(); }

 private:
  Transport transport_;
};

// A moment to come as /health shows it: local time to the second, with
// its zone, as the log's lines begin.
std::string WallTime(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%FT%T", &local);
  return std::string(text, length) + FormatZone(local.tm_gmtoff);
}

// A time for the log: "250 ms", "4.2 s", "7 min 5 s", "3 h 20 min".
std::string Lasted(std::chrono::nanoseconds time) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(time).count();
  char text[48];
  if (ms < 1000) {
    std::snprintf(text, sizeof text, "%lld ms", static_cast<long long>(ms));
  } else if (ms < 60'000) {
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  } else if (ms < 3'600'000) {
    std::snprintf(text, sizeof text, "%lld min %lld s", static_cast<long long>(ms / 60'000),
                  static_cast<long long>(ms / 1000 % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld h %lld min", static_cast<long long>(ms / 3'600'000),
                  static_cast<long long>(ms / 60'000 % 60));
  }
  return text;
}

std::string LeftOut(std::uint64_t suppressed) {
  return suppressed > 0 ? " (" + std::to_string(suppressed) + " such line(s) left out)"
                        : std::string();
}

}  // namespace

std::string_view Forwarder::Batch::Bytes(std::size_t from, std::size_t to) const {
  const std::size_t begin = from == 0 ? 0 : records[from - 1].end;
  return std::string_view(bytes).substr(begin, records[to - 1].end - begin);
}

std::uint64_t Forwarder::Batch::Spans(std::size_t from, std::size_t to) const {
  std::uint64_t sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += records[i].spans;
  return sum;
}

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
  StateGauge(*backlog_->GetCounters(), standing_).store(1, std::memory_order_relaxed);
  probeBackoff_ = pace_.firstBackoff;
  if (!sender_) {
    sender_ = std::make_unique<TransportSender>(settings_.transport, settings_.headersFile);
  }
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

void Forwarder::LogFailure(const std::string& reason, Severity severity) {
  const auto now = Clock::now();
  if (reason == loggedFailure_ && now - loggedFailureAt_ < kRepeatedFailureLogEvery) {
    ++unloggedFailures_;
    return;
  }
  std::uint64_t suppressed = 0;
  if (!failedLines_.Admit(suppressed)) return;  // counted by the limiter
  suppressed += unloggedFailures_;
  PYLO_LOG(logger_, severity) << "Cannot forward to " << settings_.transport.endpoint << ": "
                              << reason << "; tried again" << LeftOut(suppressed) << ".";
  loggedFailure_ = reason;
  loggedFailureAt_ = now;
  unloggedFailures_ = 0;
}

void Forwarder::SetState(ForwardState state, std::string reason) {
  Counters& counters = *backlog_->GetCounters();
  // The new one first: a scrape in between sees both rather than none.
  StateGauge(counters, state).store(1, std::memory_order_relaxed);
  if (state != standing_) StateGauge(counters, standing_).store(0, std::memory_order_relaxed);
  standing_ = state;
  using Status = Sorn::DoorState::Status;
  state_->Set(state == ForwardState::kOk         ? Status::kUp
              : state == ForwardState::kStarting ? Status::kStarting
                                                 : Status::kDown,
              std::move(reason));
}

void Forwarder::Trying() {
  tryStarted_ = Clock::now();
  if (trouble_) trouble_->waited += tryStarted_ - trouble_->lastFailed;
}

void Forwarder::Failed(ForwardState state, const std::string& reason,
                       std::chrono::milliseconds delay) {
  const auto now = Clock::now();
  if (!trouble_)
    trouble_ = Trouble{.since = tryStarted_, .tries = 0, .waited = {}, .lastFailed = now};
  ++trouble_->tries;
  trouble_->lastFailed = now;
  state_->failures.fetch_add(1, std::memory_order_relaxed);
  const std::string next = WallTime(std::chrono::system_clock::now() + delay);
  switch (state) {
    case ForwardState::kHeld: {
      const std::string why = "the backend refuses this service's credentials: " + reason;
      SetState(state, "held: " + why + "; tried again at " + next);
      // Nothing mends itself here: someone must renew the token.
      LogFailure(why, kError);
      return;
    }
    case ForwardState::kWaiting:
      SetState(state, "waiting for a retry until " + next + ": " + reason);
      break;
    default:
      SetState(state, reason);
  }
  LogFailure(reason, kWarning);
}

void Forwarder::Reached() {
  SetState(ForwardState::kOk);
  loggedFailure_.clear();
  nextProbe_.reset();
  probeBackoff_ = pace_.firstBackoff;
  if (!trouble_) return;
  PYLO_LOG(logger_, kInfo) << "Forwarding to " << settings_.transport.endpoint << " resumed after "
                           << Lasted(Clock::now() - trouble_->since) << ": " << trouble_->tries
                           << " tr" << (trouble_->tries == 1 ? "y" : "ies") << " failed, "
                           << Lasted(trouble_->waited) << " of it waiting to try again.";
  trouble_.reset();
}

std::chrono::milliseconds Forwarder::NextDelay(std::chrono::milliseconds& backoff,
                                               std::optional<std::chrono::milliseconds> asked) {
  // Full jitter over the doubled interval, so that a fleet that lost its
  // gateway at once comes back spread; a delay the backend asks for is
  // honoured up to the cap, not past it: a year asked for by mistake would
  // hold every span until the bound of the backlog took them.
  if (!jitter_) jitter_.emplace(std::random_device{}());
  backoff = std::clamp(backoff, std::chrono::milliseconds(1), pace_.maxBackoff);
  std::chrono::milliseconds delay{
      std::uniform_int_distribution<std::int64_t>(backoff.count() / 2, backoff.count())(*jitter_)};
  if (asked) delay = std::max(delay, std::min(*asked, pace_.maxBackoff));
  backoff = std::min(backoff * 2, pace_.maxBackoff);
  return delay;
}

bool Forwarder::WaitPublishing(std::chrono::milliseconds delay, Clock::time_point firstAt) {
  for (const auto until = Clock::now() + delay;;) {
    const auto now = Clock::now();
    UpdateBacklog();
    PublishOldest(firstAt);
    if (now >= until) return false;
    if (WaitFor(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                         std::chrono::milliseconds(1000)))) {
      return true;
    }
  }
}

void Forwarder::ProbeBackend() {
  Trying();
  const SendResult result = sender_->Probe();
  if (WaitFor(std::chrono::milliseconds(0))) return;  // the stop cancelled it
  if (result.kind == SendResult::Kind::kSent) {
    Reached();
    return;
  }
  // Looked at again while nothing is to be sent, so that /health turns
  // "ok" once the backend is there, before any span.
  const auto delay = NextDelay(probeBackoff_, std::nullopt);
  nextProbe_ = Clock::now() + delay;
  Failed(ForwardState::kDown, result.reason, delay);
}

std::optional<SendResult> Forwarder::SendPart(std::string_view request, Clock::time_point firstAt) {
  using Kind = SendResult::Kind;
  Counters& counters = *backlog_->GetCounters();
  std::chrono::milliseconds backoff = pace_.firstBackoff;
  while (true) {
    Trying();
    SendResult result = sender_->Send(request);
    if (result.kind != Kind::kRetryable && result.kind != Kind::kUnauthorized) {
      Reached();
      return result;
    }
    // A request the stop cancelled is no failure of the backend.
    if (WaitFor(std::chrono::milliseconds(0))) return std::nullopt;
    // Credentials refused hold the spans as an outage does: the request
    // waits in capture, and goes once a renewed token is read.
    const bool held = result.kind == Kind::kUnauthorized;
    (held ? counters.requestsUnauthorized : counters.requestsFailed)
        .fetch_add(1, std::memory_order_relaxed);
    const std::chrono::milliseconds delay = NextDelay(backoff, result.retryAfter);
    Failed(held ? ForwardState::kHeld : ForwardState::kWaiting, result.reason, delay);
    if (WaitPublishing(delay, firstAt)) return std::nullopt;
    counters.retries.fetch_add(1, std::memory_order_relaxed);
  }
}

std::uint64_t Forwarder::Account(const SendResult& result, std::uint64_t spans, bool logged) {
  Counters& counters = *backlog_->GetCounters();
  if (result.kind == SendResult::Kind::kSent) {
    counters.requestsSent.fetch_add(1, std::memory_order_relaxed);
    counters.spansSent.fetch_add(spans, std::memory_order_relaxed);
    return 0;
  }
  // Partly rejected, rejected, or refused whole as one record (nothing
  // smaller to send).
  const bool partial = result.kind == SendResult::Kind::kPartial;
  const std::uint64_t rejected = partial ? std::min(result.rejectedSpans, spans) : spans;
  (partial ? counters.requestsPartial : counters.requestsRejected)
      .fetch_add(1, std::memory_order_relaxed);
  counters.spansRejected.fetch_add(rejected, std::memory_order_relaxed);
  counters.spansSent.fetch_add(spans - rejected, std::memory_order_relaxed);
  std::uint64_t suppressed = 0;
  if (logged && rejectedLines_.Admit(suppressed)) {
    PYLO_LOG(logger_, kWarning) << "The backend " << (partial ? "accepted part of" : "rejected")
                                << " a request: " << rejected << " of " << spans
                                << " span(s) rejected: " << result.reason << LeftOut(suppressed);
  }
  return rejected;
}

bool Forwarder::Deliver(const Batch& batch) {
  Counters& counters = *backlog_->GetCounters();
  // The parts still to send, the next last. A part the backend refuses
  // whole goes again as its two halves, the first first, down to single
  // records, so that one bad record costs only itself: a request of n
  // records takes at most 2n - 1 answers (retries aside). The position
  // moves once every part is answered.
  std::vector<std::pair<std::size_t, std::size_t>> parts{{0, batch.records.size()}};
  std::optional<std::string> refusedWhole;  // the first refusal's reason, once split
  std::uint64_t sends = 0;
  std::uint64_t rejected = 0;
  while (!parts.empty()) {
    const auto [from, to] = parts.back();
    parts.pop_back();
    const std::uint64_t spans = batch.Spans(from, to);
    if (spans == 0) continue;
    const std::optional<SendResult> result = SendPart(batch.Bytes(from, to), batch.firstAt);
    if (!result) return false;
    ++sends;
    if (result->kind == SendResult::Kind::kRefusedWhole && to - from > 1) {
      counters.requestsSplit.fetch_add(1, std::memory_order_relaxed);
      if (!refusedWhole) refusedWhole = result->reason;
      const std::size_t middle = from + (to - from) / 2;
      parts.emplace_back(middle, to);
      parts.emplace_back(from, middle);
      continue;
    }
    rejected += Account(*result, spans, !refusedWhole);
  }
  std::uint64_t suppressed = 0;
  if (refusedWhole && splitLines_.Admit(suppressed)) {
    PYLO_LOG(logger_, kWarning) << "The backend refused a request of " << batch.spans
                                << " span(s) whole: " << *refusedWhole << "; sent again in parts ("
                                << sends << " request(s)), " << rejected << " of " << batch.spans
                                << " span(s) rejected" << LeftOut(suppressed);
  }
  return true;
}

bool Forwarder::Gather(CaptureReader& reader, std::optional<CaptureReader::Record>& held,
                       Batch& batch) {
  batch.bytes.clear();
  batch.records.clear();
  batch.spans = 0;
  batch.refused = 0;
  batch.end = reader.GetPosition();
  while (true) {
    if (auto record = held ? std::exchange(held, std::nullopt) : reader.Next()) {
      const std::size_t before = batch.bytes.size();
      const Added added = AppendRecord(record->format, record->payload, batch.bytes);
      // Receivers refuse a message past their bound (4 MiB by default)
      // whole, the other records' spans with it: a record alone may be
      // that large, a request of several never is.
      if (batch.spans > 0 && batch.bytes.size() > pace_.maxBytes) {
        batch.bytes.resize(before);
        held = record;
        return true;
      }
      if (added.spans > 0 && batch.spans == 0) batch.firstAt = Clock::now();
      if (batch.bytes.size() > before) batch.records.push_back({batch.bytes.size(), added.spans});
      batch.spans += added.spans;
      batch.refused += added.refused;
      batch.end = reader.Count(added.spans + added.refused);
      if (batch.spans >= pace_.maxSpans || batch.bytes.size() >= pace_.maxBytes) return true;
      continue;
    }
    const auto now = Clock::now();
    if (batch.spans > 0 && now - batch.firstAt >= pace_.linger) return true;
    if (batch.spans == 0 && batch.end != acknowledged_) return true;  // only refused records
    if (batch.spans == 0 && nextProbe_ && now >= *nextProbe_) ProbeBackend();
    UpdateBacklog();
    PublishOldest(batch.spans > 0 ? std::optional(batch.firstAt) : std::nullopt);
    auto wait = pace_.poll;
    if (batch.spans > 0) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                batch.firstAt + pace_.linger - now) +
                                std::chrono::milliseconds(1));
    }
    if (WaitFor(wait)) return false;
  }
}

void Forwarder::Run() {
  Counters& counters = *backlog_->GetCounters();
  CaptureReader reader(backlog_->Directory(), backlog_->ReaderHooks());
  reader.Seek(backlog_->Start());
  reader_ = &reader;
  saved_ = acknowledged_ = backlog_->Start();
  // A wrong endpoint, name or CA shows on /health and in the log at the
  // start, not at the first span.
  ProbeBackend();
  Batch batch;
  // A record that would have taken its request past the byte bound: the
  // next request's first. Its bytes stay in the reader until Next.
  std::optional<CaptureReader::Record> held;
  while (Gather(reader, held, batch)) {
    counters.spansRefused.fetch_add(batch.refused, std::memory_order_relaxed);
    if (batch.spans > 0 && !Deliver(batch)) break;
    Save(batch.end, false);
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
