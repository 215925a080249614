#include "forward/detail/Forwarder.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collector/capture/CompressFile.h"
#include "collector/capture/FileStore.h"
#include "collector/capture/SpanFileStoreService.h"
#include "collector/decode/OtlpDecoder.h"
#include "forward/detail/Backlog.h"
#include "sorn/core/common/Mutex.h"
#include "tests/forward/CaptureFiles.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using Forward::Position;
using Forward::SendResult;
using namespace ForwardTest;
using Kind = SendResult::Kind;

namespace {

SendResult Answer(Kind kind, std::string reason = {}, std::uint64_t rejected = 0,
                  std::optional<std::chrono::milliseconds> retryAfter = std::nullopt) {
  SendResult result;
  result.kind = kind;
  result.reason = std::move(reason);
  result.rejectedSpans = rejected;
  result.retryAfter = retryAfter;
  return result;
}

// A bound for a test that fails, not a pace: a loaded machine under the
// sanitizers takes tens of seconds over a file of many gzip members.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The backend: answers from a script (then kSent), keeps the span ids of
// every request it answered kSent or kPartial, or hangs until cancelled.
// Its bodies, made by the forwarder's workers, are the request behind a
// mark; one whose body is not its own is counted.
class FakeSender final : public Forward::Sender {
 public:
  struct State {
    Sorn::Mutex mutex;
    Sorn::CondVar changed;
    std::deque<SendResult> script GUARDED_BY(mutex);
    std::vector<std::uint64_t> received GUARDED_BY(mutex);
    std::vector<std::size_t> sizes GUARDED_BY(mutex);  // spans per request
    std::vector<std::size_t> bytes GUARDED_BY(mutex);  // bytes per request
    std::size_t calls GUARDED_BY(mutex) = 0;
    bool hang GUARDED_BY(mutex) = false;
    // Once the script is done: every request answered as unreachable.
    bool down GUARDED_BY(mutex) = false;
    bool cancelled GUARDED_BY(mutex) = false;
    // Called at the start of each Send with its number (1, 2, ...).
    std::function<void(std::size_t)> onCall GUARDED_BY(mutex);
    // Answers to the looks at the backend (Probe), then kSent.
    std::deque<SendResult> probes GUARDED_BY(mutex);
    std::size_t probed GUARDED_BY(mutex) = 0;
    // When set, what the backend answers a request holding these span ids
    // (before the script).
    std::function<std::optional<SendResult>(const std::vector<std::uint64_t>&)> judge
        GUARDED_BY(mutex);
    // Bodies made (Prepare calls), and the most made at once; a worker
    // making the body of a request holding these span ids waits while this
    // answers true (a slow worker), until cancelled.
    std::size_t prepared GUARDED_BY(mutex) = 0;
    std::size_t preparing GUARDED_BY(mutex) = 0;
    std::size_t mostPreparing GUARDED_BY(mutex) = 0;
    std::function<bool(const std::vector<std::uint64_t>&)> slow GUARDED_BY(mutex);
    // Bodies sent with another request than their own.
    std::size_t wrongBodies GUARDED_BY(mutex) = 0;
    // Called at each Send with the span ids it holds, before it is answered.
    std::function<void(const std::vector<std::uint64_t>&)> onSend GUARDED_BY(mutex);
    // When set, every request sent, as it went.
    bool keepRequests GUARDED_BY(mutex) = false;
    std::vector<std::string> requests GUARDED_BY(mutex);
  };
  explicit FakeSender(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static std::string Body(std::string_view request) { return "body of " + std::string(request); }

  bool Prepare(std::string_view request, std::string& body) override {
    const auto ids = SpanIds(std::string(request));
    {
      Sorn::MutexLock lock(state_->mutex);
      ++state_->prepared;
      state_->mostPreparing = std::max(state_->mostPreparing, ++state_->preparing);
      while (state_->slow && state_->slow(ids) && !state_->cancelled) {
        state_->changed.Wait(state_->mutex);
      }
      --state_->preparing;
    }
    body = Body(request);
    return true;
  }

  SendResult Send(std::string_view request, const std::string* body) override {
    Sorn::MutexLock lock(state_->mutex);
    ++state_->calls;
    if (body != nullptr && *body != Body(request)) ++state_->wrongBodies;
    if (state_->onSend) state_->onSend(SpanIds(std::string(request)));
    if (state_->keepRequests) state_->requests.emplace_back(request);
    if (state_->onCall) state_->onCall(state_->calls);
    while (state_->hang && !state_->cancelled) state_->changed.Wait(state_->mutex);
    if (state_->cancelled) return Answer(Kind::kRetryable, "cancelled");
    SendResult result = Answer(Kind::kSent);
    const auto judged = state_->judge ? state_->judge(SpanIds(std::string(request))) : std::nullopt;
    if (judged) {
      result = *judged;
    } else if (!state_->script.empty()) {
      result = state_->script.front();
      state_->script.pop_front();
    } else if (state_->down) {
      result = Answer(Kind::kRetryable, "down");
    }
    if (result.kind == Kind::kSent || result.kind == Kind::kPartial) {
      const auto ids = SpanIds(std::string(request));
      state_->received.insert(state_->received.end(), ids.begin(), ids.end());
      state_->sizes.push_back(ids.size());
      state_->bytes.push_back(request.size());
    }
    return result;
  }
  SendResult Probe() override {
    Sorn::MutexLock lock(state_->mutex);
    ++state_->probed;
    if (state_->probes.empty()) return Answer(Kind::kSent);
    SendResult result = state_->probes.front();
    state_->probes.pop_front();
    return result;
  }
  void Cancel() override {
    {
      Sorn::MutexLock lock(state_->mutex);
      state_->cancelled = true;
    }
    state_->changed.NotifyAll();
  }

 private:
  std::shared_ptr<State> state_;
};

class ForwarderDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fwd-core-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ClearDir();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // An empty directory (again, for the next row of a table).
  void ClearDir() {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  // A capture file of one OTLP body per `per` spans, ids first, first+1, ...
  void WriteFile(std::int64_t number, std::uint64_t first, std::uint64_t count, std::uint64_t per) {
    std::string bytes = FileHeader();
    for (std::uint64_t id = first; id < first + count; id += per) {
      bytes +=
          Records(Scap::Format::kOtlpProtobuf, OtlpBody(id, std::min(per, first + count - id)));
    }
    Append(dir_ / CaptureName(number), bytes);
  }

  std::unique_ptr<Forward::Forwarder> Make(std::shared_ptr<FakeSender::State> state,
                                           std::shared_ptr<Forward::Backlog> backlog = {},
                                           Forward::Pace pace = kPace) {
    // No look at the disk: its free space is the host's.
    backlog_ = backlog ? backlog
                       : std::make_shared<Forward::Backlog>(dir_.string(), 1 << 30,
                                                            Forward::DiskReserve{}, nullptr);
    Forward::Settings settings;
    settings.transport.endpoint = "http://backend:4318";
    return std::make_unique<Forward::Forwarder>(
        settings, backlog_, nullptr, std::make_unique<FakeSender>(std::move(state)), pace);
  }

  // The manifest without the line(s) of file `number`.
  void DropManifestLine(std::int64_t number) {
    std::ifstream in(dir_ / Forward::kManifestFile);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(std::to_string(number) + " ")) kept += line + "\n";
    }
    in.close();
    std::ofstream(dir_ / Forward::kManifestFile, std::ios::trunc) << kept;
  }

  static std::vector<std::uint64_t> Ids(std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < count; ++i) ids.push_back(first + i);
    return ids;
  }

  static constexpr Forward::Pace kPace = [] {
    Forward::Pace pace;
    pace.maxSpans = 10;
    pace.linger = std::chrono::milliseconds(5);
    pace.poll = std::chrono::milliseconds(2);
    pace.firstBackoff = std::chrono::milliseconds(2);
    pace.maxBackoff = std::chrono::milliseconds(50);
    pace.saveEvery = std::chrono::milliseconds(0);
    pace.workers = 3;
    return pace;
  }();
  fs::path dir_;
  std::shared_ptr<Forward::Backlog> backlog_;
};

std::size_t Received(FakeSender::State& state) {
  Sorn::MutexLock lock(state.mutex);
  return state.received.size();
}

// The store of a start, on this thread: stores the files present,
// compressing and counting them (the backlog's manifest), then ends.
// The name it gives the next capture file.
std::string StoreAndCount(const std::string& directory, Forward::Backlog& backlog) {
  SpanFileStoreService store(directory, 100, 1, std::chrono::minutes(1), backlog.Hold());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::function<void()> check = [&] {
    if (store.IsIdle() || std::chrono::steady_clock::now() > deadline) {
      store.Stop();
    } else {
      store.PostDelayed(std::chrono::milliseconds(1), check);
    }
  };
  store.Post(check);
  store.Run();
  EXPECT_TRUE(store.IsIdle());
  return fs::path(store.NewFile()).filename().string();
}

// The spans the "Forward" lines say were lost: they add up to the counter.
std::uint64_t SpansSaidLost(const LogCapture& log) {
  std::uint64_t said = 0;
  const std::regex lost("(\\d+) span\\(s\\) (counted )?lost");
  for (const auto& line : log.Lines("Forward")) {
    std::smatch match;
    if (std::regex_search(line.message, match, lost)) said += std::stoull(match[1]);
  }
  return said;
}

bool Said(const LogCapture& log, const std::string& text) {
  for (const auto& line : log.Lines("Forward")) {
    if (line.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Every span once, in order, in requests of at most the pace's spans (a
// record is never split); the position saved is the end of what was sent,
// and a forwarder started from it sends only what came after.
TEST_F(ForwarderDir, DeliversEverySpanOnceAndResumesFromTheSavedPosition) {
  WriteFile(1, 1, 25, 4);
  WriteFile(2, 26, 10, 10);
  auto state = std::make_shared<FakeSender::State>();
  {
    auto forwarder = Make(state);
    forwarder->Start();
    ASSERT_TRUE(WaitUntil([&] { return Received(*state) == 35; }));
    forwarder->Stop();
    const auto& counters = *forwarder->GetCounters();
    EXPECT_EQ(counters.spansSent.load(), 35u);
    Sorn::MutexLock lock(state->mutex);
    EXPECT_EQ(state->received, Ids(1, 35));
    for (const std::size_t size : state->sizes) EXPECT_LE(size, 12u);
    EXPECT_EQ(counters.requestsSent.load(), state->sizes.size());
  }
  std::string error;
  EXPECT_EQ(Forward::LoadPosition(dir_.string(), error),
            (Position{2, fs::file_size(dir_ / CaptureName(2)), 10}));

  WriteFile(3, 36, 5, 5);
  auto again = std::make_shared<FakeSender::State>();
  auto forwarder = Make(again);
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Received(*again) == 5; }));
  forwarder->Stop();
  Sorn::MutexLock lock(again->mutex);
  EXPECT_EQ(again->received, Ids(36, 5));
}

// The byte bound holds for every request of more than one record, so that a
// receiver's message bound (4 MiB by default) never refuses the others'
// spans with a large one: the record that would pass it opens the next
// request; a record larger than the bound alone goes alone.
TEST_F(ForwarderDir, ARequestOfSeveralRecordsNeverPassesTheByteBound) {
  const std::size_t small = OtlpBody(1, 4).size();
  std::string bytes = FileHeader();
  std::uint64_t id = 1;
  for (const std::uint64_t spans : {4, 4, 4, 40, 4, 4, 4, 4, 4}) {
    bytes += Records(Scap::Format::kOtlpProtobuf, OtlpBody(id, spans));
    id += spans;
  }
  Append(dir_ / CaptureName(1), bytes);
  Forward::Pace pace = kPace;
  pace.maxSpans = 1000;
  pace.maxBytes = small * 5 / 2;
  auto state = std::make_shared<FakeSender::State>();
  auto forwarder = Make(state, {}, pace);
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Received(*state) == id - 1; }));
  forwarder->Stop();
  Sorn::MutexLock lock(state->mutex);
  EXPECT_EQ(state->received, Ids(1, id - 1));
  ASSERT_EQ(state->sizes, (std::vector<std::size_t>{8, 4, 40, 8, 8, 4}));
  for (std::size_t i = 0; i < state->bytes.size(); ++i) {
    if (state->sizes[i] != 40) {
      EXPECT_LE(state->bytes[i], pace.maxBytes) << i;
    }
  }
}

// A request closes before it passes the bound Pylo's own doors set on the
// messages of a whole request (spans, attributes, values...), as at the byte
// bound: spans of many attributes reach it long before the request's spans
// do, and a door refuses a request past it whole. The doors' decoder takes
// every request whole; a record alone past the bound goes alone.
TEST_F(ForwarderDir, ARequestNeverPassesTheDoorsBoundOnItsElements) {
  const struct {
    const char* name;
    std::uint64_t maxElements;  // the doors' (0: their default)
    int attributes;             // a span
    std::uint64_t perRecord;    // spans
    std::uint64_t records;
    std::size_t requests;  // at least; 0: one a record
  } rows[] = {
      // 81 elements a span: 3,236 spans a request at most, of 8,192; 4,500
      // spans are 2.5 MB, within the byte bound.
      {"the doors' default, spans of 40 attributes", 0, 40, 100, 45, 2},
      {"a lower bound, several records a request", 1000, 16, 5, 40, 8},
      {"a record alone past the bound", 100, 16, 5, 6, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClearDir();
    std::string bytes = FileHeader();
    for (std::uint64_t r = 0; r < row.records; ++r) {
      bytes += Records(Scap::Format::kOtlpProtobuf,
                       OtlpBody(1 + r * row.perRecord, row.perRecord, row.attributes));
    }
    Append(dir_ / CaptureName(1), bytes);
    Otlp::Limits doors;
    if (row.maxElements != 0) doors.maxElements = row.maxElements;
    Forward::Pace pace = kPace;
    pace.maxSpans = 8192;
    pace.maxElements = doors.maxElements;
    auto state = std::make_shared<FakeSender::State>();
    {
      Sorn::MutexLock lock(state->mutex);
      state->keepRequests = true;
    }
    const std::uint64_t spans = row.records * row.perRecord;
    auto forwarder = Make(state, {}, pace);
    forwarder->Start();
    ASSERT_TRUE(WaitUntil([&] { return Received(*state) == spans; }));
    forwarder->Stop();
    Sorn::MutexLock lock(state->mutex);
    EXPECT_EQ(state->received, Ids(1, spans));
    if (row.requests == 0) {
      EXPECT_EQ(state->requests.size(), row.records);
      continue;
    }
    EXPECT_GE(state->requests.size(), row.requests);
    for (const std::string& request : state->requests) {
      EXPECT_TRUE(Otlp::Decode(Otlp::Encoding::kProtobuf, request, doors).ok)
          << SpanIds(request).size() << " spans";
    }
  }
}

// Retryable answers are tried again, after at least what the backend asked
// for (within the backoff's cap), and show "forward" waiting for the retry
// with the reason until one is sent; rejections and partial successes count
// their spans and move on.
TEST_F(ForwarderDir, RetriesThenCountsRejectionsAndPartialSuccess) {
  WriteFile(1, 1, 30, 10);
  auto state = std::make_shared<FakeSender::State>();
  {
    Sorn::MutexLock lock(state->mutex);
    state->script = {
        Answer(Kind::kRetryable, "connection refused"),
        Answer(Kind::kRetryable, "503 Service Unavailable", 0, std::chrono::milliseconds(200)),
        Answer(Kind::kSent), Answer(Kind::kRejected, "404 Not Found"),
        Answer(Kind::kPartial, "3 spans too old", 3)};
    state->hang = true;
  }
  Forward::Pace pace = kPace;
  pace.maxBackoff = std::chrono::milliseconds(300);
  auto forwarder = Make(state, {}, pace);
  const auto& door = *forwarder->GetStates().front();
  EXPECT_EQ(door.Name(), "forward");
  EXPECT_FALSE(door.Vital());
  std::vector<std::pair<Sorn::DoorState::Status, std::string>> seen;
  {
    Sorn::MutexLock lock(state->mutex);
    state->onCall = [&door, &seen](std::size_t) {
      seen.emplace_back(door.GetStatus(), door.GetReason());
    };
  }
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] {
    Sorn::MutexLock lock(state->mutex);
    return state->calls == 1;
  }));
  const auto started = std::chrono::steady_clock::now();
  {
    Sorn::MutexLock lock(state->mutex);
    state->hang = false;
  }
  state->changed.NotifyAll();
  ASSERT_TRUE(WaitUntil([&] { return Received(*state) == 20; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  const auto& counters = *forwarder->GetCounters();
  ASSERT_TRUE(WaitUntil([&] { return counters.requestsPartial.load() == 1; }));
  forwarder->Stop();
  EXPECT_EQ(door.GetStatus(), Sorn::DoorState::Status::kUp);
  using Status = Sorn::DoorState::Status;
  ASSERT_GE(seen.size(), 4u);
  const std::regex waiting(
      "waiting for a retry until \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d"
      "(Z|[+-]\\d\\d:\\d\\d): (.*)");
  for (const auto& [at, reason] :
       {std::pair{1, "connection refused"}, std::pair{2, "503 Service Unavailable"}}) {
    std::smatch match;
    EXPECT_EQ(seen[at].first, Status::kDown);
    ASSERT_TRUE(std::regex_match(seen[at].second, match, waiting)) << seen[at].second;
    EXPECT_EQ(match[2], reason);
  }
  EXPECT_EQ(seen[3].first, Status::kUp);
  EXPECT_EQ(counters.retries.load(), 2u);
  EXPECT_EQ(counters.requestsFailed.load(), 2u);
  EXPECT_EQ(counters.requestsRejected.load(), 1u);
  EXPECT_EQ(counters.spansRejected.load(), 13u);
  EXPECT_EQ(counters.spansSent.load(), 17u);
  std::string error;
  EXPECT_EQ(Forward::LoadPosition(dir_.string(), error)->offset,
            fs::file_size(dir_ / CaptureName(1)));
}

// A failure is logged when its reason appears, not at every try: a wrong
// CA retried for hours is one line, and a new reason (or the same after the
// backend answered) is logged at once, with the tries left out.
TEST_F(ForwarderDir, LogsAFailureWhenItsReasonAppears) {
  WriteFile(1, 1, 20, 10);
  auto state = std::make_shared<FakeSender::State>();
  {
    Sorn::MutexLock lock(state->mutex);
    state->script = {Answer(Kind::kRetryable, "certificate verify failed"),
                     Answer(Kind::kRetryable, "certificate verify failed"),
                     Answer(Kind::kRetryable, "certificate verify failed"),
                     Answer(Kind::kRetryable, "connection refused"),
                     Answer(Kind::kSent),
                     Answer(Kind::kRetryable, "connection refused")};
  }
  LogCapture log;
  auto forwarder = Make(state);
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Received(*state) == 20; }));
  forwarder->Stop();
  std::vector<std::string> lines;
  for (const auto& line : log.Lines("Forward")) {
    if (line.message.starts_with("Cannot forward")) lines.push_back(line.message);
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "Cannot forward to http://backend:4318: certificate verify failed; tried again.",
                "Cannot forward to http://backend:4318: connection refused; tried again (2 such "
                "line(s) left out).",
                "Cannot forward to http://backend:4318: connection refused; tried again."}));
}

// A stop while the backend hangs cancels the request at once and keeps the
// position before it: the next start sends those spans.
TEST_F(ForwarderDir, StopDuringAHangingRequestKeepsItsSpans) {
  WriteFile(1, 1, 5, 5);
  auto state = std::make_shared<FakeSender::State>();
  {
    Sorn::MutexLock lock(state->mutex);
    state->hang = true;
  }
  auto forwarder = Make(state);
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] {
    Sorn::MutexLock lock(state->mutex);
    return state->calls == 1;
  }));
  forwarder->Stop();
  EXPECT_EQ(forwarder->GetCounters()->spansSent.load(), 0u);
  std::string error;
  const auto saved = Forward::LoadPosition(dir_.string(), error);
  EXPECT_TRUE(!saved || saved->offset == 0);

  auto again = std::make_shared<FakeSender::State>();
  auto next = Make(again);
  next->Start();
  ASSERT_TRUE(WaitUntil([&] { return Received(*again) == 5; }));
  next->Stop();
}

// The store keeps unsent files past its count while they fit the bytes;
// past them the oldest goes and its spans are counted lost exactly, but
// not the files the reader has opened (their spans are on their way). Files the
// forwarder has acknowledged go by the count alone.
TEST_F(ForwarderDir, TheStoreHoldsTheBacklogUpToItsBytes) {
  for (std::int64_t n = 1; n <= 5; ++n) WriteFile(n, 100 * n, 7, 7);
  const std::uint64_t fileBytes = fs::file_size(dir_ / CaptureName(1));
  ASSERT_FALSE(Forward::SavePosition(dir_.string(), {2, 0}));
  auto backlog = std::make_shared<Forward::Backlog>(dir_.string(), 2 * fileBytes);
  EXPECT_EQ(backlog->Start(), (Position{2, 0}));
  backlog->CountLost();  // the forwarder's thread runs
  FileStore store("SpanFileStore", 1, {}, backlog->Hold());
  const auto stored = [&] {
    std::vector<std::string> names;
    for (const auto& path : store.GetFiles()) names.push_back(fs::path(path).filename().string());
    return names;
  };
  store.Add((dir_ / CaptureName(1)).string());  // sent
  store.Add((dir_ / CaptureName(2)).string());
  EXPECT_EQ(stored(), (std::vector<std::string>{CaptureName(2)}));
  store.Add((dir_ / CaptureName(3)).string());
  EXPECT_EQ(stored(), (std::vector<std::string>{CaptureName(2), CaptureName(3)}));
  EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 0u);
  store.Add((dir_ / CaptureName(4)).string());
  EXPECT_EQ(stored(), (std::vector<std::string>{CaptureName(3), CaptureName(4)}));
  // The store's loop only gives the deleted file a second name; the
  // forwarder's thread counts it and lets it go.
  EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 0u);
  EXPECT_TRUE(fs::exists(dir_ / "forward-lost-2.scap"));
  backlog->CountLost();
  EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 7u);
  EXPECT_FALSE(fs::exists(dir_ / "forward-lost-2.scap"));
  EXPECT_FALSE(backlog->Claim(2));  // deleted and counted: never read

  // 3 read into the request on its way, 4 open: neither is lost when deleted.
  ASSERT_TRUE(backlog->Claim(3));
  ASSERT_TRUE(backlog->Claim(4));
  store.Add((dir_ / CaptureName(5)).string());
  EXPECT_EQ(stored(), (std::vector<std::string>{CaptureName(4), CaptureName(5)}));
  EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 7u);

  backlog->Acknowledge({5, 0});
  store.Prune();
  backlog->CountLost();
  EXPECT_EQ(stored(), (std::vector<std::string>{CaptureName(5)}));
  EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 7u);
}

// A torn last record the start cuts (the service was killed while writing
// it) is counted lost when its file is not forwarded yet, with a warning;
// in a file already forwarded it is not the forwarder's.
TEST_F(ForwarderDir, ATornRecordTheStartCutsIsCountedLostWhenUnsent) {
  const std::string torn = Records(Scap::Format::kOtlpProtobuf, OtlpBody(900, 10));
  for (const std::int64_t n : {1, 2}) {
    WriteFile(n, 100 * n, 7, 7);
    Append(dir_ / CaptureName(n), torn.substr(0, torn.size() / 2));
  }
  ASSERT_FALSE(Forward::SavePosition(dir_.string(), {2, 0}));
  auto backlog = std::make_shared<Forward::Backlog>(dir_.string(), 1 << 30);
  {
    SpanFileStoreService store(dir_.string(), 10, 1, std::chrono::minutes(1), backlog->Hold());
    EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 1u);
  }
  // Both cut; and what is left of the unsent one is forwarded whole.
  auto state = std::make_shared<FakeSender::State>();
  auto forwarder = Make(state, backlog);
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Received(*state) >= 7; }));
  forwarder->Stop();
  {
    Sorn::MutexLock lock(state->mutex);
    EXPECT_EQ(state->received, Ids(200, 7));
  }
  EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 1u);
}

// A second name an earlier run left uncounted (it ended first) is counted
// by the next one.
TEST_F(ForwarderDir, AnUncountedLossOfAnEarlierRunIsCountedAtTheNext) {
  WriteFile(1, 100, 7, 7);
  fs::rename(dir_ / CaptureName(1), dir_ / "forward-lost-1.scap");
  Forward::Backlog backlog(dir_.string(), 1 << 20);
  backlog.CountLost();
  EXPECT_EQ(backlog.GetCounters()->spansLost.load(), 7u);
  EXPECT_FALSE(fs::exists(dir_ / "forward-lost-1.scap"));
}

// The store deletes files the reader holds (1 open earlier, its rest in the
// request on its way; 2 open): they are read on through their descriptors.
// A process that ends before the backend acknowledged them (kill -9) leaves
// their unsent rest where the saved position cannot find it; the next start
// counts it lost, from the saved position on, and nothing of a file that
// was acknowledged, or that is still in capture under its own name.
TEST_F(ForwarderDir, AFileDeletedUnderTheReaderIsCountedAfterACrash) {
  const struct {
    const char* name;
    std::optional<Position> acknowledged;  // before the end
    bool relinked;                         // spans-2 back: the end came before the store's unlink
    std::uint64_t lost;
  } rows[] = {
      {"the end before any acknowledgement", std::nullopt, false, 4 + 5},
      {"file 1 acknowledged", Position{2, 0}, false, 5},
      {"both acknowledged", Position{3, 0}, false, 0},
      {"file 2 still in capture", std::nullopt, true, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClearDir();
    WriteFile(1, 100, 7, 1);
    WriteFile(2, 200, 5, 5);
    WriteFile(3, 300, 4, 4);
    // Acknowledged and saved: the first three records of file 1.
    std::uint64_t offset = FileHeader().size();
    for (std::uint64_t id = 100; id < 103; ++id) {
      offset += Records(Scap::Format::kOtlpProtobuf, OtlpBody(id, 1)).size();
    }
    ASSERT_FALSE(Forward::SavePosition(dir_.string(), {1, offset}));
    {
      auto backlog = std::make_shared<Forward::Backlog>(dir_.string(), 0);
      FileStore store("SpanFileStore", 1, {}, backlog->Hold());
      ASSERT_TRUE(backlog->Claim(1));
      ASSERT_TRUE(backlog->Claim(2));
      const std::string second = (dir_ / CaptureName(2)).string() + ".copy";
      if (row.relinked) fs::copy_file(dir_ / CaptureName(2), second);
      for (std::int64_t n = 1; n <= 3; ++n) store.Add((dir_ / CaptureName(n)).string());
      ASSERT_FALSE(fs::exists(dir_ / CaptureName(1)));
      ASSERT_FALSE(fs::exists(dir_ / CaptureName(2)));
      backlog->CountLost();
      EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 0u);  // on their way
      if (row.acknowledged) backlog->Acknowledge(*row.acknowledged);
      EXPECT_EQ(backlog->Holding(), row.lost > 0);
      if (row.relinked) fs::rename(second, dir_ / CaptureName(2));
    }
    // The next start.
    if (row.acknowledged) {
      ASSERT_FALSE(Forward::SavePosition(dir_.string(), *row.acknowledged));
    }
    Forward::Backlog next(dir_.string(), 0);
    next.CountLost();
    EXPECT_EQ(next.GetCounters()->spansLost.load(), row.lost);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("forward-"))
          << entry.path().filename();
    }
  }
}

// While the store has deleted a file the reader holds, the position is
// saved after every acknowledged request, not once in a while: a crash then
// counts lost only what the backend had not acknowledged.
TEST_F(ForwarderDir, APositionIsSavedAfterEveryRequestWhileAFileIsHeld) {
  WriteFile(1, 1, 30, 10);
  WriteFile(2, 31, 10, 10);
  const std::uint64_t record = Records(Scap::Format::kOtlpProtobuf, OtlpBody(1, 10)).size();
  auto backlog = std::make_shared<Forward::Backlog>(dir_.string(), 0);
  FileStore store("SpanFileStore", 1, {}, backlog->Hold());
  Forward::Pace pace = kPace;
  pace.saveEvery = std::chrono::hours(1);
  auto state = std::make_shared<FakeSender::State>();
  std::vector<std::optional<Position>> saved;  // at the start of each request
  {
    Sorn::MutexLock lock(state->mutex);
    state->onCall = [&](std::size_t call) {
      std::string error;
      saved.push_back(Forward::LoadPosition(dir_.string(), error));
      // The reader holds file 1: the store, past its bound, deletes it.
      if (call == 1) {
        store.Add((dir_ / CaptureName(1)).string());
        store.Add((dir_ / CaptureName(2)).string());
      }
    };
  }
  auto forwarder = Make(state, backlog, pace);
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Received(*state) == 40; }));
  forwarder->Stop();
  const std::uint64_t header = FileHeader().size();
  EXPECT_EQ(saved,
            (std::vector<std::optional<Position>>{std::nullopt, Position{1, header + record, 10},
                                                  Position{1, header + 2 * record, 20},
                                                  Position{1, header + 3 * record, 30}}));
  EXPECT_EQ(backlog->GetCounters()->spansLost.load(), 0u);
}

// While the backend is away the oldest unsent record's age is the capture
// files' (a forwarder behind reads a record only just before sending it):
// at least the age of the finished file that holds it, compressed or not,
// and no older than that once the file before it has been sent.
TEST_F(ForwarderDir, TheOldestUnsentAgeIsTheFilesWhileTheBackendIsAway) {
  // A compressed file of many gzip members (each trailer telling only its
  // own size), as the store writes a file past kGzipMemberSize: its
  // requests of 10 spans.
  const std::uint64_t large = 10 * (kGzipMemberSize * 3 / 2 / OtlpBody(1, 10).size() + 1);
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const struct {
    const char* name;
    std::uint64_t spans;  // in the compressed file
    std::uint64_t requestsSent;
    seconds age;
    milliseconds lookEvery;  // 0: the directory looked at after every send
  } rows[] = {
      {"nothing sent", 20, 0, seconds(600), milliseconds(0)},
      {"half the compressed file sent", 20, 1, seconds(600), milliseconds(0)},
      {"the compressed file sent", 20, 2, seconds(300), milliseconds(0)},
      {"part of a file of many members sent", large, large / 20, seconds(600), milliseconds(0)},
      {"a file of many members sent", large, large / 10, seconds(300), milliseconds(0)},
      // Sent between two looks: the next file's age at once, not the sent
      // file's until the next look.
      {"the compressed file sent, no look due", 20, 2, seconds(300), hours(1)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClearDir();
    WriteFile(1, 1, row.spans, 10);
    WriteFile(2, row.spans + 1, 10, 10);
    WriteFile(3, row.spans + 11, 10, 10);
    // As the store compresses it.
    std::string gz;
    ASSERT_FALSE(CompressFile((dir_ / CaptureName(1)).string(), gz));
    fs::remove(dir_ / CaptureName(1));
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(gz, now - std::chrono::seconds(600));
    fs::last_write_time(dir_ / CaptureName(2), now - std::chrono::seconds(300));

    auto state = std::make_shared<FakeSender::State>();
    {
      Sorn::MutexLock lock(state->mutex);
      for (std::uint64_t i = 0; i < row.requestsSent; ++i) {
        state->script.push_back(Answer(Kind::kSent));
      }
      state->down = true;
    }
    Forward::Pace pace = kPace;
    pace.maxBackoff = std::chrono::milliseconds(10);
    // With a look after every send, once the backend fails the gauge
    // tells what its last success left.
    pace.lookEvery = row.lookEvery;
    auto forwarder = Make(state, {}, pace);
    const auto& counters = *forwarder->GetCounters();
    const auto oldest = [&] { return std::chrono::nanoseconds(counters.oldestUnsent.load()); };
    forwarder->Start();
    ASSERT_TRUE(WaitUntil([&] {
      Sorn::MutexLock lock(state->mutex);
      return state->calls > row.requestsSent;
    }));
    EXPECT_TRUE(WaitUntil([&] {
      return oldest() >= row.age && oldest() < row.age + std::chrono::seconds(60);
    })) << oldest().count();
    {
      Sorn::MutexLock lock(state->mutex);
      state->down = false;
    }
    ASSERT_TRUE(WaitUntil([&] { return Received(*state) == row.spans + 20; }));
    EXPECT_TRUE(WaitUntil([&] { return oldest().count() == 0; })) << oldest().count();
    forwarder->Stop();
  }
}

namespace {

// The state gauges of pylo_forward_state: the one set, "" for none or many.
std::string StateGauges(const Forward::Counters& counters) {
  const std::pair<const std::atomic<std::uint64_t>*, const char*> gauges[] = {
      {&counters.stateStarting, "starting"},
      {&counters.stateOk, "ok"},
      {&counters.stateWaiting, "waiting"},
      {&counters.stateHeld, "held"},
      {&counters.stateDown, "down"}};
  std::string set;
  for (const auto& [gauge, name] : gauges) {
    if (gauge->load() == 1) set += set.empty() ? name : "+";
  }
  return set.find('+') == std::string::npos ? set : "";
}

// The line saying forwarding resumed: its tries, and how long it took and
// waited, in ms.
struct Resumed {
  std::uint64_t tries = 0;
  double took = 0;
  double waited = 0;
};
std::optional<Resumed> ResumedLine(const LogCapture& log) {
  const std::regex line(
      "Forwarding to http://backend:4318 resumed after ([0-9.]+) (ms|s): ([0-9]+) tr(y|ies) "
      "failed, ([0-9.]+) (ms|s) of it waiting to try again\\.");
  for (const auto& logged : log.Lines("Forward")) {
    std::smatch match;
    if (!std::regex_match(logged.message, match, line)) continue;
    const auto ms = [&](int value, int unit) {
      return std::stod(match[value]) * (match[unit] == "s" ? 1000 : 1);
    };
    return Resumed{std::stoull(match[3]), ms(1, 2), ms(5, 6)};
  }
  return std::nullopt;
}

}  // namespace

// The backend refusing the credentials (401, 403, UNAUTHENTICATED,
// PERMISSION_DENIED) holds the spans instead of dropping them: the request
// is tried again with the backoff, "forward" shows it held with the reason,
// nothing is counted rejected, and once a try passes every span arrives,
// once, and a line says after how long, how many tries and how much waiting.
TEST_F(ForwarderDir, RefusedCredentialsHoldTheSpansUntilATryPasses) {
  WriteFile(1, 1, 20, 10);
  auto state = std::make_shared<FakeSender::State>();
  {
    Sorn::MutexLock lock(state->mutex);
    for (int i = 0; i < 3; ++i) {
      state->script.push_back(Answer(Kind::kUnauthorized, "HTTP 401: token expired"));
    }
  }
  Forward::Pace pace = kPace;
  pace.firstBackoff = pace.maxBackoff = std::chrono::milliseconds(100);
  auto forwarder = Make(state, {}, pace);
  const auto& door = *forwarder->GetStates().front();
  const auto& counters = *forwarder->GetCounters();
  EXPECT_EQ(StateGauges(counters), "starting");
  std::vector<std::pair<std::string, std::string>> seen;  // at each call: gauge, reason
  {
    Sorn::MutexLock lock(state->mutex);
    state->onCall = [&](std::size_t) {
      seen.emplace_back(StateGauges(counters), door.GetReason());
    };
  }
  LogCapture log;
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Received(*state) == 20; }));
  ASSERT_TRUE(WaitUntil([&] { return ResumedLine(log).has_value(); }));
  forwarder->Stop();
  {
    Sorn::MutexLock lock(state->mutex);
    EXPECT_EQ(state->received, Ids(1, 20));
  }
  EXPECT_EQ(counters.spansRejected.load(), 0u);
  EXPECT_EQ(counters.spansSent.load(), 20u);
  EXPECT_EQ(counters.requestsUnauthorized.load(), 3u);
  EXPECT_EQ(counters.requestsRejected.load(), 0u);
  EXPECT_EQ(counters.retries.load(), 3u);
  EXPECT_EQ(StateGauges(counters), "ok");
  ASSERT_GE(seen.size(), 4u);
  const std::regex held(
      "held: the backend refuses this service's credentials: HTTP 401: token expired; tried "
      "again at [0-9T:+-]+Z?");
  for (std::size_t call = 1; call <= 3; ++call) {
    EXPECT_EQ(seen[call].first, "held");
    EXPECT_TRUE(std::regex_match(seen[call].second, held)) << seen[call].second;
  }
  std::vector<std::pair<int, std::string>> lines;
  for (const auto& line : log.Lines("Forward")) lines.emplace_back(line.severity, line.message);
  EXPECT_EQ(lines.front(),
            std::make_pair(static_cast<int>(kError),
                           std::string("Cannot forward to http://backend:4318: the backend "
                                       "refuses this service's credentials: HTTP 401: token "
                                       "expired; tried again.")));
  // Three tries failed, each followed by 50-100 ms of waiting.
  const Resumed resumed = *ResumedLine(log);
  EXPECT_EQ(resumed.tries, 3u);
  EXPECT_GE(resumed.waited, 150);
  EXPECT_GE(resumed.took, resumed.waited);
  EXPECT_LT(resumed.took, 20'000);
}

// With several workers the requests still go in the order read, each
// acknowledged before the next goes, and the position saved never passes a
// request the backend has not answered for, whatever a worker or the
// backend does meanwhile: the same spans arrive, in the same order, as with
// one worker. The workers hold a few requests ahead of the sender, never the
// backlog.
TEST_F(ForwarderDir, WorkersSendInOrderAndThePositionFollowsTheAcknowledged) {
  // 100 records of 2 spans, requests of 5 records: the third holds 21-30,
  // the fourth 31-40, the fifth 41-50.
  constexpr std::uint64_t kSpans = 200;
  const struct {
    const char* name;
    std::size_t workers;
    std::uint64_t slowFrom = 0;      // a worker makes this request's body slowly
    std::uint64_t refusedSpan = 0;   // a request holding it is refused whole
    std::uint64_t unauthorized = 0;  // a request holding it is refused 401 three times
    bool stopWhileHeld = false;      // stopped while the slow body is made
  } rows[] = {
      {"one worker", 1},
      {"a slow worker on an early request", 3, 21},
      {"a refused request split while later ones wait", 3, 0, 35},
      {"a hold on 401 with requests prepared behind it", 3, 0, 0, 41},
      {"a stop while workers hold requests", 3, 21, 0, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClearDir();
    WriteFile(1, 1, kSpans, 2);
    Forward::Pace pace = kPace;
    pace.workers = row.workers;
    pace.linger = std::chrono::seconds(10);  // only full requests go
    pace.firstBackoff = pace.maxBackoff = std::chrono::milliseconds(20);
    auto state = std::make_shared<FakeSender::State>();
    bool released = false;            // the slow worker's (under state->mutex)
    int unauthorized = 0;             // answers given (under state->mutex)
    std::vector<std::string> passed;  // saved positions past an unanswered request
    const auto judge = [&](const std::vector<std::uint64_t>& ids) -> std::optional<SendResult> {
      for (const auto id : ids) {
        if (id == row.refusedSpan) return Answer(Kind::kRefusedWhole, "HTTP 400: bad span");
        if (id == row.unauthorized && unauthorized < 3) {
          ++unauthorized;
          return Answer(Kind::kUnauthorized, "HTTP 401: token expired");
        }
      }
      return std::nullopt;
    };
    const auto onSend = [&](const std::vector<std::uint64_t>& ids) {
      std::string error;
      const auto saved = Forward::LoadPosition(dir_.string(), error);
      if (!ids.empty() && saved && saved->spans > ids.front() - 1) {
        passed.push_back(std::to_string(saved->spans) + " at " + std::to_string(ids.front()));
      }
    };
    const auto prepared = [&](std::size_t at) {
      return WaitUntil([&] {
        Sorn::MutexLock lock(state->mutex);
        return state->calls == 2 && state->prepared >= at;
      });
    };
    {
      Sorn::MutexLock lock(state->mutex);
      state->judge = judge;
      state->onSend = onSend;
      if (row.slowFrom != 0) {
        state->slow = [&](const std::vector<std::uint64_t>& ids) {
          return !released && !ids.empty() && ids.front() == row.slowFrom;
        };
      }
    }
    auto forwarder = Make(state, {}, pace);
    forwarder->Start();
    std::vector<std::uint64_t> received;
    if (row.slowFrom != 0) {
      // Requests 1 and 2 answered; 3 with the slow worker, 4 to 6 made
      // behind it: the window (a request a worker and the sender's), and
      // no more.
      ASSERT_TRUE(prepared(6));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      {
        Sorn::MutexLock lock(state->mutex);
        EXPECT_EQ(state->prepared, 6u);
        EXPECT_EQ(state->calls, 2u);
      }
      std::string error;
      const auto saved = Forward::LoadPosition(dir_.string(), error);
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->spans, 20u);
      if (row.stopWhileHeld) {
        forwarder->Stop();
        EXPECT_EQ(Forward::LoadPosition(dir_.string(), error), saved);
        {
          Sorn::MutexLock lock(state->mutex);
          received = state->received;
        }
        // The next start sends from the acknowledged position on.
        state = std::make_shared<FakeSender::State>();
        {
          Sorn::MutexLock lock(state->mutex);
          state->onSend = onSend;
        }
        forwarder = Make(state, {}, pace);
        forwarder->Start();
      } else {
        Sorn::MutexLock lock(state->mutex);
        released = true;
        state->changed.NotifyAll();
      }
    }
    const std::uint64_t rejected = row.refusedSpan != 0 ? 2 : 0;
    ASSERT_TRUE(WaitUntil([&] {
      const auto& now = *forwarder->GetCounters();
      return received.size() + now.spansSent.load() + now.spansRejected.load() == kSpans;
    }));
    forwarder->Stop();
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id = 1; id <= kSpans; ++id) {
      if (rejected == 0 || (id != row.refusedSpan && id != row.refusedSpan + 1)) {
        expected.push_back(id);
      }
    }
    Sorn::MutexLock lock(state->mutex);
    received.insert(received.end(), state->received.begin(), state->received.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(passed, std::vector<std::string>{});
    EXPECT_EQ(state->wrongBodies, 0u);
    EXPECT_EQ(forwarder->GetCounters()->spansRejected.load(), rejected);
    std::string error;
    EXPECT_EQ(Forward::LoadPosition(dir_.string(), error),
              (Position{1, fs::file_size(dir_ / CaptureName(1)), kSpans}));
  }
}

// A delay the backend asks for is honoured up to the cap, never past it:
// a Retry-After or RetryInfo of a year costs one wait of the cap.
TEST_F(ForwarderDir, ADelayAskedForIsHonouredUpToTheCap) {
  WriteFile(1, 1, 10, 10);
  auto state = std::make_shared<FakeSender::State>();
  {
    Sorn::MutexLock lock(state->mutex);
    state->script = {Answer(Kind::kRetryable, "HTTP 503", 0, std::chrono::hours(24 * 365))};
  }
  Forward::Pace pace = kPace;
  pace.maxBackoff = std::chrono::milliseconds(100);
  auto forwarder = Make(state, {}, pace);
  const auto started = std::chrono::steady_clock::now();
  forwarder->Start();
  ASSERT_TRUE(WaitUntil([&] { return Received(*state) == 10; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  forwarder->Stop();
}

// A request the backend refuses whole (400, INVALID_ARGUMENT, ...) is sent
// again in halves down to the records it refuses: only those are counted
// rejected, every other span arrives once, in order, in at most 2n - 1
// answers for n records, and one line says what the split came to. A
// request of one record refused whole is rejected as any other.
TEST_F(ForwarderDir, ARequestRefusedWholeIsSplitDownToTheRecordsRefused) {
  constexpr std::uint64_t kRecords = 16;  // of 2 spans each, ids 1 to 32
  const struct {
    const char* name;
    std::set<std::uint64_t> marked;  // spans the backend refuses a request for
    std::uint64_t maxSpans;          // of a request
    std::uint64_t splits;
    const char* logged;
  } rows[] = {
      {"none", {}, 32, 0, nullptr},
      {"one",
       {7},
       32,
       4,
       "The backend refused a request of 32 span(s) whole: HTTP 400: bad span; sent again in "
       "parts (9 request(s)), 2 of 32 span(s) rejected"},
      {"two records side by side", {5, 8}, 32, 4, "4 of 32 span(s) rejected"},
      {"the first and the last", {1, 32}, 32, 7, "4 of 32 span(s) rejected"},
      {"every record",
       {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31},
       32,
       kRecords - 1,
       "32 of 32 span(s) rejected"},
      {"requests of one record",
       {7},
       2,
       0,
       "The backend rejected a request: 2 of 2 span(s) rejected: HTTP 400: bad span"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClearDir();
    WriteFile(1, 1, 2 * kRecords, 2);
    std::set<std::uint64_t> refused;  // the marked spans' records
    for (const auto id : row.marked) refused.insert({id - (id - 1) % 2, id - (id - 1) % 2 + 1});
    auto state = std::make_shared<FakeSender::State>();
    {
      Sorn::MutexLock lock(state->mutex);
      state->judge = [&row](const std::vector<std::uint64_t>& ids) -> std::optional<SendResult> {
        for (const auto id : ids) {
          if (row.marked.contains(id)) return Answer(Kind::kRefusedWhole, "HTTP 400: bad span");
        }
        return std::nullopt;
      };
    }
    Forward::Pace pace = kPace;
    pace.maxSpans = row.maxSpans;
    pace.linger = std::chrono::seconds(10);  // only full requests go: one of 32, or of 2
    LogCapture log;
    auto forwarder = Make(state, {}, pace);
    const auto& counters = *forwarder->GetCounters();
    forwarder->Start();
    ASSERT_TRUE(WaitUntil(
        [&] { return counters.spansSent.load() + counters.spansRejected.load() == 2 * kRecords; }));
    forwarder->Stop();
    std::vector<std::uint64_t> expected;
    for (std::uint64_t id = 1; id <= 2 * kRecords; ++id) {
      if (!refused.contains(id)) expected.push_back(id);
    }
    {
      Sorn::MutexLock lock(state->mutex);
      EXPECT_EQ(state->received, expected);
      EXPECT_LE(state->calls, row.maxSpans == 2 ? kRecords : 2 * kRecords - 1);
    }
    EXPECT_EQ(counters.spansRejected.load(), refused.size());
    EXPECT_EQ(counters.requestsRejected.load(), refused.size() / 2);
    EXPECT_EQ(counters.requestsSplit.load(), row.splits);
    std::string error;
    EXPECT_EQ(Forward::LoadPosition(dir_.string(), error),
              (Position{1, fs::file_size(dir_ / CaptureName(1)), 2 * kRecords}));
    std::vector<std::string> lines;
    for (const auto& line : log.Lines("Forward")) lines.push_back(line.message);
    if (row.logged == nullptr) {
      EXPECT_EQ(lines, std::vector<std::string>{});
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(row.logged), std::string::npos) << lines[0];
    }
  }
}

// The backend is looked at when the forwarder starts, before any span: one
// that cannot be reached shows "forward" down with the reason and is looked
// at again with the backoff, so that it shows up once it is there, nothing
// sent meanwhile.
TEST_F(ForwarderDir, TheBackendIsLookedAtBeforeAnySpan) {
  auto state = std::make_shared<FakeSender::State>();
  {
    Sorn::MutexLock lock(state->mutex);
    state->probes = {Answer(Kind::kRetryable, "connection refused to backend:4318"),
                     Answer(Kind::kRetryable, "connection refused to backend:4318")};
  }
  Forward::Pace pace = kPace;
  pace.firstBackoff = pace.maxBackoff = std::chrono::milliseconds(400);
  LogCapture log;
  auto forwarder = Make(state, {}, pace);
  const auto& door = *forwarder->GetStates().front();
  const auto& counters = *forwarder->GetCounters();
  EXPECT_EQ(door.GetStatus(), Sorn::DoorState::Status::kStarting);
  forwarder->Start();
  using Status = Sorn::DoorState::Status;
  ASSERT_TRUE(WaitUntil([&] {
    return door.GetStatus() == Status::kDown &&
           door.GetReason() == "connection refused to backend:4318";
  }));
  EXPECT_EQ(StateGauges(counters), "down");
  ASSERT_TRUE(WaitUntil([&] { return door.GetStatus() == Status::kUp; }));
  EXPECT_EQ(StateGauges(counters), "ok");
  ASSERT_TRUE(WaitUntil([&] { return ResumedLine(log).has_value(); }));
  forwarder->Stop();
  Sorn::MutexLock lock(state->mutex);
  EXPECT_EQ(state->probed, 3u);
  EXPECT_EQ(state->calls, 0u);
  EXPECT_EQ(counters.requestsFailed.load(), 0u);
  EXPECT_EQ(ResumedLine(log)->tries, 2u);
  std::size_t failures = 0;
  for (const auto& line : log.Lines("Forward")) {
    failures += line.message ==
                "Cannot forward to http://backend:4318: connection refused to backend:4318; tried "
                "again.";
  }
  EXPECT_EQ(failures, 1u);
}

// Every capture file accounted for, exactly: files the store counted as it
// compressed them (its manifest, read again at the next start) are then
// deleted, cut, replaced or found behind a position that does not fit them.
// What arrives is every span not acknowledged before, less the count lost,
// nothing twice, and the lines say what the counter counts.
TEST_F(ForwarderDir, EveryCaptureFileIsAccountedForExactly) {
  const auto header = FileHeader().size();
  const auto record = Records(Scap::Format::kOtlpProtobuf, OtlpBody(1000, 2)).size();
  // File n holds the ids from 1000 n on; file 2 is large enough that half
  // of its ".gz" still gives records, file 3 holds a span a record.
  const std::uint64_t spans[] = {0, 10, 600, 10, 10, 10};
  const auto gz = [this](std::int64_t n) { return dir_ / (CaptureName(n) + ".gz"); };
  const auto cut = [](const fs::path& path) { fs::resize_file(path, fs::file_size(path) / 2); };
  constexpr std::uint64_t kUnread = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    std::optional<Position> saved;      // before the store counts the files
    std::function<void()> fault;        // after
    std::uint64_t lost;                 // kUnread: every span that does not arrive
    std::vector<std::uint64_t> unsent;  // ids that never arrive, when known
    const char* said;                   // a line of the row
    bool exact = true;                  // false: at least what is known is counted
    std::uint64_t earlier = 0;          // counted lost by an earlier run
  } rows[] = {
      {"a position past the newest file",
       Position{99, 0, 0},
       [] {},
       0,
       {},
       "The forwarding position (capture file 99, offset 0) is past the newest capture file"},
      {"a gap: a file deleted unread", std::nullopt, [&] { fs::remove(gz(2)); }, 600,
       Ids(2000, 600),
       "spans-2.scap`: it is gone, deleted before it was forwarded; 600 span(s) counted lost"},
      {"the position's file deleted", Position{2, header + 2 * record, 4},
       [&] { fs::remove(gz(2)); }, 596, Ids(2004, 596), "596 span(s) counted lost"},
      {"a .gz cut in half",
       std::nullopt,
       [&] { cut(gz(2)); },
       kUnread,
       {},
       "spans-2.scap.gz`: the compressed file is cut short;"},
      {"a file replaced by a copy of another", std::nullopt,
       [&] { fs::copy_file(gz(2), gz(3), fs::copy_options::overwrite_existing); }, 10,
       Ids(3000, 10), "spans-3.scap.gz`: it is not the file the store wrote"},
      // Shorter than the bytes checked: it cannot be told from the file cut.
      {"a file replaced by a shorter copy of another", std::nullopt,
       [&] { fs::copy_file(gz(1), gz(3), fs::copy_options::overwrite_existing); }, 10,
       Ids(3000, 10), "spans-3.scap.gz`: it is cut within its first bytes"},
      {"a position inside a record",
       Position{1, header + record + 3, 2},
       [] {},
       0,
       {},
       "is inside a record of capture file"},
      {"a position past the end of its file", Position{1, 1 << 20, 4}, [] {}, 6, Ids(1004, 6),
       "spans-1.scap.gz`: it ends before the last of the records the store counted in it; 6 "
       "span(s) counted lost"},
      // Not known exactly: what is known is counted, at least 1 a cut.
      {"a file without a manifest line, cut",
       std::nullopt,
       [&] {
         DropManifestLine(3);
         cut(gz(3));
       },
       1,
       {},
       "spans-3.scap.gz`: the compressed file is cut short; 1 span(s) counted lost",
       false},
      // Handed over, deleted before it was counted: a span a record.
      {"a file deleted before it was counted", std::nullopt,
       [&] {
         DropManifestLine(2);
         Append(dir_ / Forward::kManifestFile, "2 300\n");
         fs::remove(gz(2));
       },
       300, Ids(2000, 600), "deleted before it was forwarded or its spans counted", false},
      // Counted lost by the run that deleted it (past the backlog's bound,
      // below the reserve), not again by the next, which finds it gone.
      {"a file an earlier run deleted and counted lost", Position{1, 1 << 20, 10},
       [&] {
         Forward::Backlog earlier(dir_.string(), 1 << 30, Forward::DiskReserve{}, nullptr);
         earlier.Hold().lost(gz(2).string(), HoldLimit::kBytes);
         EXPECT_EQ(earlier.GetCounters()->spansLost.load(), 600u);
         fs::remove(gz(2));
         // A file deleted while a run held it, whose crash left it a
         // second name: counted by the next start.
         fs::create_hard_link(gz(3), dir_ / "forward-held-3.scap.gz");
         fs::remove(gz(3));
         Forward::Backlog next(dir_.string(), 1 << 30, Forward::DiskReserve{}, nullptr);
         EXPECT_EQ(next.GetCounters()->spansLost.load(), 10u);
       },
       0,
       [&] {
         auto ids = Ids(2000, 600);
         for (const auto id : Ids(3000, 10)) ids.push_back(id);
         return ids;
       }(),
       nullptr, true, 610},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClearDir();
    for (std::int64_t n = 1; n <= 4; ++n) WriteFile(n, 1000 * n, spans[n], n == 3 ? 1 : 2);
    std::vector<std::uint64_t> acknowledged;
    if (row.saved) {
      ASSERT_FALSE(Forward::SavePosition(dir_.string(), *row.saved));
      if (row.saved->file < 99) {
        for (std::int64_t n = 1; n <= row.saved->file; ++n) {
          const auto ids = Ids(1000 * n, n < row.saved->file ? spans[n] : row.saved->spans);
          acknowledged.insert(acknowledged.end(), ids.begin(), ids.end());
        }
      }
    }
    {
      Forward::Backlog counting(dir_.string(), 1 << 30, Forward::DiskReserve{}, nullptr);
      // Numbers never go on below a saved position.
      EXPECT_EQ(StoreAndCount(dir_.string(), counting),
                CaptureName(std::max<std::int64_t>(row.saved ? row.saved->file : 0, 4) + 1));
    }
    for (std::int64_t n = 1; n <= 4; ++n) ASSERT_TRUE(fs::exists(gz(n))) << n;
    row.fault();
    // The file being written, read last.
    WriteFile(5, 5000, spans[5], 2);

    LogCapture log;
    auto state = std::make_shared<FakeSender::State>();
    Forward::Pace pace = kPace;
    pace.maxSpans = 1000;
    auto forwarder = Make(state, {}, pace);
    const auto arrived = [&] {
      Sorn::MutexLock lock(state->mutex);
      return std::set<std::uint64_t>(state->received.begin(), state->received.end());
    };
    forwarder->Start();
    ASSERT_TRUE(WaitUntil([&] { return arrived().contains(5009); }));
    forwarder->Stop();

    std::set<std::uint64_t> expected;
    for (std::uint64_t n = 1; n <= 5; ++n) {
      for (const auto id : Ids(1000 * n, spans[n])) expected.insert(id);
    }
    for (const auto id : acknowledged) expected.erase(id);
    const std::set<std::uint64_t> received = arrived();
    const std::uint64_t lost = forwarder->GetCounters()->spansLost.load();
    EXPECT_EQ(lost, row.lost == kUnread ? expected.size() - received.size() : row.lost);
    if (row.exact) {
      EXPECT_EQ(received.size() + lost + row.earlier, expected.size());
    } else {
      EXPECT_LT(received.size() + lost, expected.size());
    }
    for (const auto id : row.unsent) expected.erase(id);
    for (const auto id : received) EXPECT_TRUE(expected.contains(id)) << id;
    if (!row.unsent.empty()) {
      EXPECT_EQ(received, expected);
    }
    {
      Sorn::MutexLock lock(state->mutex);
      EXPECT_EQ(state->received.size(), received.size());  // nothing twice
    }
    EXPECT_EQ(SpansSaidLost(log), lost);
    if (row.said != nullptr) {
      EXPECT_TRUE(Said(log, row.said)) << row.said;
    }
  }
}

// Whatever the counter counts, the lines say: a loss a line leaves out (one
// a minute of each kind, a few lines of single files) is said by a later
// one, at the latest at the stop. The start counts what an earlier run left
// uncounted in one line (it said the first file's spans of three).
TEST_F(ForwarderDir, TheLossLinesAddUpToTheCounter) {
  for (std::int64_t n = 1; n <= 5; ++n) WriteFile(n, 100 * n, 7, 7);
  for (std::int64_t n = 1; n <= 3; ++n) {
    fs::rename(dir_ / CaptureName(n), dir_ / ("forward-lost-" + std::to_string(n) + ".scap"));
  }
  LogCapture log;
  Forward::Backlog backlog(dir_.string(), 1 << 20, Forward::DiskReserve{}, nullptr);
  EXPECT_TRUE(Said(log, "3 capture file(s) deleted unsent, 21 span(s) lost."));
  // Within the minute: two more files past the bound, eight cut ones.
  const FileStore::Hold hold = backlog.Hold();
  for (const std::int64_t n : {4, 5})
    hold.lost((dir_ / CaptureName(n)).string(), HoldLimit::kBytes);
  const std::string torn = Records(Scap::Format::kOtlpProtobuf, OtlpBody(1, 4));
  for (int i = 0; i < 8; ++i) backlog.CountCut("cut", "cut", torn);
  constexpr std::uint64_t kLost = 5 * 7 + 8 * 4;
  EXPECT_EQ(backlog.GetCounters()->spansLost.load(), kLost);
  backlog.CountLost();  // within the minute: nothing more said
  EXPECT_LT(SpansSaidLost(log), kLost);
  backlog.SayLosses();
  EXPECT_EQ(SpansSaidLost(log), kLost);
  EXPECT_TRUE(Said(log, "2 capture file(s) deleted unsent, 14 span(s) lost."));
  EXPECT_TRUE(Said(log,
                   "Cannot forward all of 3 more capture file(s), their lines left out: 12 "
                   "span(s) counted lost."));
  EXPECT_EQ(log.Lines("Forward").size(), 1u + 5u + 2u);

  // The store stops after the reader: a file it deletes unsent then, or a
  // cut one, is counted and said at once, as no later line would say it.
  WriteFile(6, 600, 7, 7);
  hold.lost((dir_ / CaptureName(6)).string(), HoldLimit::kBytes);
  backlog.CountCut("cut", "cut", torn);
  EXPECT_EQ(backlog.GetCounters()->spansLost.load(), kLost + 7 + 4);
  EXPECT_EQ(SpansSaidLost(log), kLost + 7 + 4);
}

// The backlog leaves the file system its reserve: below it the oldest
// unsent file goes as past the bound, counted and said, and its blocks are
// free at once (no second name keeps them while the writer fills the disk),
// so only as many go as bring the free space back. A start below it
// deletes them before anything is written; a bound larger than the free
// space is said at the start.
TEST_F(ForwarderDir, TheBacklogLeavesTheDiskItsReserve) {
  for (std::int64_t n = 1; n <= 6; ++n) WriteFile(n, 100 * n, 7, 7);
  const std::uint64_t file = fs::file_size(dir_ / CaptureName(1));
  const auto used = [dir = dir_] {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) bytes += entry.file_size();
    }
    return bytes;
  };
  // A file system of 1000 files, `room` of it free but for what the folder holds.
  auto room = std::make_shared<std::atomic<std::uint64_t>>(1000 * file);
  const Forward::DiskFn disk = [room, used, file](const std::string&) {
    const std::uint64_t taken = used();
    return Forward::DiskSpace{.size = 1000 * file,
                              .free = room->load() > taken ? room->load() - taken : 0};
  };
  ASSERT_FALSE(Forward::SavePosition(dir_.string(), {1, 0, 0}));
  {
    LogCapture log;
    // 10 % of 1000 files: 100 files kept free.
    Forward::Backlog backlog(dir_.string(), 1 << 30, Forward::DiskReserve{.percent = 10}, disk);
    EXPECT_EQ(backlog.ReserveBytes(), 100 * file);
    EXPECT_TRUE(Said(log,
                     "\"/forward/maxBacklogBytes\" (1073741824 bytes) is larger than the "
                     "capture file system's free space"));
    backlog.CountLost();  // the forwarder's thread runs
    FileStore store("SpanFileStore", 1, {}, backlog.Hold());
    for (std::int64_t n = 1; n <= 3; ++n) store.Add((dir_ / CaptureName(n)).string());
    EXPECT_EQ(store.GetFiles().size(), 3u);
    // Half a file short of the reserve: one file goes, not the backlog.
    room->store(100 * file + used() - file / 2);
    store.Add((dir_ / CaptureName(4)).string());
    EXPECT_EQ(store.GetFiles().size(), 3u);
    EXPECT_FALSE(fs::exists(dir_ / CaptureName(1)));
    EXPECT_EQ(backlog.GetCounters()->spansLost.load(), 7u);
    EXPECT_TRUE(Said(log,
                     "The capture file system has less free space than the forwarding "
                     "backlog leaves it (" +
                         std::to_string(100 * file) +
                         " bytes, \"/forward/diskReservePercent\"): 1 capture file(s) "
                         "deleted unsent, 7 span(s) lost."));
  }
  // A start a file and a half short: files 2 and 3 go before the store is
  // made, counted at once.
  room->store(100 * file + used() - file * 3 / 2);
  Forward::Backlog backlog(dir_.string(), 1 << 30, Forward::DiskReserve{.percent = 10}, disk);
  SpanFileStoreService store(dir_.string(), 2, 1, std::chrono::minutes(1), backlog.Hold());
  EXPECT_FALSE(fs::exists(dir_ / CaptureName(2)));
  EXPECT_FALSE(fs::exists(dir_ / CaptureName(3)));
  EXPECT_TRUE(fs::exists(dir_ / CaptureName(4)));
  EXPECT_EQ(backlog.GetCounters()->spansLost.load(), 14u);
}
