#pragma once

// The forwarder as a door: one thread ("pylo-forward", at the compressors'
// low priority, so that the intake never waits behind it) reads the capture
// files from the saved position, gathers their spans into OTLP export
// requests and sends them to the backend, one at a time. The position is
// saved only once the backend has answered for everything before it, so
// nothing accepted is lost by a crash, a restart or an outage: it is sent,
// at least once, or counted (rejected by the backend, refused by the
// decoder, lost past the backlog's bound). /health shows "forward",
// not vital: down with the reason while the backend cannot be reached.
// Main thread only, but for GetCounters' readers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // "/forward/maxRetryIntervalSeconds"; a delay the backend asks for is
  // not cut by it.
  std::chrono::milliseconds maxBackoff{std::chrono::minutes(5)};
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
  void Run();
  // Waits up to `delay`, or less once stopping; true when stopping.
  bool WaitFor(std::chrono::milliseconds delay);
  // Sends until the backend answers for it (or the stop); false at the stop.
  bool Deliver(const std::string& request, std::uint64_t spans,
               std::chrono::steady_clock::time_point firstAt);
  void Save(Position position, bool now);
  // A retryable failure's warning: at once for a new reason, rarely for the
  // same one again.
  void LogFailure(const std::string& reason);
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
