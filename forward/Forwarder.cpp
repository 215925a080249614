#include "forward/detail/Forwarder.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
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

// A run of records a worker translates at a time: a fraction of a
// millisecond of work, small enough that a few of them keep every worker
// busy without reading far ahead.
constexpr std::size_t kSliceBytes = 256 << 10;
constexpr std::size_t kSliceRecords = 64;
// Until a run is translated, what a record holds is not known: a few.
constexpr std::size_t kFirstSliceRecords = 8;

class TransportSender final : public Sender {
 public:
  TransportSender(const TransportSettings& settings, std::string headersFile)
      : settings_(settings), transport_(settings, std::move(headersFile)) {}
  bool Prepare(std::string_view request, std::string& body) override {
    return MakeBody(settings_, request, body);
  }
  SendResult Send(std::string_view request, const std::string* body) override {
    return transport_.Send(request, body);
  }
  SendResult Probe() override { return transport_.Probe(); }
  void Cancel() override { transport_.Cancel(); }

 private:
  // The workers' copy: the transport's own changes (the headers read again)
  // on the sending thread.
  const TransportSettings settings_;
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

void Forwarder::Batch::Clear(Position at) {
  bytes.clear();
  records.clear();
  spans = 0;
  refused = 0;
  elements = 0;
  end = at;
  firstAt = {};
  body.clear();
  prepared = false;
  ready = false;
}

void Forwarder::Slice::Clear() {
  payloads.clear();
  read.clear();
  ended.clear();
  after.reset();
  bytes.clear();
  translated.clear();
  done = false;
}

std::size_t DefaultWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  // Half the processors leaves the other half to the intake and the rest of
  // the host; four keep up with the intake's highest loss-free rate with
  // gzip on (docs/forwarding.md, "Cost").
  return std::clamp<std::size_t>(static_cast<std::size_t>(cpus) / 2, 1, 4);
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
  pace_.workers = std::max<std::size_t>(pace_.workers, 1);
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
  if (!backlog_ || readerEnd_.HasThread()) return;
  {
    Sorn::MutexLock lock(mutex_);
    acknowledgedSeen_ = savedSeen_ = backlog_->Start();
  }
  const auto niced = [](std::function<void()> loop) {
    return [loop = std::move(loop)] {
      SetCallingThreadNice(kForwarderNice);
      loop();
    };
  };
  for (std::size_t i = 0; i < pace_.workers; ++i) {
    workerEnds_.push_back(StartLoopThread("pylo-fwd-work", niced([this] { Work(); })));
  }
  senderEnd_ = StartLoopThread("pylo-fwd-send", niced([this] { SendAll(); }));
  readerEnd_ = StartLoopThread("pylo-forward", niced([this] { Run(); }));
}

void Forwarder::Stop() {
  if (!readerEnd_.HasThread()) return;
  {
    Sorn::MutexLock lock(mutex_);
    stopping_ = true;
  }
  readerWake_.NotifyAll();
  workerWake_.NotifyAll();
  senderWake_.NotifyAll();
  sender_->Cancel();
  // A worker ends after the run or body in its hands: milliseconds.
  for (const LoopEnd& end : workerEnds_) end.Wait();
  senderEnd_.Wait();
  readerEnd_.Wait();
  workerEnds_.clear();
  senderEnd_ = {};
  readerEnd_ = {};
}

bool Forwarder::WaitFor(std::chrono::milliseconds delay) {
  const auto until = Clock::now() + delay;
  Sorn::MutexLock lock(mutex_);
  // The sender is woken for bodies made too: only the stop ends the wait.
  while (!stopping_ && Clock::now() < until) senderWake_.WaitUntil(mutex_, until);
  return stopping_;
}

bool Forwarder::Stopping() {
  Sorn::MutexLock lock(mutex_);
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
    if (file.number < savedCopy_.file) continue;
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
    if (file.number < acknowledgedCopy_.file) continue;
    const std::uint64_t from = std::max<std::uint64_t>(
        file.number == acknowledgedCopy_.file ? acknowledgedCopy_.offset : 0,
        Scap::kFileHeaderSize);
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
  return acknowledgedCopy_.file > unsentEnd_.file ||
         (acknowledgedCopy_.file == unsentEnd_.file &&
          acknowledgedCopy_.offset >= unsentEnd_.offset);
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
  if (!trouble_) {
    trouble_ = Trouble{.since = tryStarted_, .tries = 0, .waited = {}, .lastFailed = now};
    Sorn::MutexLock lock(mutex_);
    troubled_ = true;
  }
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
  {
    Sorn::MutexLock lock(mutex_);
    troubled_ = false;
  }
  readerWake_.NotifyOne();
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

std::optional<SendResult> Forwarder::SendPart(std::string_view request, const std::string* body) {
  using Kind = SendResult::Kind;
  Counters& counters = *backlog_->GetCounters();
  std::chrono::milliseconds backoff = pace_.firstBackoff;
  while (true) {
    Trying();
    SendResult result = sender_->Send(request, body);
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
    // The reading thread keeps the backlog's gauges meanwhile.
    if (WaitFor(delay)) return std::nullopt;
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
    // The body made ahead is the whole request's; a part's is made here.
    const bool whole = from == 0 && to == batch.records.size();
    const std::optional<SendResult> result =
        SendPart(batch.Bytes(from, to), whole && batch.prepared ? &batch.body : nullptr);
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

Position Forwarder::Counted(Position at) const {
  if (at.file == countedFile_ && at.spans != Position::kSpansUnknown) at.spans += countedSpans_;
  return at;
}

bool Forwarder::Read(CaptureReader& reader, std::size_t most, Slice& slice) {
  const Position before = reader.GetPosition();
  bool more = true;
  while (slice.payloads.size() < kSliceBytes && slice.read.size() < most) {
    const std::optional<CaptureReader::Record> record = reader.Next();
    // Files the reader ended on the way: told once the records before are
    // translated, as they come in the order read.
    for (EndedFile& file : endedFiles_) {
      file.before = slice.read.size();
      slice.ended.push_back(std::move(file));
    }
    endedFiles_.clear();
    if (!record) {
      more = false;
      break;
    }
    slice.payloads.append(record->payload);
    slice.read.push_back({.format = record->format,
                          .end = slice.payloads.size(),
                          .at = record->end,
                          .readAt = Clock::now()});
  }
  // Nothing more for now: where the reader stands (past a file it ended,
  // say) is where the position may go once everything before is sent.
  if (!more) slice.after = reader.GetPosition();
  return !slice.read.empty() || !slice.ended.empty() || reader.GetPosition() != before;
}

bool Forwarder::Full(const Batch& batch) const {
  return batch.spans >= pace_.maxSpans || batch.bytes.size() >= pace_.maxBytes;
}

bool Forwarder::Gather(const Slice& slice, std::size_t& next) {
  const auto tell = [&](std::size_t before) {
    for (const EndedFile& file : slice.ended) {
      if (file.before != before) continue;
      std::uint64_t spans = file.spans;
      if (file.number == countedFile_ && spans != Position::kSpansUnknown) spans += countedSpans_;
      endedHook_({.number = file.number,
                  .path = file.path,
                  .why = file.why,
                  .torn = file.torn,
                  .spans = spans});
    }
  };
  for (; next < slice.read.size(); ++next) {
    const Slice::Read& read = slice.read[next];
    const Slice::Translated& out = slice.translated[next];
    const std::size_t begin = next == 0 ? 0 : slice.translated[next - 1].end;
    const std::size_t size = out.end - begin;
    // Receivers refuse a request past their bounds whole, the other
    // records' spans with it: a record alone may pass them, a request of
    // several never does. Pylo's own doors count its messages of every
    // kind too: spans of many attributes pass that bound long before the
    // spans' own.
    {
      const Batch& batch = *gathering_;
      const bool past = batch.bytes.size() + size > pace_.maxBytes ||
                        batch.elements + out.elements > pace_.maxElements ||
                        batch.spans + out.spans > pace_.doorSpans;
      if (batch.spans > 0 && (Full(batch) || past) && !Close()) return false;
    }
    tell(next);
    Batch& batch = *gathering_;
    if (read.at.file != countedFile_) {
      countedFile_ = read.at.file;
      countedSpans_ = 0;
    }
    countedSpans_ += out.spans + out.refused;
    if (size > 0) {
      batch.bytes.append(slice.bytes, begin, size);
      batch.records.push_back({batch.bytes.size(), out.spans});
    }
    if (out.spans > 0 && batch.spans == 0) batch.firstAt = read.readAt;
    batch.spans += out.spans;
    batch.refused += out.refused;
    batch.elements += out.elements;
    batch.end = Counted(read.at);
    // Full: handed on now if the sender has room, else before the next
    // record is added.
    if (Full(batch)) Close();
  }
  tell(slice.read.size());
  if (slice.after) gathering_->end = Counted(*slice.after);
  return true;
}

bool Forwarder::Close() {
  std::shared_ptr<Batch> batch = gathering_;
  std::shared_ptr<Batch> next;
  const bool spans = batch->spans > 0;
  {
    Sorn::MutexLock lock(mutex_);
    if (requests_.size() >= Window()) return false;
    requests_.push_back(batch);
    if (spans) {
      toPrepare_.push_back(batch);
    } else {
      batch->ready = true;  // refused records only: the position moves
    }
    if (!spareBatches_.empty()) {
      next = std::move(spareBatches_.back());
      spareBatches_.pop_back();
    }
  }
  (spans ? workerWake_ : senderWake_).NotifyOne();
  backlog_->GetCounters()->spansRefused.fetch_add(batch->refused, std::memory_order_relaxed);
  closedEnd_ = batch->end;
  if (!next) next = std::make_shared<Batch>();
  next->Clear(batch->end);
  gathering_ = std::move(next);
  return true;
}

std::size_t Forwarder::Window() const {
  // One with the sender and one a worker each: a few ahead of the sender,
  // never the backlog. While the backend takes none, only the one it is
  // tried with: the rest stays in the capture files.
  return troubled_ ? 1 : pace_.workers + 1;
}

std::size_t Forwarder::ToRead() const {
  if (slices_.size() >= 2 * pace_.workers) return 0;
  // Nothing gathered yet: what a record holds is not known.
  if (spansPerRecord_ < 0) return pendingRecords_ == 0 ? kFirstSliceRecords : 0;
  // The requests the sender has room for and the one being gathered, or
  // while the backend takes none, the one it is tried with only.
  const std::size_t window = Window();
  std::size_t room = requests_.size() < window ? window - requests_.size() : 0;
  if (troubled_) room = requests_.empty() ? 1 : 0;
  if (room == 0) return 0;
  // The records they would still take, as records translated lately.
  const Batch& batch = *gathering_;
  const double spans = static_cast<double>(
      (room - 1) * pace_.maxSpans + (pace_.maxSpans - std::min(batch.spans, pace_.maxSpans)));
  const double bytes =
      static_cast<double>((room - 1) * pace_.maxBytes +
                          (pace_.maxBytes - std::min(batch.bytes.size(), pace_.maxBytes)));
  double records = static_cast<double>(kSliceRecords);
  if (spansPerRecord_ > 0) records = std::min(records, spans / spansPerRecord_);
  if (bytesPerRecord_ > 0) records = std::min(records, bytes / bytesPerRecord_);
  const auto wanted = static_cast<std::size_t>(std::ceil(records));
  return wanted > pendingRecords_ ? wanted - pendingRecords_ : 0;
}

void Forwarder::Gathered(const Slice& slice) {
  pendingRecords_ -= slice.read.size();
  if (slice.read.empty()) return;
  std::uint64_t spans = 0;
  for (const Slice::Translated& out : slice.translated) spans += out.spans;
  const auto records = static_cast<double>(slice.read.size());
  const double perRecord = static_cast<double>(spans) / records;
  const double bytes = static_cast<double>(slice.bytes.size()) / records;
  // Lately's: a burst of another kind of record changes it within a few runs.
  constexpr double kWeight = 0.25;
  if (spansPerRecord_ < 0) {
    spansPerRecord_ = perRecord;
    bytesPerRecord_ = bytes;
  } else {
    spansPerRecord_ += kWeight * (perRecord - spansPerRecord_);
    bytesPerRecord_ += kWeight * (bytes - bytesPerRecord_);
  }
}

std::optional<Forwarder::Clock::time_point> Forwarder::OldestRead() {
  Sorn::MutexLock lock(mutex_);
  for (const auto& batch : requests_) {
    if (batch->spans > 0) return batch->firstAt;
  }
  if (gathering_->spans > 0) return gathering_->firstAt;
  for (const auto& slice : slices_) {
    if (!slice->read.empty()) return slice->read.front().readAt;
  }
  return std::nullopt;
}

void Forwarder::Run() {
  CaptureReader::Hooks hooks = backlog_->ReaderHooks();
  endedHook_ = std::move(hooks.ended);
  hooks.ended = [this](const CaptureReader::Ended& ended) {
    endedFiles_.push_back({.number = ended.number,
                           .path = ended.path,
                           .why = ended.why,
                           .torn = std::string(ended.torn),
                           .spans = ended.spans,
                           .before = 0});
  };
  CaptureReader reader(backlog_->Directory(), std::move(hooks));
  const Position start = backlog_->Start();
  reader.Seek(start);
  reader_ = &reader;
  acknowledgedCopy_ = savedCopy_ = closedEnd_ = start;
  gathering_ = std::make_shared<Batch>();
  gathering_->Clear(start);
  // The head run's records gathered so far (the sender had no room for
  // the rest).
  std::size_t next = 0;
  auto nextRead = Clock::now();
  while (true) {
    // What the workers translated, in the order read.
    bool blocked = false;
    while (true) {
      std::shared_ptr<Slice> head;
      {
        Sorn::MutexLock lock(mutex_);
        if (stopping_) break;
        acknowledgedCopy_ = acknowledgedSeen_;
        savedCopy_ = savedSeen_;
        if (!slices_.empty() && slices_.front()->done) head = slices_.front();
      }
      if (!head) break;
      if (!Gather(*head, next)) {
        blocked = true;
        break;
      }
      Gathered(*head);
      next = 0;
      Sorn::MutexLock lock(mutex_);
      slices_.pop_front();
      if (spareSlices_.size() < 2 * pace_.workers) spareSlices_.push_back(std::move(head));
    }
    if (Stopping()) break;
    auto now = Clock::now();
    {
      // A request lingered long enough, or one of refused records only (it
      // moves the position).
      const Batch& batch = *gathering_;
      const bool due = batch.spans > 0 ? Full(batch) || now - batch.firstAt >= pace_.linger
                                       : batch.end != closedEnd_;
      if (due && !blocked) blocked = !Close();
    }
    // Read ahead while the workers hold few runs, and no more than the
    // requests the sender has room for take.
    std::size_t toRead = 0;
    {
      Sorn::MutexLock lock(mutex_);
      toRead = ToRead();
    }
    const bool reads = toRead > 0;
    if (reads && now >= nextRead) {
      std::shared_ptr<Slice> slice;
      {
        Sorn::MutexLock lock(mutex_);
        if (!spareSlices_.empty()) {
          slice = std::move(spareSlices_.back());
          spareSlices_.pop_back();
        }
      }
      if (!slice) slice = std::make_shared<Slice>();
      slice->Clear();
      const bool read = Read(reader, toRead, *slice);
      // A run cut short found the end of what is written: looked at again
      // after the poll.
      nextRead = slice->after ? now + pace_.poll : now;
      if (read) {
        {
          Sorn::MutexLock lock(mutex_);
          slices_.push_back(slice);
          if (slice->read.empty()) {
            slice->done = true;
          } else {
            toTranslate_.push_back(slice);
          }
        }
        workerWake_.NotifyOne();
        pendingRecords_ += slice->read.size();
      }
    }
    UpdateBacklog();
    PublishOldest(OldestRead());
    now = Clock::now();
    auto until = nextBacklogLook_;
    if (reads) until = std::min(until, nextRead);
    // Blocked: woken once the sender has room.
    if (gathering_->spans > 0 && !blocked) {
      until = std::min(until, gathering_->firstAt + pace_.linger);
    }
    Sorn::MutexLock lock(mutex_);
    const bool gatherable = !slices_.empty() && slices_.front()->done;
    const bool room = requests_.size() < Window();
    if (stopping_) break;
    if ((gatherable && (!blocked || room)) || (blocked && room) || until <= now) continue;
    readerWake_.WaitUntil(mutex_, until);
  }
  backlog_->SayLosses();
  reader_ = nullptr;
}

void Forwarder::Translate(Slice& slice) {
  std::size_t begin = 0;
  for (const Slice::Read& read : slice.read) {
    const Added added = AppendRecord(
        read.format, std::string_view(slice.payloads).substr(begin, read.end - begin), slice.bytes);
    slice.translated.push_back({.end = slice.bytes.size(),
                                .spans = added.spans,
                                .refused = added.refused,
                                .elements = added.elements});
    begin = read.end;
  }
}

void Forwarder::Work() {
  while (true) {
    std::shared_ptr<Batch> batch;
    std::shared_ptr<Slice> slice;
    {
      Sorn::MutexLock lock(mutex_);
      while (!stopping_ && toPrepare_.empty() && toTranslate_.empty()) workerWake_.Wait(mutex_);
      if (stopping_) return;
      // The sender waits for bodies; runs translated only feed requests
      // further on.
      if (!toPrepare_.empty()) {
        batch = std::move(toPrepare_.front());
        toPrepare_.pop_front();
      } else {
        slice = std::move(toTranslate_.front());
        toTranslate_.pop_front();
      }
    }
    if (batch) {
      const bool prepared = sender_->Prepare(batch->bytes, batch->body);
      {
        Sorn::MutexLock lock(mutex_);
        batch->prepared = prepared;
        batch->ready = true;
      }
      senderWake_.NotifyOne();
    } else {
      Translate(*slice);
      {
        Sorn::MutexLock lock(mutex_);
        slice->done = true;
      }
      readerWake_.NotifyOne();
    }
  }
}

void Forwarder::SendAll() {
  acknowledged_ = saved_ = backlog_->Start();
  // A wrong endpoint, name or CA shows on /health and in the log at the
  // start, not at the first span.
  ProbeBackend();
  while (true) {
    std::shared_ptr<Batch> batch;
    {
      Sorn::MutexLock lock(mutex_);
      while (!stopping_ && (requests_.empty() || !requests_.front()->ready)) {
        // While nothing is to be sent, the backend is looked at when due.
        if (requests_.empty() && nextProbe_) {
          if (Clock::now() >= *nextProbe_) break;
          senderWake_.WaitUntil(mutex_, *nextProbe_);
        } else {
          senderWake_.Wait(mutex_);
        }
      }
      if (stopping_) break;
      if (!requests_.empty()) batch = requests_.front();
    }
    if (!batch) {
      ProbeBackend();
      continue;
    }
    if (batch->spans > 0 && !Deliver(*batch)) break;
    // Only ever the end of the oldest request, once the backend has
    // answered for all of it: never past one not answered for.
    Save(batch->end, false);
    {
      Sorn::MutexLock lock(mutex_);
      requests_.pop_front();
      acknowledgedSeen_ = acknowledged_;
      savedSeen_ = saved_;
      if (spareBatches_.size() <= pace_.workers) spareBatches_.push_back(std::move(batch));
    }
    readerWake_.NotifyOne();
  }
  // What was acknowledged last, whatever the pace: a clean stop sends
  // nothing twice.
  Save(acknowledged_, true);
}

}  // namespace Forward
