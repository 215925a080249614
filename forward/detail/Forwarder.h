#pragma once

// The forwarder as a door: it reads the capture files from the saved
// position, gathers their spans into OTLP export requests and sends them to
// the backend, one at a time. The position is saved only once the backend
// has answered for everything before it, so nothing accepted is lost by a
// crash, a restart or an outage: it is sent, at least once, or counted
// (rejected by the backend, refused by the decoder, lost past the
// backlog's bound). The backend refusing the credentials holds the spans
// rather than drops them; a request it refuses whole is sent again in
// halves down to the records it refuses. /health shows "forward", not
// vital: what the forwarder is doing (the backend reached, a retry awaited
// and until when, held by the credentials, the backend unreachable),
// looked at once at the start before any span.
//
// Its threads, all at the compressors' low priority (so that the intake
// never waits behind them), each named:
//   pylo-forward   reads the records, hands runs of them to the workers,
//                  and gathers their translations, in the order read, into
//                  requests (closed at their bounds, or once lingered);
//                  keeps the backlog's gauges;
//   pylo-fwd-work  (Pace::workers of them) translate runs of records, and
//                  make the bodies (gzip) of the requests gathered;
//   pylo-fwd-send  sends the requests in the order gathered, each once its
//                  body is made, and moves the position: only ever to the
//                  end of a request the backend has answered for whole.
// The workers hold a few requests ahead of the sender, never the backlog:
// at most Pace::workers + 1 requests gathered and not yet answered for,
// the one being gathered, and 2 * Pace::workers runs of records read.
// Main thread only, but for GetCounters' readers.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/capture/SpanFileStoreService.h"
#include "collector/decode/OtlpLimits.h"
#include "collector/runtime/Door.h"
#include "collector/runtime/Logger.h"
#include "collector/runtime/LoopThread.h"
#include "forward/Transport.h"
#include "forward/detail/Backlog.h"
#include "forward/detail/ForwardSettings.h"
#include "sorn/core/common/LineLimiter.h"
#include "sorn/core/common/Mutex.h"

namespace Forward {

// What the forwarder sends through: the Transport, or a test's stand-in.
class Sender {
 public:
  virtual ~Sender() = default;
  // Any thread, several at once (the workers): the body `request` goes out
  // as (compressed, framed), made ahead of its turn; false: none made (Send
  // then makes it).
  virtual bool Prepare(std::string_view request, std::string& body) = 0;
  // One request at a time, from the sending thread: `body` is what Prepare
  // made of it, or null (a part of a request refused whole: made there).
  virtual SendResult Send(std::string_view request, const std::string* body) = 0;
  // A connection (and TLS handshake) to the backend, nothing sent, from the
  // sending thread: kSent when it is reachable, else kRetryable.
  virtual SendResult Probe() = 0;
  // Any thread: the Send in progress returns at once.
  virtual void Cancel() = 0;
};

// How requests are gathered and retried; the defaults suit a host.
struct Pace {
  // "/forward/maxExportBatchSize": a request is sent once it holds this
  // many spans,
  std::uint64_t maxSpans = 8192;
  // or this many bytes, which it never passes unless one record alone does
  // (the next record opens the next request),
  std::size_t maxBytes = 4 << 20;
  // and it never passes the bounds Pylo's own doors set on a whole request
  // (Otlp::Limits): this many messages of any kind (spans, attributes,
  // values, events, links...), and the doors' spans, unless one record
  // alone does. A door refuses a request past them whole.
  std::uint64_t maxElements = Otlp::Limits{}.maxElements;
  std::uint64_t doorSpans = Otlp::Limits{}.maxSpans;
  std::chrono::milliseconds linger{200};  // or its first span has waited this long
  std::chrono::milliseconds poll{200};    // a look for new records while none come
  std::chrono::milliseconds firstBackoff{1000};
  // "/forward/maxRetryIntervalSeconds": no wait between two tries is
  // longer, whatever delay the backend asks for (it is honoured up to it).
  std::chrono::milliseconds maxBackoff{std::chrono::seconds(30)};
  // The position is saved at most this often (and at every new file and at
  // the stop): a crash sends again what was acknowledged since.
  std::chrono::milliseconds saveEvery{1000};
  // The capture directory is looked at (the backlog's gauges) at most this
  // often.
  std::chrono::milliseconds lookEvery{1000};
  // "/forward/workers": the threads that translate records and compress
  // requests (at least 1).
  std::size_t workers = 1;
};

// "/forward/workers" 0: half the processors the process may run on, 1 to 4.
std::size_t DefaultWorkers();

class Forwarder final : public Door {
 public:
  // backlog and store: null when forwarding is off (the door is then
  // disabled). sender: null for the Transport the settings describe.
  Forwarder(Settings settings, std::shared_ptr<Backlog> backlog,
            std::shared_ptr<SpanFileStoreService> store, std::unique_ptr<Sender> sender = {},
            Pace pace = {});
  ~Forwarder() override;

  void Open() override;
  void Start() override;
  // Cancels the request in progress, ends the threads; the acknowledged
  // position is saved.
  void Stop() override;
  States GetStates() const override { return {state_}; }
  // Its families after the export's; none when off.
  PlacedSources GetSources() const override;

  // Null when off.
  std::shared_ptr<const Counters> GetCounters() const;

 private:
  using Clock = std::chrono::steady_clock;

  // A request: an ExportTraceServiceRequest made of its records' parts one
  // after another (each a request of its own), the position after its last
  // record, and when its first span was read. Kept whole until the backend
  // has answered for every record, so that a request refused whole can go
  // again in parts. Gathered by the reading thread; then a worker's, which
  // makes its body; then the sender's, once `ready`.
  struct Batch {
    struct Record {
      std::size_t end = 0;  // of its bytes in `bytes`
      std::uint64_t spans = 0;
    };
    std::string bytes;
    std::vector<Record> records;  // those that added bytes
    std::uint64_t spans = 0;
    std::uint64_t refused = 0;  // by the decoder: never sent
    std::uint64_t elements = 0;
    Position end;
    Clock::time_point firstAt{};
    std::string body;       // what it goes out as, made ahead
    bool prepared = false;  // `body` made; else the sender makes it
    bool ready = false;     // (under mutex_) the sender's to take

    // The part of records [from, to): its bytes, its spans.
    std::string_view Bytes(std::size_t from, std::size_t to) const;
    std::uint64_t Spans(std::size_t from, std::size_t to) const;
    // Empty again, its memory kept for the next request.
    void Clear(Position at);
  };

  // A capture file the reader ended (CaptureReader::Ended), kept to be
  // told to the backlog once every record read of it before is translated:
  // `spans` is then what the reader began the file with plus their spans.
  struct EndedFile {
    std::int64_t number;
    std::string path;
    std::string why;
    std::string torn;
    std::uint64_t spans;
    std::size_t before;  // the index of the first record of its run read after it
  };

  // A run of records read: their payloads, copied out of the reader, for a
  // worker to translate; then their translations, in the same order.
  struct Slice {
    struct Read {
      Scap::Format format;
      std::size_t end;  // of its payload in `payloads`
      // The position after it, its spans those the reader began its file
      // with (the spans of each record are known once it is translated).
      Position at;
      Clock::time_point readAt;
    };
    struct Translated {
      std::size_t end;  // of its part in `bytes`
      std::uint64_t spans;
      std::uint64_t refused;
      std::uint64_t elements;
    };
    std::string payloads;
    std::vector<Read> read;
    // Files ended after these records, and where the reader was after them
    // when it found nothing more to read (a later file, say).
    std::vector<EndedFile> ended;
    std::optional<Position> after;
    std::string bytes;
    std::vector<Translated> translated;
    bool done = false;  // (under mutex_) translated

    bool Empty() const { return read.empty() && ended.empty() && !after; }
    void Clear();
  };

  // A run of failed tries, from the first one's start to the next try that
  // reaches the backend: what the line saying forwarding resumed tells.
  struct Trouble {
    Clock::time_point since;
    std::uint64_t tries = 0;
    Clock::duration waited{};  // between tries
    Clock::time_point lastFailed;
  };

  // pylo-forward: reads, hands out, gathers, until the stop.
  void Run();
  // Reads a run of at most `most` records (false: nothing read, and
  // nothing moved).
  bool Read(CaptureReader& reader, std::size_t most, Slice& slice);
  // Holds maxExportBatchSize spans or maxBytes: due to go.
  bool Full(const Batch& batch) const;
  // Gathers the translations of the slice at the head, from its record
  // `next` on, into requests; false when a request could not be handed to
  // the sender (too many ahead of it), `next` then where to go on.
  bool Gather(const Slice& slice, std::size_t& next);
  // Hands the request gathered to the workers (a request with spans) or the
  // sender; false when too many are ahead of the sender already.
  bool Close();
  // The position a record of the reader's ends at, its spans counted.
  Position Counted(Position at) const;
  // When the oldest record not acknowledged yet was read (none: none).
  std::optional<Clock::time_point> OldestRead();
  // The most requests gathered and not yet answered for.
  std::size_t Window() const REQUIRES(mutex_);
  // How many more records are worth reading ahead (0: none): those handed
  // out and not gathered yet would not fill the requests the sender has
  // room for, the one being gathered included.
  std::size_t ToRead() const REQUIRES(mutex_);
  // A run gathered: no longer handed out; what its records translated to.
  void Gathered(const Slice& slice);
  // pylo-fwd-work: translates runs of records and makes bodies.
  void Work();
  static void Translate(Slice& slice);
  // pylo-fwd-send: sends the requests in order, moves the position.
  void SendAll();
  // Waits up to `delay`, or less once stopping; true when stopping.
  bool WaitFor(std::chrono::milliseconds delay);
  bool Stopping();
  // Sends the batch until the backend has answered for every record of it
  // (or the stop); false at the stop.
  bool Deliver(const Batch& batch);
  // Sends one request until the backend answers it other than "try again"
  // (a retryable failure, the credentials refused), waiting between tries;
  // nullopt at the stop.
  std::optional<SendResult> SendPart(std::string_view request, const std::string* body);
  // Counts an answered part of `spans` spans; the spans it rejected. A
  // rejection is logged unless it is part of a split, which is logged
  // whole.
  std::uint64_t Account(const SendResult& result, std::uint64_t spans, bool logged);
  // Looks whether the backend can be reached; schedules the next look while
  // it cannot.
  void ProbeBackend();
  // Before each try (a request or a look at the backend): the time since
  // the last failure counts as waiting.
  void Trying();
  // A try failed: /health shows `state` (waiting, held, down) with the
  // reason and the next try `delay` away, and the failure's line.
  void Failed(ForwardState state, const std::string& reason, std::chrono::milliseconds delay);
  // A try reached the backend: "ok", and after failures the line saying
  // forwarding resumed.
  void Reached();
  void SetState(ForwardState state, std::string reason = {});
  // The wait before the next try: jitter over `backoff` (doubled for the
  // try after, up to the cap), at least what the backend asked for, never
  // past the cap.
  std::chrono::milliseconds NextDelay(std::chrono::milliseconds& backoff,
                                      std::optional<std::chrono::milliseconds> asked);
  void Save(Position position, bool now);
  // A failure's line: at once for a new reason, rarely for the same one
  // again.
  void LogFailure(const std::string& reason, Severity severity);
  // The reading thread's: the backlog's gauges, from what the sender has
  // acknowledged and saved as last seen.
  void UpdateBacklog();
  // The oldest unsent record's age: since `firstAt` (when the oldest record
  // not acknowledged was read), or at least the age that the capture files
  // behind the acknowledged position show, whichever is older.
  void PublishOldest(std::optional<Clock::time_point> firstAt);
  // The backend has taken everything of the file the floor came from.
  bool FloorSent() const;

  Settings settings_;
  std::shared_ptr<Backlog> backlog_;
  std::shared_ptr<SpanFileStoreService> store_;
  std::unique_ptr<Sender> sender_;
  Pace pace_;
  std::shared_ptr<Sorn::DoorState> state_;
  Logger logger_{"Forward"};
  Sorn::Log::LineLimiter rejectedLines_{5, std::chrono::minutes(1)};
  Sorn::Log::LineLimiter failedLines_{5, std::chrono::minutes(1)};
  Sorn::Log::LineLimiter splitLines_{5, std::chrono::minutes(1)};

  // What the threads hand each other, in the order read. Lock order: only
  // this one among the forwarder's own.
  Sorn::Mutex mutex_;
  Sorn::CondVar readerWake_;  // a run translated, a request answered for
  Sorn::CondVar workerWake_;  // work to do
  Sorn::CondVar senderWake_;  // a request ready
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Runs of records handed out, until gathered (the head first), and those
  // no worker has taken yet.
  std::deque<std::shared_ptr<Slice>> slices_ GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<Slice>> toTranslate_ GUARDED_BY(mutex_);
  // Requests gathered, until the backend has answered for them (the head is
  // the sender's), and those whose body no worker has taken yet.
  std::deque<std::shared_ptr<Batch>> requests_ GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<Batch>> toPrepare_ GUARDED_BY(mutex_);
  // Done with, their memory kept for the next ones.
  std::vector<std::shared_ptr<Batch>> spareBatches_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<Slice>> spareSlices_ GUARDED_BY(mutex_);
  // The sender's acknowledged and saved positions, as it last told them,
  // and whether its tries fail (from the first failure to the next try
  // that reaches the backend).
  Position acknowledgedSeen_ GUARDED_BY(mutex_);
  Position savedSeen_ GUARDED_BY(mutex_);
  bool troubled_ GUARDED_BY(mutex_) = false;

  // Reading thread only: the request being gathered; the file whose
  // records' spans are being counted, and their spans so far; the run of
  // records being read; the files the reader ended since the last run.
  std::shared_ptr<Batch> gathering_;
  std::int64_t countedFile_ = -1;
  std::uint64_t countedSpans_ = 0;
  std::vector<EndedFile> endedFiles_;
  // Reading thread only: the backlog's hook for an ended file, and where
  // the last request handed on ends.
  std::function<void(const CaptureReader::Ended&)> endedHook_;
  Position closedEnd_;
  // Reading thread only: the records handed out and not gathered yet, and
  // what a record lately held in spans and request bytes (below 0: nothing
  // gathered yet).
  std::size_t pendingRecords_ = 0;
  double spansPerRecord_ = -1;
  double bytesPerRecord_ = -1;
  // Reading thread only: the sender's positions as last copied, the next
  // look at the directory, and what it found.
  Position acknowledgedCopy_;
  Position savedCopy_;
  std::chrono::steady_clock::time_point nextBacklogLook_{};
  // From the last look at the directory: the oldest unsent record is in a
  // finished file, last written at `unsentWritten_`, and ends before
  // `unsentEnd_` (the file's end, or past any offset where it is not
  // known); none while the forwarder is at the file being written.
  std::optional<std::filesystem::file_time_type> unsentWritten_;
  Position unsentEnd_;
  // An end not known yet: the reader has not gone through the file.
  static constexpr std::uint64_t kEndUnknown = std::numeric_limits<std::uint64_t>::max();
  // Run's reader, while it runs: what it read through tells where the
  // files end.
  const CaptureReader* reader_ = nullptr;

  // Sending thread only: what the forwarder does now, the failures since
  // the backend was last reached, when the try in progress began, and the
  // look at the backend that is due while it cannot be reached.
  ForwardState standing_ = ForwardState::kStarting;
  std::optional<Trouble> trouble_;
  Clock::time_point tryStarted_{};
  std::optional<Clock::time_point> nextProbe_;
  std::chrono::milliseconds probeBackoff_;
  // Seeded at the first retry: a request that goes at once never reads the
  // kernel's randomness.
  std::optional<std::minstd_rand> jitter_;
  // Sending thread only: the last failure logged (empty once the backend
  // answered since), when, and the tries of it not logged since.
  std::string loggedFailure_;
  std::chrono::steady_clock::time_point loggedFailureAt_{};
  std::uint64_t unloggedFailures_ = 0;
  // Sending thread only: acknowledged by the backend, and saved.
  Position acknowledged_;
  Position saved_;
  std::chrono::steady_clock::time_point savedAt_{};

  LoopEnd readerEnd_;
  LoopEnd senderEnd_;
  std::vector<LoopEnd> workerEnds_;
};

}  // namespace Forward
