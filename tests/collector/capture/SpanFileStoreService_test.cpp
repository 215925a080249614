#include "collector/capture/SpanFileStoreService.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "collector/capture/CompressFile.h"
#include "collector/capture/ScapFileSink.h"
#include "collector/runtime/LoopThread.h"
#include "tests/support/CaptureFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

// Named: a target's sources are compiled together (unity build), and this
// file's helpers keep their own names.
namespace SpanFileStoreServiceCases {
namespace {

using namespace CaptureTest;
namespace fs = std::filesystem;

// Runs the store's loop on the calling thread until done() holds (or a
// generous deadline passes, failing the test).
void RunUntil(SpanFileStoreService& store, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::function<void()> check = [&store, &check, &done, deadline] {
    if (done()) {
      store.Stop();
    } else if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the store's loop did not reach the expected state";
      store.Stop();
    } else {
      store.PostDelayed(std::chrono::milliseconds(1), check);
    }
  };
  store.Post(check);
  store.Run();
}

// Runs the store's loop until every file queued so far has been compressed or given up.
void Drain(SpanFileStoreService& store) {
  RunUntil(store, [&store] { return store.IsIdle(); });
}

const std::string kHeader(
    "\x6E\x3C\xB9\x83\x5B\xDD\x4F\x3B\x91\x80\x55\x89\xE3\xD4\xF5\xDA\x01\x00\x00\x00", 20);

// The bytes of a capture file holding the payloads as records.
std::string CaptureBytes(const std::vector<std::string>& payloads) {
  std::string bytes = kHeader;
  for (const auto& payload : payloads) {
    bytes += static_cast<char>(payload.size() & 0xFF);
    bytes += static_cast<char>(payload.size() >> 8);
    bytes += std::string(2, '\0');
    bytes += payload;
  }
  return bytes;
}

// A finished capture file of `records` 10-byte records, plus torn bytes at its end.
void WriteCaptureFile(const std::string& path, int records, const std::string& torn = "") {
  Scap::FileSink sink;
  ASSERT_FALSE(sink.Create(path));
  std::error_code ec;
  for (int i = 0; i < records; ++i) {
    sink.WriteRecord(Scap::Format::kJaegerAgent, "0123456789", 10, ec);
  }
  sink.Write(torn.data(), torn.size(), ec);
  ASSERT_FALSE(sink.Flush());
}

TEST(SpanFileStoreService, StartsFromWhatTheDirectoryHolds) {
  const struct Case {
    const char* name;
    std::vector<std::string> files;
    std::uint32_t maxFileNum;
    std::set<std::string> after;
    std::string next;
    std::int64_t floor = 0;  // the hold's (a saved forwarding position's file)
  } cases[] = {
      {"empty", {}, 10, {}, "spans-1.scap"},
      {"compressed and leftover",
       {"spans-3.scap.gz", "spans-5.scap"},
       10,
       {"spans-3.scap.gz", "spans-5.scap.gz"},
       "spans-6.scap"},
      // The existing .gz is never overwritten: both stay.
      {"duplicates",
       {"spans-2.scap", "spans-2.scap.gz"},
       10,
       {"spans-2.scap", "spans-2.scap.gz"},
       "spans-3.scap"},
      {"ignored names",
       {"spans-x.scap", "trace-1.scap", "spans-1.log", "spans-.scap", "notes.txt"},
       10,
       {"spans-x.scap", "trace-1.scap", "spans-1.log", "spans-.scap", "notes.txt"},
       "spans-1.scap"},
      {"pruned to the count",
       {"spans-1.scap.gz", "spans-2.scap.gz", "spans-3.scap", "spans-4.scap", "spans-5.scap"},
       3,
       {"spans-4.scap.gz", "spans-5.scap.gz"},
       "spans-6.scap"},
      {"count 0 keeps one",
       {"spans-1.scap", "spans-2.scap"},
       0,
       {"spans-2.scap.gz"},
       "spans-3.scap"},
      {"count 1 keeps one",
       {"spans-1.scap", "spans-2.scap"},
       1,
       {"spans-2.scap.gz"},
       "spans-3.scap"},
      {"negative count keeps all",
       {"spans-1.scap", "spans-2.scap"},
       static_cast<std::uint32_t>(-1),
       {"spans-1.scap.gz", "spans-2.scap.gz"},
       "spans-3.scap"},
      // Beyond 32 bits the number must neither wrap nor lead back to low numbers.
      {"64-bit numbers",
       {"spans-1.scap", "spans-4294967297.scap"},
       10,
       {"spans-1.scap.gz", "spans-4294967297.scap.gz"},
       "spans-4294967298.scap"},
      // Never below a saved position, even when the files are gone.
      {"a floor above the files", {"spans-3.scap"}, 10, {"spans-3.scap.gz"}, "spans-100.scap", 99},
      {"a floor below the files", {"spans-5.scap"}, 10, {"spans-5.scap.gz"}, "spans-6.scap", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& name : c.files) {
      if (name.ends_with(".gz")) {
        ASSERT_EQ(RunCommand("printf %s " + name + " | gzip -n > " + dir / name).status, 0);
      } else {
        // A valid capture file with one record: its own name.
        WriteBytes(dir / name, CaptureBytes({name}));
      }
    }
    FileStore::Hold hold;
    hold.numberFloor = c.floor;
    SpanFileStoreService store(dir.Path().string(), c.maxFileNum, 0, std::chrono::minutes(1),
                               std::move(hold));
    Drain(store);
    EXPECT_EQ(Names(dir.Path()), c.after);
    EXPECT_EQ(store.NewFile(), dir / c.next);
    for (const auto& name : c.after) {
      if (name.ends_with(".gz")) {
        EXPECT_EQ(RunCommand("gzip -t " + dir / name + " 2>&1").status, 0) << name;
        EXPECT_NE(RunCommand("zcat " + dir / name).output.find("spans-"), std::string::npos)
            << name;
      }
    }
  }
}

TEST(SpanFileStoreService, LeftoversOfAnAbruptEndAreRepairedAtStart) {
  LogCapture log;
  TempDir dir;
  const std::string whole = CaptureBytes({"first", std::string(300, 'x')});
  // Killed in the middle of a record; of a header; out of disk before the header.
  WriteBytes(dir / "spans-1.scap", whole + CaptureBytes({"torn record"}).substr(20, 9));
  WriteBytes(dir / "spans-2.scap", kHeader.substr(0, 12));
  WriteBytes(dir / "spans-3.scap", "");
  WriteBytes(dir / "spans-4.scap", whole + "\x05");
  WriteBytes(dir / "spans-5.scap", "not a capture file at all");
  WriteBytes(dir / "spans-6.scap", kHeader);
  // A body in continued records whose last piece never came: the whole
  // records of its start go with it.
  std::string continued = CaptureBytes({"piece one", "piece two"}).substr(20);
  continued[2] = continued[4 + 9 + 2] = 2;  // format 2
  continued[3] = continued[4 + 9 + 3] = 1;  // both continued
  WriteBytes(dir / "spans-7.scap", whole + continued);
  SpanFileStoreService store(dir.Path().string(), 10);
  Drain(store);
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"spans-1.scap.gz", "spans-4.scap.gz",
                                                      "spans-6.scap.gz", "spans-7.scap.gz"}));
  EXPECT_EQ(RunCommand("zcat " + dir / "spans-7.scap.gz").output, whole);
  EXPECT_EQ(RunCommand("zcat " + dir / "spans-1.scap.gz").output, whole);
  EXPECT_EQ(RunCommand("zcat " + dir / "spans-4.scap.gz").output, whole);
  EXPECT_EQ(RunCommand("zcat " + dir / "spans-6.scap.gz").output, kHeader);
  std::vector<std::string> warnings;
  for (const auto& line : log.Lines("SpanFileStoreService")) {
    if (line.severity == kWarning) {
      warnings.push_back(line.message);
    }
  }
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "Capture file `" + dir / "spans-1.scap" + "` ended in a torn record: 9 byte(s) cut.",
          "Capture file `" + dir / "spans-2.scap" + "` has no valid header; it is removed.",
          "Capture file `" + dir / "spans-3.scap" + "` has no valid header; it is removed.",
          "Capture file `" + dir / "spans-4.scap" + "` ended in a torn record: 1 byte(s) cut.",
          "Capture file `" + dir / "spans-5.scap" + "` has no valid header; it is removed.",
          "Capture file `" + dir / "spans-7.scap" + "` ended in a torn record: 26 byte(s) cut.",
      }));
}

TEST(SpanFileStoreService, FilesArrivingFasterThanCompressionAreGivenUpWithAWarning) {
  LogCapture log;
  TempDir dir;
  // Three files in all: the one being written and two finished ones.
  SpanFileStoreService store(dir.Path().string(), 3, 1, std::chrono::milliseconds(100));
  // Ten files arrive before the store's loop runs: the first goes into
  // compression, each later one pushes the oldest waiting one out.
  for (int i = 1; i <= 10; ++i) {
    const auto path = store.NewFile();
    // The first file given up ends in a torn record, which is not counted.
    WriteCaptureFile(path, 3, i == 2 ? std::string("\x64\0\0\0partial", 11) : "");
    store.Store(path);
  }
  Drain(store);
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"spans-1.scap.gz", "spans-10.scap.gz"}));
  EXPECT_EQ(ReadCapture(dir / "spans-1.scap").records.size(), 0u);
  EXPECT_EQ(RunCommand("zcat " + dir / "spans-10.scap.gz | wc -c").output, "62\n");

  // The first loss is told at once, the rest after the interval, with their count.
  auto warnings = [&log] { return log.Lines("SpanFileStoreService"); };
  RunUntil(store, [&] { return warnings().size() >= 3; });
  const auto lines = warnings();
  ASSERT_EQ(lines.size(), 3u);  // "Using span capture directory" first
  const std::string text = "Span capture files arrive faster than they are compressed: ";
  EXPECT_EQ(lines[1].severity, kWarning);
  EXPECT_EQ(lines[1].message,
            text + "1 waiting file(s) removed uncompressed, 3 datagram(s) given up.");
  EXPECT_EQ(lines[2].message,
            text + "7 waiting file(s) removed uncompressed, 21 datagram(s) given up.");
}

// A file the writer handed over is given up by the count it handed over
// with it, not read back (that read was a whole file's worth of the store's
// loop for every file given up, in the very bursts that give files up); a
// file nothing handed over (an earlier run's) is still read. The handed
// file holds one record, so that only the handed count gives its figure.
TEST(SpanFileStoreService, GivenUpFilesAreCountedAsHandedOver) {
  LogCapture log;
  TempDir dir;
  // Two finished files fit beside the one being written.
  SpanFileStoreService store(dir.Path().string(), 3, 1, std::chrono::milliseconds(100));
  const struct {
    int records;
    bool handedOver;
  } files[] = {{1, false}, {1, true}, {7, false}, {1, false}};
  // All queued before the store's loop runs (a hand-over waits only for
  // the one before it): the first goes into compression, and each of the
  // last two pushes the oldest waiting one out.
  for (const auto& file : files) {
    const auto path = store.NewFile();
    WriteCaptureFile(path, file.records);
    if (file.handedOver) {
      store.HandOver(path, 1000);
    } else {
      store.Store(path);
    }
  }
  Drain(store);
  auto warnings = [&log] {
    std::vector<std::string> messages;
    for (const auto& line : log.Lines("SpanFileStoreService")) {
      if (line.severity == kWarning) messages.push_back(line.message);
    }
    return messages;
  };
  RunUntil(store, [&] { return warnings().size() >= 2; });
  const std::string text = "Span capture files arrive faster than they are compressed: ";
  EXPECT_EQ(warnings(),
            (std::vector<std::string>{
                text + "1 waiting file(s) removed uncompressed, 1000 datagram(s) given up.",
                text + "1 waiting file(s) removed uncompressed, 7 datagram(s) given up."}));
}

// The capture writer hands its files over on its way to the next one: it
// must not wait for a busy store, only for the file it handed over before,
// so that no more than one finished file goes uncounted.
TEST(SpanFileStoreService, HandOverWaitsOnlyForTheFileHandedOverBefore) {
  TempDir dir;
  SpanFileStoreService store(dir.Path().string(), 10, 1);
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    paths.push_back(store.NewFile());
    WriteCaptureFile(paths.back(), 3);
  }
  // The store's loop is not running: the first hand-over returns anyway.
  auto first = std::async(std::launch::async, [&] { store.HandOver(paths[0], 3); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The second waits until the loop has counted the first.
  auto second = std::async(std::launch::async, [&] { store.HandOver(paths[1], 3); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  RunUntil(store, [&] {
    return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready && store.IsIdle();
  });
  Drain(store);
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"spans-1.scap.gz", "spans-2.scap.gz"}));
}

// A clean stop ends the process without destructors right after
// StopCompressions: a compression in progress must leave neither a partial
// ".gz" nor a file both compressed and not.
TEST(SpanFileStoreServiceDeathTest, AStopDuringACompressionLeavesNoPartialFile) {
  // A plain fork: the child works in this test's directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  const auto path = dir / "spans-1.scap";
  {
    // Incompressible records, many gzip members' worth: the stop comes
    // while the file is being compressed.
    Scap::FileSink sink;
    ASSERT_FALSE(sink.Create(path));
    std::mt19937 noise(7);
    std::string record(65535, '\0');
    std::error_code ec;
    const std::size_t bytes = std::max<std::size_t>(3 * kGzipMemberSize, 12 << 20);
    for (std::size_t written = 0; written < bytes; written += record.size()) {
      for (char& c : record) c = static_cast<char>(noise());
      sink.WriteRecord(Scap::Format::kJaegerAgent, record.data(), 65535, ec);
    }
    ASSERT_FALSE(sink.Flush());
  }
  const auto size = fs::file_size(path);
  EXPECT_EXIT(
      {
        // The file left by an "earlier run" goes into compression at once.
        SpanFileStoreService store(dir.Path().string(), 10, 1);
        StartLoopThread("store", [&store] { store.Run(); });
        while (!fs::exists(dir / "spans-1.scap.gz")) {
          std::this_thread::yield();
        }
        store.StopCompressions();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const auto names = Names(dir.Path());
  if (names == std::set<std::string>{"spans-1.scap.gz"}) {
    // The compression won the race: it is whole.
    EXPECT_EQ(RunCommand("zcat " + dir / "spans-1.scap.gz | wc -c").output,
              std::to_string(size) + "\n");
  } else {
    EXPECT_EQ(names, std::set<std::string>{"spans-1.scap"});
    EXPECT_EQ(fs::file_size(path), size);
  }
}

TEST(SpanFileStoreService, NewFileSkipsNumbersThatAreTaken) {
  TempDir dir;
  WriteBytes(dir / "spans-1.scap", "");
  SpanFileStoreService store(dir.Path().string(), 10);
  // Not listed (not regular files), yet their names are taken.
  fs::create_directory(dir / "spans-2.scap");
  fs::create_symlink(dir / "gone", dir / "spans-3.scap");
  WriteBytes(dir / "spans-4.scap.gz", "");
  EXPECT_EQ(store.NewFile(), dir / "spans-5.scap");
  EXPECT_EQ(store.NewFile(), dir / "spans-6.scap");
}

TEST(SpanFileStoreServiceDeathTest, TheLargestNumberEndsTheProcessAndNothingIsOverwritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InitConsoleLog(kDebug);
  TempDir dir;
  const std::string last = dir / "spans-9223372036854775807.scap.gz";
  WriteBytes(last, "old");
  const std::string line =
      "error .*sub=SpanFileStoreService\\] OpenFile error: `/.*/spans-9223372036854775807.scap`: "
      "File exists";
  // A stray file at the largest number: the first file cannot be named.
  EXPECT_DEATH(SpanFileStoreService(dir.Path().string(), 10).NewFile(), line);
  // Counting up to it: the largest number is used once, never twice.
  fs::rename(last, dir / "spans-9223372036854775806.scap.gz");
  EXPECT_DEATH(
      {
        SpanFileStoreService store(dir.Path().string(), 10);
        if (store.NewFile() == dir / "spans-9223372036854775807.scap") {
          store.NewFile();
        }
      },
      line);
  EXPECT_EQ(ReadBytes(dir / "spans-9223372036854775806.scap.gz"), "old");
}

TEST(SpanFileStoreService, AcceptsOrCreatesTheDirectoryAndLogsIt) {
  LogCapture log;
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const struct {
    std::string path;
    std::uint32_t maxFileNum;
    std::string count;
  } cases[] = {{dir / "link", 5, "5"},
               {dir / "new", 0, "2"},
               {dir / "real", static_cast<std::uint32_t>(-1), "4294967295"}};
  for (const auto& c : cases) {
    SpanFileStoreService store(c.path, c.maxFileNum);
    EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
    EXPECT_TRUE(log.WaitFor("Using span capture directory: `" + c.path +
                            "`, max number of span capture files: " + c.count + "."))
        << c.path;
  }
}

TEST(SpanFileStoreService, QuotedPaths) {
  EXPECT_EQ(SpanFileStoreService::QuotePath("/var/cap"), "\"/var/cap\"");
  EXPECT_EQ(SpanFileStoreService::QuotePath("a\"b&c"), "\"a&\"b&&c\"");
}

using SpanFileStoreServiceDeathTest = ::testing::Test;

TEST(SpanFileStoreServiceDeathTest, UnusableDirectoryEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InitConsoleLog(kDebug);
  TempDir dir;
  WriteBytes(dir / "file", "");
  // The child makes its own temporary directory: the pattern leaves its name open.
  EXPECT_DEATH(
      SpanFileStoreService(dir / "file", 3),
      "error .*sub=SpanFileStoreService\\] `\"/[^`]*/pylo-scap-[^/]+/file\"` is not a directory. "
      "Cannot store span capture \\(.scap\\) files it it.");
  EXPECT_DEATH(SpanFileStoreService(dir / "no/such", 3),
               "error .*Failed to create directory \"/[^`]*/pylo-scap-[^/]+/no/such\"");
  // A directory that cannot be listed (the test may run as root, so no permission tricks).
  fs::create_symlink(dir / "loop", dir / "loop");
  EXPECT_DEATH(SpanFileStoreService(dir / "loop", 3),
               "error .*sub=SpanFileStoreService\\] Cannot examine directory");
}

}  // namespace

// One field of /proc/self/task/*/stat for this process's threads that are
// named `name`: after the command in parentheses, state is field 3, nice
// field 19, the scheduling policy field 41.
std::vector<int> StatFieldOfThreads(const std::string& name, int number) {
  std::vector<int> values;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName != name) {
      continue;
    }
    std::ifstream statFile(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= number && fields >> field; ++i) {
    }
    values.push_back(std::stoi(field));
  }
  return values;
}

std::vector<int> NiceOfThreads(const std::string& name) { return StatFieldOfThreads(name, 19); }
std::vector<int> PolicyOfThreads(const std::string& name) { return StatFieldOfThreads(name, 41); }

TEST(SpanFileStoreService, CompressesAtTheLowestPriority) {
  TempDir dir;
  SpanFileStoreService store(dir.Path().string(), 10, 2);
  for (int i = 0; i < 4; ++i) {
    const auto path = store.NewFile();
    WriteCaptureFile(path, 100);
    store.Store(path);
  }
  Drain(store);
  EXPECT_EQ(Names(dir.Path()).size(), 4u);
  // Every compressing thread yields the CPU to the intake: at nice 19 and,
  // so that a waking intake thread need not wait out its slice, SCHED_IDLE.
  // A thread that compressed nothing may still be on its way there.
  std::vector<int> nice, policies;
  const bool lowered = ::Testing::WaitUntil([&] {
    nice = NiceOfThreads("pylo-compress");
    policies = PolicyOfThreads("pylo-compress");
    return nice.size() == 2 && nice == std::vector<int>(2, 19) &&
           policies == std::vector<int>(2, SCHED_IDLE);
  });
  EXPECT_TRUE(lowered) << "nice " << ::testing::PrintToString(nice) << ", policies "
                       << ::testing::PrintToString(policies);
}

}  // namespace SpanFileStoreServiceCases
