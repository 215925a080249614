#include "collector/capture/FileStore.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include "collector/capture/CompressFile.h"
#include "collector/capture/ListDirectory.h"
#include "collector/capture/ScapFileSource.h"
#include "collector/capture/detail/ScapDevices.h"
#include "tests/support/CaptureFiles.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace CaptureTest;

// Bytes that do not compress to nothing, larger than several 4096-byte steps.
std::string SampleBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& c : bytes) {
    c = static_cast<char>("abcdefgh\0\xff"[random() % 10]);
  }
  return bytes;
}

// Writes past the limit fail with EFBIG for the rest of the test (each test
// case runs in its own process).
void LimitFileSize(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{bytes, bytes};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

TEST(CompressFile, WritesAGzipFileThatStandardToolsRead) {
  TempDir dir;
  const std::string bytes = SampleBytes(3 * 4096 + 17);
  WriteBytes(dir / "spans-1.scap", bytes);
  std::string output;
  EXPECT_FALSE(CompressFile(dir / "spans-1.scap", output));
  EXPECT_EQ(output, dir / "spans-1.scap.gz");

  const std::string gz = ReadBytes(output);
  ASSERT_GE(gz.size(), 18u);
  // Magic, deflate, no flags (no name, no comment), modification time 0, maximum compression.
  EXPECT_EQ(gz.substr(0, 8), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(gz[8], '\x02');
  EXPECT_EQ(RunCommand("gzip -t " + output + " 2>&1").status, 0);
  EXPECT_EQ(RunCommand("zcat " + output).output, bytes);
  // The source is left for the caller.
  EXPECT_TRUE(std::filesystem::exists(dir / "spans-1.scap"));
}

// Read back through the capture devices and boost's gzip reader.
std::string Gunzip(const std::string& path) {
  namespace io = boost::iostreams;
  Scap::FileSource file;
  EXPECT_FALSE(file.Open(path));
  io::filtering_istream in;
  in.push(io::gzip_decompressor());
  in.push(Scap::Source<Scap::FileSource>(file));
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CompressFile, LargeFilesBecomeMembersThatEveryGzipReaderJoins) {
  TempDir dir;
  // Two whole members and a short last one.
  const std::string bytes = SampleBytes(2 * kGzipMemberSize + 4099);
  WriteBytes(dir / "spans-1.scap", bytes);
  std::string output;
  ASSERT_FALSE(CompressFile(dir / "spans-1.scap", output));
  const std::string gz = ReadBytes(output);
  EXPECT_NE(gz.find(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), 10), std::string::npos);

  EXPECT_EQ(RunCommand("gzip -t " + output + " 2>&1").status, 0);
  EXPECT_TRUE(RunCommand("gzip -dc " + output).output == bytes);
  EXPECT_TRUE(RunCommand("python3 -c 'import gzip, sys; "
                         "sys.stdout.buffer.write(gzip.open(sys.argv[1]).read())' " +
                         output)
                  .output == bytes);
  EXPECT_TRUE(Gunzip(output) == bytes);

  // A source of exactly one member's size ends after that member.
  WriteBytes(dir / "exact", bytes.substr(0, kGzipMemberSize));
  ASSERT_FALSE(CompressFile(dir / "exact", output));
  EXPECT_TRUE(Gunzip(output) == bytes.substr(0, kGzipMemberSize));
}

TEST(CompressFile, EmptyFileGivesAValidEmptyGzip) {
  TempDir dir;
  WriteBytes(dir / "e", "");
  std::string output;
  EXPECT_FALSE(CompressFile(dir / "e", output));
  EXPECT_EQ(RunCommand("gzip -t " + output + " 2>&1").status, 0);
  EXPECT_EQ(RunCommand("zcat " + output).output, "");
  EXPECT_EQ(Gunzip(output), "");
}

// Gzip members in the bytes (each opens with the same ten bytes here).
std::size_t Members(const std::string& gz) {
  const std::string head("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02", 9);
  std::size_t members = 0;
  for (std::size_t at = gz.find(head); at != std::string::npos; at = gz.find(head, at + 1)) {
    ++members;
  }
  return members;
}

// The memory of a compression follows the file's size: a small file (each
// start compresses the last run's log, of a few KiB) faults in a few pages
// of its own, not a whole member's buffers. Then the one case where the
// size misleads: a source that reads longer than its size said (a file of
// /proc says 0) still comes out whole, in one member.
TEST(CompressFile, MemoryFollowsTheFileSizeAndASizeThatMisleadsLosesNothing) {
  // The daemon's setting (app/main.cpp): blocks of 128 KiB or more are
  // mapped when made, so that their pages are faulted in here as there.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  TempDir dir;
  std::string output;
  int files = 0;
  const auto faultsOf = [&](std::size_t size) {
    const std::string source = dir / ("pylo-" + std::to_string(++files) + ".log");
    WriteBytes(source, SampleBytes(size));
    rusage before{};
    ::getrusage(RUSAGE_THREAD, &before);
    EXPECT_FALSE(CompressFile(source, output));
    rusage after{};
    ::getrusage(RUSAGE_THREAD, &after);
    EXPECT_TRUE(Gunzip(output) == SampleBytes(size)) << size;
    return after.ru_minflt - before.ru_minflt;
  };
  faultsOf(3000);  // the library's first use
  // Each of the two buffers of a 200,000-byte file has 48 pages more than
  // those of a 3,000-byte one; both were a whole member's before (and the
  // sanitizers' shadow and fresh blocks fault alike for both).
  const long small = faultsOf(3000);
  const long large = faultsOf(200000);
  EXPECT_GT(large, small + 64);

  std::filesystem::create_symlink("/proc/self/cmdline", dir / "cmdline");
  ASSERT_EQ(std::filesystem::file_size(dir / "cmdline"), 0u);
  ASSERT_FALSE(CompressFile(dir / "cmdline", output));
  EXPECT_EQ(Gunzip(output), ReadBytes("/proc/self/cmdline"));
  EXPECT_EQ(Members(ReadBytes(output)), 1u);
}

TEST(CompressFile, ReportsTheFirstError) {
  TempDir dir;
  std::string output;
  EXPECT_EQ(CompressFile(dir / "missing", output), std::errc::no_such_file_or_directory);
  EXPECT_EQ(output, dir / "missing.gz");

  // Reading a directory fails after it was opened; the partial output goes.
  std::filesystem::create_directory(dir / "d");
  EXPECT_EQ(CompressFile(dir / "d", output), std::errc::is_a_directory);
  EXPECT_FALSE(std::filesystem::exists(dir / "d.gz"));

  // An existing output is never truncated: it may be the only copy of older data.
  WriteBytes(dir / "old", SampleBytes(100));
  WriteBytes(dir / "old.gz", "older data");
  EXPECT_EQ(CompressFile(dir / "old", output), std::errc::file_exists);
  EXPECT_EQ(ReadBytes(dir / "old.gz"), "older data");

  // A write or the final flush fails: the partial output goes.
  for (std::size_t size : {std::size_t(10), std::size_t(200000)}) {
    WriteBytes(dir / ("src" + std::to_string(size)), SampleBytes(size));
  }
  LimitFileSize(20);
  for (std::size_t size : {std::size_t(10), std::size_t(200000)}) {
    const std::string source = dir / ("src" + std::to_string(size));
    EXPECT_EQ(CompressFile(source, output), std::errc::file_too_large) << size;
    EXPECT_FALSE(std::filesystem::exists(source + ".gz")) << size;
  }
}

// A process killed in the middle of a compression (a stop that cannot wait
// for the log thread, a crash) leaves no torn .gz: the copy takes its name
// only when whole, and the next try replaces the temporary left behind.
TEST(CompressFile, AKillMidFileLeavesNoTornOutput) {
  TempDir dir;
  const std::string source = dir / "pylo-1.log";
  // Many members, long enough to be caught in the middle.
  WriteBytes(source, SampleBytes(std::max<std::size_t>(6 * kGzipMemberSize, 24 << 20)));
  const std::string partial = source + ".gz" + kPartialSuffix;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string output;
    CompressFile(source, output);
    ::_exit(0);
  }
  // Killed once the first member has reached the file.
  int status = 0;
  bool ended = false;
  std::error_code ec;
  while (!(std::filesystem::file_size(partial, ec) > 0 && !ec)) {
    if (::waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(ended) << "the compression ended before it could be interrupted";
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(std::filesystem::exists(source + ".gz"));

  std::string output;
  ASSERT_FALSE(CompressFile(source, output));
  EXPECT_EQ(RunCommand("gzip -t " + output + " 2>&1").status, 0);
  EXPECT_FALSE(std::filesystem::exists(partial));
}

TEST(ListDirectory, KeepsOnlyNumberedRegularFilesInOrder) {
  TempDir dir;
  for (const char* name :
       {"spans-5.scap", "spans-3.scap.gz", "spans-2.scap.gz", "spans-2.scap", "spans-x.scap",
        "trace-1.scap", "spans-1.log", "spans-.scap", "spans.scap", "spans-+4.scap", "spans+6.scap",
        "spans-9223372036854775807.scap", "spans-9223372036854775808.scap",
        "spans-99999999999999999999.scap", "spans-7.scap.gz.gz", "spans-1.scap.tmp"}) {
    WriteBytes(dir / name, "");
  }
  std::filesystem::create_directory(dir / "spans-9.scap");
  std::filesystem::create_symlink(dir / "spans-5.scap", dir / "spans-10.scap");
  std::filesystem::create_symlink(dir / "gone", dir / "spans-11.scap");

  std::error_code ec;
  const auto files = ListDirectory(dir.Path().string(), "spans", ec, ".scap");
  EXPECT_FALSE(ec);
  const std::vector<ListedFile> expected = {
      {2, dir / "spans-2.scap"},
      {2, dir / "spans-2.scap.gz"},
      {3, dir / "spans-3.scap.gz"},
      {5, dir / "spans-5.scap"},
      {6, dir / "spans+6.scap"},
      {10, dir / "spans-10.scap"},
      {9223372036854775807, dir / "spans-9223372036854775807.scap"},
  };
  ASSERT_EQ(files.size(), expected.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].number, expected[i].number) << i;
    EXPECT_EQ(files[i].path, expected[i].path) << i;
  }

  EXPECT_TRUE(ListDirectory(dir / "missing", "spans", ec, ".scap").empty());
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

class FileStoreTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& bytes = "data") {
    WriteBytes(dir_ / name, bytes);
    return dir_ / name;
  }

  TempDir dir_;
  LogCapture log_;
};

TEST_F(FileStoreTest, CompressesReplacesAndPrunesTheOldest) {
  FileStore store("SpanFileStore", 4);
  for (int i = 1; i <= 5; ++i) {
    store.Store(Make("spans-" + std::to_string(i) + ".scap", "file " + std::to_string(i)));
  }
  EXPECT_EQ(Names(dir_.Path()), (std::set<std::string>{"spans-2.scap.gz", "spans-3.scap.gz",
                                                       "spans-4.scap.gz", "spans-5.scap.gz"}));
  EXPECT_EQ(RunCommand("zcat " + dir_ / "spans-5.scap.gz").output, "file 5");
  EXPECT_EQ(store.GetFiles().front(), dir_ / "spans-2.scap.gz");

  // A compressed file is added as it is; the newest again changes nothing.
  store.Store(Make("spans-6.scap.gz"));
  store.Store(dir_ / "spans-6.scap.gz");
  EXPECT_EQ(store.GetFiles().size(), 4u);
  EXPECT_EQ(store.GetFiles().back(), dir_ / "spans-6.scap.gz");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "spans-2.scap.gz"));
  EXPECT_TRUE(log_.Lines("SpanFileStore").empty());
}

TEST_F(FileStoreTest, FailedCompressionKeepsTheOriginalAndDropsThePartialCopy) {
  FileStore store("LogStore", 1);
  const auto path = Make("pylo-1.log", SampleBytes(50000));
  LimitFileSize(1000);
  store.Store(path);

  EXPECT_EQ(ReadBytes(path), SampleBytes(50000));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pylo-1.log.gz"));
  EXPECT_EQ(store.GetFiles(), std::deque<std::string>{path});
  const auto lines = log_.Lines("LogStore");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, kError);
  EXPECT_EQ(lines[0].message, "Cannot compress file: `" + path + "`: File too large.");

  // The uncompressed original still counts and is pruned like any other.
  store.Store(Make("pylo-2.log"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(FileStoreTest, StoringTheNewestGzipAgainChangesNothingEvenAtTheBound) {
  // One stored file: a second entry for the same path would prune it from disk.
  FileStore store("SpanFileStore", 1);
  const auto path = Make("spans-3.scap.gz");
  store.Store(path);
  store.Store(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(store.GetFiles(), std::deque<std::string>{path});
}

TEST_F(FileStoreTest, AnExistingGzipIsNeverOverwritten) {
  FileStore store("SpanFileStore", 4);
  const auto path = Make("spans-7.scap", "newer");
  Make("spans-7.scap.gz", "older");
  store.Store(path);
  EXPECT_EQ(ReadBytes(dir_ / "spans-7.scap.gz"), "older");
  EXPECT_EQ(ReadBytes(path), "newer");
  EXPECT_EQ(store.GetFiles(), std::deque<std::string>{path});
}

TEST_F(FileStoreTest, WaitingFilesCountAgainstTheBound) {
  std::vector<std::string> givenUp;
  FileStore store("SpanFileStore", 3, [&](const std::string& path) {
    EXPECT_TRUE(std::filesystem::exists(path)) << "given up after removal: " << path;
    givenUp.push_back(path);
  });
  store.Store(Make("spans-1.scap"));
  store.Store(Make("spans-2.scap"));
  // Nothing compresses while these arrive: the stored files make room first
  // (oldest first), then the oldest waiting files go uncompressed.
  for (int i = 3; i <= 7; ++i) {
    store.Enqueue(Make("spans-" + std::to_string(i) + ".scap"));
  }
  EXPECT_EQ(store.GetFiles().size(), 0u);
  EXPECT_EQ(givenUp, (std::vector<std::string>{dir_ / "spans-3.scap", dir_ / "spans-4.scap"}));
  EXPECT_EQ(Names(dir_.Path()),
            (std::set<std::string>{"spans-5.scap", "spans-6.scap", "spans-7.scap"}));

  // Files in compression are never given up; only waiting ones go.
  ASSERT_EQ(store.TakeNext(), dir_ / "spans-5.scap");
  ASSERT_EQ(store.TakeNext(), dir_ / "spans-6.scap");
  store.Enqueue(Make("spans-8.scap"));
  store.Enqueue(Make("spans-9.scap"));
  EXPECT_EQ(givenUp.back(), dir_ / "spans-8.scap");
  EXPECT_EQ(store.GetWaitingCount() + store.GetCompressingCount(), 3u);

  // Compressions that end out of order keep the stored files oldest first.
  std::string compressed;
  ASSERT_FALSE(CompressFile(dir_ / "spans-6.scap", compressed));
  store.Finish(dir_ / "spans-6.scap", {});
  ASSERT_FALSE(CompressFile(dir_ / "spans-5.scap", compressed));
  store.Finish(dir_ / "spans-5.scap", {});
  EXPECT_EQ(store.GetFiles(),
            (std::deque<std::string>{dir_ / "spans-5.scap.gz", dir_ / "spans-6.scap.gz"}));
  EXPECT_EQ(Names(dir_.Path()),
            (std::set<std::string>{"spans-5.scap.gz", "spans-6.scap.gz", "spans-9.scap"}));
  EXPECT_TRUE(log_.Lines("SpanFileStore").empty());
}

TEST_F(FileStoreTest, RemovalFailureIsLoggedAndTheEntryLeavesAnyway) {
  FileStore store("SpanFileStore", 1);
  std::filesystem::create_directories(dir_ / "spans-1.scap.gz/inside");
  store.Store(dir_ / "spans-1.scap.gz");
  store.Store(Make("spans-2.scap"));
  EXPECT_EQ(store.GetFiles(), std::deque<std::string>{dir_ / "spans-2.scap.gz"});
  const auto lines = log_.Lines("SpanFileStore");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message,
            "Cannot remove file: `" + dir_ / "spans-1.scap.gz" + "`: Directory not empty.");
  // A file that is already gone is no error.
  store.RemoveFile(dir_ / "never-there");
  EXPECT_EQ(log_.Lines("SpanFileStore").size(), 1u);
}

}  // namespace
