#pragma once

// The forwarder as a door: one thread ("pylo-forward", at the compressors'
// low priority, so that the intake never waits behind it) reads the capture
// files from the saved position, gathers their spans into OTLP export
// requests and sends them to the backend, one at a time. The position is
// saved only once the backend has answered for everything before it, so
// nothing accepted is lost by a crash, a restart or an outage: it is sent,
// at least once, or counted (rejected by the backend, refused by the
// decoder, lost past the backlog's bound). The backend refusing the
// credentials holds the spans rather than drops them; a request it refuses
// whole is sent again in halves down to the records it refuses. /health
// shows "forward", not vital: what the forwarder is doing (the backend
// reached, a retry awaited and until when, held by the credentials, the
// backend unreachable), looked at once at the start before any span.
// Main thread only, but for GetCounters' readers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collector/capture/SpanFileStoreService.h"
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
  // One request at a time, from the forwarder's thread.
  virtual SendResult Send(std::string_view request) = 0;
  // A connection (and TLS handshake) to the backend, nothing sent, from the
  // forwarder's thread: kSent when it is reachable, else kRetryable.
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
};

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
  // Cancels the request in progress, ends the thread; the acknowledged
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
  // again in parts.
  struct Batch {
    struct Record {
      std::size_t end = 0;  // of its bytes in `bytes`
      std::uint64_t spans = 0;
    };
    std::string bytes;
    std::vector<Record> records;  // those that added bytes
    std::uint64_t spans = 0;
    std::uint64_t refused = 0;  // by the decoder: never sent
    Position end;
    Clock::time_point firstAt{};

    // The part of records [from, to): its bytes, its spans.
    std::string_view Bytes(std::size_t from, std::size_t to) const;
    std::uint64_t Spans(std::size_t from, std::size_t to) const;
  };

  // A run of failed tries, from the first one's start to the next try that
  // reaches the backend: what the line saying forwarding resumed tells.
  struct Trouble {
    Clock::time_point since;
    std::uint64_t tries = 0;
    Clock::duration waited{};  // between tries
    Clock::time_point lastFailed;
  };

  void Run();
  // Waits up to `delay`, or less once stopping; true when stopping.
  bool WaitFor(std::chrono::milliseconds delay);
  // Reads records into `batch` until it is due to go (full, or its first
  // span has lingered); `held` is a record read but left for the next
  // batch. False at the stop.
  bool Gather(CaptureReader& reader, std::optional<CaptureReader::Record>& held, Batch& batch);
  // Sends the batch until the backend has answered for every record of it
  // (or the stop); false at the stop.
  bool Deliver(const Batch& batch);
  // Sends one request until the backend answers it other than "try again"
  // (a retryable failure, the credentials refused), waiting between tries;
  // nullopt at the stop.
  std::optional<SendResult> SendPart(std::string_view request, Clock::time_point firstAt);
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
  // Waits `delay` keeping the backlog's gauges current; true at the stop.
  bool WaitPublishing(std::chrono::milliseconds delay, Clock::time_point firstAt);
  void Save(Position position, bool now);
  // A failure's line: at once for a new reason, rarely for the same one
  // again.
  void LogFailure(const std::string& reason, Severity severity);
  void UpdateBacklog();
  // The oldest unsent record's age: since `firstAt` (when the request in
  // hand read its first span), or at least the age that the capture files
  // behind the acknowledged position show, whichever is older.
  void PublishOldest(std::optional<std::chrono::steady_clock::time_point> firstAt);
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
  // Forwarder thread only: what the forwarder does now, the failures since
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
  // Forwarder thread only: the last failure logged (empty once the backend
  // answered since), when, and the tries of it not logged since.
  std::string loggedFailure_;
  std::chrono::steady_clock::time_point loggedFailureAt_{};
  std::uint64_t unloggedFailures_ = 0;
  // Forwarder thread only: acknowledged by the backend, and saved.
  Position acknowledged_;
  Position saved_;
  std::chrono::steady_clock::time_point savedAt_{};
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

  Sorn::Mutex stopMutex_;
  Sorn::CondVar stopWake_;
  bool stopping_ GUARDED_BY(stopMutex_) = false;
  LoopEnd end_;
};

}  // namespace Forward
