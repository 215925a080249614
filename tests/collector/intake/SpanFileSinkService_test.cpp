#include "collector/intake/SpanFileSinkService.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "tests/support/CaptureFiles.h"
#include "tests/support/HeldLoop.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace SpanFileSinkServiceCases {
namespace {

using namespace CaptureTest;
using Buffer = SpanFileSinkService::Buffer;

std::shared_ptr<const Buffer> Datagram(const std::string& bytes) {
  auto buffer = std::make_shared<Buffer>();
  buffer->fill('#');  // what a reused pool buffer may hold beyond the datagram
  std::memcpy(buffer->data(), bytes.data(), bytes.size());
  return buffer;
}

// The writer's callables over a temporary directory: files are named
// c-1.scap, c-2.scap, ... and the stored ones are recorded, each with the
// payloads the writer said it holds.
class Files {
 public:
  SpanFileSinkService::NewFileFn NewFile() {
    return [this] { return dir_ / ("c-" + std::to_string(++count_) + ".scap"); };
  }
  SpanFileSinkService::StoreFn Store() {
    return [this](const std::string& path, std::uint64_t payloads) {
      std::lock_guard lock(mutex_);
      stored_.push_back(path);
      payloads_.push_back(payloads);
    };
  }
  std::vector<std::string> Stored() {
    std::lock_guard lock(mutex_);
    return stored_;
  }
  std::vector<std::uint64_t> StoredPayloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::string Path(int n) const { return dir_ / ("c-" + std::to_string(n) + ".scap"); }
  int Count() const { return count_; }

 private:
  TempDir dir_;
  int count_ = 0;  // writer's loop only
  std::mutex mutex_;
  std::vector<std::string> stored_;
  std::vector<std::uint64_t> payloads_;
};

void RunQueued(SpanFileSinkService& sink) {
  sink.StopAfterQueued();
  sink.RunWriter();
}

TEST(SpanFileSinkService, RotatesOnlyWhenStrictlyAboveTheMaximum) {
  const struct Case {
    const char* name;
    std::uint64_t max;
    std::size_t size;
    int datagrams;
    std::vector<std::size_t> recordsPerFile;  // the last entry is the open file
  } cases[] = {
      {"maximum 0", 0, 10, 3, {1, 1, 1, 0}},
      {"1000 with 496-byte datagrams", 1000, 496, 5, {3, 2}},
      {"largest 64-bit value", std::numeric_limits<std::uint64_t>::max(), 65535, 20, {20}},
      // One batch of records, written 64 at a time, the file full in the
      // second run of them (97 x 104 bytes pass 10,000).
      {"150 records of 100 bytes", 10000, 100, 150, {97, 53}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    SpanFileSinkService sink(c.max, files.NewFile(), files.Store());
    for (int i = 0; i < c.datagrams; ++i) {
      sink.Write(Scap::Format::kJaegerAgent, Datagram(std::string(c.size, char('a' + i % 26))),
                 c.size);
    }
    RunQueued(sink);
    ASSERT_EQ(files.Count(), static_cast<int>(c.recordsPerFile.size()));
    const auto stored = files.Stored();
    ASSERT_EQ(stored.size(), c.recordsPerFile.size() - 1);
    int next = 0;
    for (std::size_t f = 0; f < c.recordsPerFile.size(); ++f) {
      if (f < stored.size()) {
        EXPECT_EQ(stored[f], files.Path(f + 1));
        EXPECT_EQ(files.StoredPayloads()[f], c.recordsPerFile[f]) << f;
      }
      const auto capture = ReadCapture(files.Path(f + 1));
      EXPECT_FALSE(capture.error) << capture.error.message();
      ASSERT_EQ(capture.records.size(), c.recordsPerFile[f]) << f;
      for (const auto& record : capture.records) {
        EXPECT_EQ(record.payload, std::string(c.size, char('a' + next++ % 26)));
        EXPECT_EQ(record.format, 0);
      }
    }
  }
}

// A body of three pieces stays whole in one file, its records flagged
// continued but the last, even where the file passes its maximum in the
// middle of it; the reader joins it back.
TEST(SpanFileSinkService, ContinuedPayloadsStayWholeInOneFile) {
  Files files;
  SpanFileSinkService sink(5, files.NewFile(), files.Store());
  const std::string body = std::string(65535, 'x') + std::string(65535, 'y') + "tail";
  std::vector<ReceivedDatagram> pieces;
  for (std::size_t offset = 0; offset < body.size(); offset += 65535) {
    const std::string piece = body.substr(offset, 65535);
    pieces.push_back({Datagram(piece), static_cast<std::uint16_t>(piece.size())});
  }
  sink.Write(Scap::Format::kJaegerAgent, Datagram("before"), 6);
  sink.WriteContinued(Scap::Format::kOtlpJson, pieces);
  sink.Write(Scap::Format::kJaegerAgent, Datagram("after"), 5);
  RunQueued(sink);
  // Each record fills a file past its 5 bytes: "before" alone, the body whole, "after" alone.
  ASSERT_EQ(files.Count(), 4);
  // The body's three records are one payload to whoever counts what was given up.
  EXPECT_EQ(files.StoredPayloads(), (std::vector<std::uint64_t>{1, 1, 1}));
  const auto second = ReadCapture(files.Path(2));
  EXPECT_FALSE(second.error) << second.error.message();
  ASSERT_EQ(second.records.size(), 1u);
  EXPECT_EQ(second.records[0].format, 3);
  EXPECT_EQ(second.records[0].pieces, 3u);
  EXPECT_TRUE(second.records[0].payload == body);
  // The flags byte of each record header: 1, 1, 0.
  const std::string raw = ReadBytes(files.Path(2));
  EXPECT_EQ(raw[20 + 3], 1);
  EXPECT_EQ(raw[20 + 4 + 65535 + 3], 1);
  EXPECT_EQ(raw[20 + 2 * (4 + 65535) + 3], 0);
  const auto third = ReadCapture(files.Path(3));
  ASSERT_EQ(third.records.size(), 1u);
  EXPECT_EQ(third.records[0].payload, "after");
  // A file cut inside a continued payload reads as incomplete.
  WriteBytes(files.Path(2), raw.substr(0, 20 + 4 + 65535));
  EXPECT_EQ(ReadCapture(files.Path(2)).error, Scap::Error::kIncompleteData);
}

TEST(SpanFileSinkService, ZeroLengthDatagramAndLogLine) {
  LogCapture log;
  Files files;
  SpanFileSinkService sink(18446744073709551615u, files.NewFile(), files.Store());
  EXPECT_TRUE(log.WaitFor("Span capture max file size: 18446744073709551615."));
  sink.Write(Scap::Format::kJaegerAgent, Datagram(""), 0);
  sink.Write(Scap::Format::kJaegerAgent, Datagram("xy"), 2);
  RunQueued(sink);
  EXPECT_EQ(ReadBytes(files.Path(1)).substr(20), std::string("\0\0\0\0\x02\0\0\0xy", 10));
}

// Clean shutdown: records still queued when the intake stops are all written.
TEST(SpanFileSinkService, StopAfterQueuedWritesEveryQueuedRecord) {
  Files files;
  SpanFileSinkService sink(10000, files.NewFile(), files.Store());
  std::thread writer([&sink] { sink.RunWriter(); });
  constexpr int kCount = 5000;
  for (int i = 0; i < kCount; ++i) {
    const std::string payload = std::to_string(i);
    sink.Write(Scap::Format::kJaegerAgent, Datagram(payload), payload.size());
  }
  sink.StopAfterQueued();
  writer.join();

  int expected = 0;
  for (int f = 1; f <= files.Count(); ++f) {
    const auto capture = ReadCapture(files.Path(f));
    EXPECT_FALSE(capture.error) << f;
    for (const auto& record : capture.records) {
      ASSERT_EQ(record.payload, std::to_string(expected++));
    }
  }
  EXPECT_EQ(expected, kCount);
  EXPECT_GT(files.Count(), 1);
}

// A payload's pieces as the body intake hands them over.
std::vector<ReceivedDatagram> Pieces(const std::string& payload) {
  std::vector<ReceivedDatagram> pieces;
  for (std::size_t offset = 0; offset < payload.size(); offset += 65535) {
    const std::string piece = payload.substr(offset, 65535);
    pieces.push_back({Datagram(piece), static_cast<std::uint16_t>(piece.size())});
  }
  return pieces;
}

// Whoever waits for a payload (an OTLP body's answer) is told only once its
// records are in the file, in the middle of a queue held behind a busy
// writer: what the file holds when the call comes is checked in the call.
TEST(SpanFileSinkService, APayloadIsToldWrittenOnlyOnceItsRecordsAreInTheFile) {
  Files files;
  SpanFileSinkService sink(1 << 20, files.NewFile(), files.Store());
  std::thread writer([&sink] { sink.RunWriter(); });
  const std::string body = std::string(65535, 'b') + "tail";
  std::atomic<bool> told{false};
  Capture seen;
  {
    Testing::HeldLoop held(sink);
    sink.Write(Scap::Format::kJaegerAgent, Datagram("before"), 6);
    sink.WriteContinued(Scap::Format::kOtlpProtobuf, Pieces(body), [&] {
      seen = ReadCapture(files.Path(1));
      told = true;
    });
    sink.Write(Scap::Format::kJaegerAgent, Datagram("after"), 5);
    EXPECT_FALSE(told);
  }
  ASSERT_TRUE(Testing::WaitUntil([&] { return told.load(); }));
  EXPECT_FALSE(seen.error) << seen.error.message();
  ASSERT_GE(seen.records.size(), 2u);
  EXPECT_EQ(seen.records[0].payload, "before");
  EXPECT_TRUE(seen.records[1].payload == body);
  EXPECT_EQ(seen.records[1].pieces, 2u);
  sink.StopAfterQueued();
  writer.join();
}

// Each sync policy syncs where it says, counted by the writer: at every
// write before its caller is told ("write"), at the file's end and on the
// interval's timer, on the sync thread ("interval"), and the directory
// whenever a file is made (both). Three payloads of 104 bytes fill a file
// of 250 bytes at the third, which then ends.
TEST(SpanFileSinkService, EachSyncPolicySyncsWhereItSays) {
  const struct Case {
    const char* name;
    CaptureSync when;
    std::uint64_t atStart;    // the first file's directory
    std::uint64_t perWrite;   // before the caller is told
    std::uint64_t atFileEnd;  // the finished file, the next one's directory
  } cases[] = {
      {"none", CaptureSync::kNone, 0, 0, 0},
      {"write", CaptureSync::kWrite, 1, 1, 1},
      {"interval of an hour", CaptureSync::kInterval, 1, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    SpanFileSinkService sink(250, files.NewFile(), files.Store(), std::chrono::seconds(5),
                             {c.when, std::chrono::hours(1)});
    std::thread writer([&sink] { sink.RunWriter(); });
    std::thread syncing([&sink] { sink.RunSyncer(); });
    const auto& counters = sink.GetCounters();
    for (std::uint64_t n = 1; n <= 3; ++n) {
      std::promise<std::uint64_t> told;
      sink.WriteContinued(Scap::Format::kOtlpProtobuf, Pieces(std::string(100, 'x')),
                          [&] { told.set_value(counters.syncs.load()); });
      EXPECT_EQ(told.get_future().get(), c.atStart + n * c.perWrite) << n;
    }
    ASSERT_TRUE(Testing::WaitUntil([&] { return counters.records.load() == 3; }));
    const std::uint64_t expected = c.atStart + 3 * c.perWrite + c.atFileEnd;
    EXPECT_TRUE(Testing::WaitUntil([&] { return counters.syncs.load() >= expected; }));
    EXPECT_EQ(counters.syncs.load(), expected);
    EXPECT_EQ(files.Stored().size(), 1u);
    sink.StopAfterQueued();
    writer.join();
    sink.StopSyncer();
    syncing.join();
  }
  // The interval's timer syncs what was written since the last sync.
  Files files;
  SpanFileSinkService sink(1 << 20, files.NewFile(), files.Store(), std::chrono::seconds(5),
                           {CaptureSync::kInterval, std::chrono::milliseconds(1)});
  std::thread writer([&sink] { sink.RunWriter(); });
  std::thread syncing([&sink] { sink.RunSyncer(); });
  sink.Write(Scap::Format::kJaegerAgent, Datagram("abc"), 3);
  EXPECT_TRUE(Testing::WaitUntil([&] { return sink.GetCounters().syncs.load() == 2; }));
  sink.StopAfterQueued();
  writer.join();
  sink.StopSyncer();
  syncing.join();
}

TEST(SpanFileSinkService, FlushesPeriodicallyWhileRunning) {
  Files files;
  SpanFileSinkService sink(100000, files.NewFile(), files.Store(), std::chrono::milliseconds(10));
  std::thread writer([&sink] { sink.RunWriter(); });
  sink.Write(Scap::Format::kJaegerAgent, Datagram("abc"), 3);
  EXPECT_TRUE(Testing::WaitUntil([&] { return std::filesystem::file_size(files.Path(1)) == 27u; }));
  sink.StopAfterQueued();
  writer.join();
}

// Limits the size of files the process may write; SIGXFSZ is ignored so a
// write beyond it fails with EFBIG instead of killing the process.
void LimitFileSize(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{bytes, bytes};
  setrlimit(RLIMIT_FSIZE, &limit);
}

TEST(SpanFileSinkServiceDeathTest, FailuresEndTheProcessWithTheirLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InitConsoleLog(kDebug);
  TempDir dir;
  EXPECT_DEATH(
      SpanFileSinkService(
          0, [&] { return dir / "no/such/c.scap"; }, [](const std::string&, std::uint64_t) {}),
      "error .*sub=SpanFileSinkService\\] OpenFile error: `/.*/no/such/c.scap`: No such "
      "file or directory");
  // A record the file cannot take ends the process at its own write,
  // whatever its size: records go to the file as they are written, never
  // held in a block for a later flush to find the failure.
  for (const std::size_t size : {std::size_t{65535}, std::size_t{2000}}) {
    SCOPED_TRACE(size);
    EXPECT_DEATH(
        {
          Files files;
          LimitFileSize(1000);
          SpanFileSinkService sink(100000, files.NewFile(), files.Store());
          sink.Write(Scap::Format::kJaegerAgent, Datagram(std::string(size, 'x')),
                     static_cast<std::uint16_t>(size));
          RunQueued(sink);
        },
        "error .*sub=SpanFileSinkService\\] Write error: `/.*/c-1.scap`: File too large");
  }
  // A payload whose write failed is never told written: its body is not
  // answered.
  EXPECT_DEATH(
      {
        Files files;
        LimitFileSize(1000);
        SpanFileSinkService sink(100000, files.NewFile(), files.Store());
        sink.WriteContinued(Scap::Format::kOtlpProtobuf, Pieces(std::string(2000, 'x')),
                            [] { std::fputs("told written\n", stderr); });
        RunQueued(sink);
      },
      testing::AllOf(testing::HasSubstr("Write error: `"),
                     testing::Not(testing::HasSubstr("told written"))));
  // A capture directory removed while running is noticed at the next flush.
  EXPECT_DEATH(
      {
        TempDir dir;
        SpanFileSinkService sink(
            100000, [&] { return dir / "c.scap"; }, [](const std::string&, std::uint64_t) {},
            std::chrono::milliseconds(10));
        std::filesystem::remove_all(dir.Path());
        // Were it not noticed, the writer would return here and the test fail.
        sink.PostDelayed(std::chrono::seconds(10), [&sink] { sink.Stop(); });
        sink.RunWriter();
      },
      "error .*sub=SpanFileSinkService\\] Capture file `/.*/c.scap` was removed while in use "
      "\\(is its directory gone\\?\\).");
}

}  // namespace

}  // namespace SpanFileSinkServiceCases
