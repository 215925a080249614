/*
 * Checks how the store takes over a capture directory and names the next file in it. Building a
 * store examines the directory, creates it if needed and logs the settings; compressing and
 * pruning the files found there is complete only once its queued jobs have run, which the tests do
 * on their own thread. New names count up from the highest number found. A directory that cannot
 * be used ends the process, so those cases run as death tests.
 */
#include "collector/SpanFileStoreService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "collector/ScapFileSink.h"
#include "tests/collector/CaptureFiles.h"
#include "tests/collector/LogCapture.h"

namespace {

using namespace CaptureTest;
namespace fs = std::filesystem;

// Runs every job queued on the store so far, on the calling thread.
void Drain(SpanFileStoreService& store) {
  // Stop is queued behind the jobs already posted, so Run gets through them and then returns
  // instead of waiting for more.
  store.Post([&store] { store.Stop(); });
  store.Run();
}

TEST(SpanFileStoreService, StartsFromWhatTheDirectoryHolds) {
  const struct Case {
    const char* name;
    std::vector<std::string> files;
    // One place of the limit is left for the file to be written next: a limit of 3 leaves two
    // stored files. At least one is kept, so limits 0 and 1 both act like 2.
    std::uint32_t maxFileNum;
    std::set<std::string> after;
    // The highest number found plus one, even when pruning or gaps leave lower numbers free. In
    // the 64-bit case, 4294967297 cut to 32 bits would be 1, and the next name would be
    // spans-2.scap.
    std::string next;
  } cases[] = {
      {"empty", {}, 10, {}, "spans-1.scap"},
      {"compressed and leftover",
       {"spans-3.scap.gz", "spans-5.scap"},
       10,
       {"spans-3.scap.gz", "spans-5.scap.gz"},
       "spans-6.scap"},
      {"duplicates", {"spans-2.scap", "spans-2.scap.gz"}, 10, {"spans-2.scap.gz"}, "spans-3.scap"},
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& name : c.files) {
      if (name.ends_with(".gz")) {
        // The / binds tighter than +, so the shell gets the full path as its target. These inputs
        // must be real gzip data, since the store keeps them as they are and they are tested with
        // gzip -t below.
        ASSERT_EQ(RunCommand("printf %s " + name + " | gzip -n > " + dir / name).status, 0);
      } else {
        WriteBytes(dir / name, name);
      }
    }
    SpanFileStoreService store(dir.Path().string(), c.maxFileNum);
    Drain(store);
    EXPECT_EQ(Names(dir.Path()), c.after);
    EXPECT_EQ(store.NewFile(), dir / c.next);
    for (const auto& name : c.after) {
      if (name.ends_with(".gz")) {
        EXPECT_EQ(RunCommand("gzip -t " + dir / name + " 2>&1").status, 0) << name;
        // Every capture file was filled with its own name, so a stored copy must unpack to text
        // that starts with "spans-", whether the store or this test compressed it.
        EXPECT_EQ(RunCommand("zcat " + dir / name).output.substr(0, 6), "spans-") << name;
      }
    }
  }
}

TEST(SpanFileStoreService, NewFileSkipsNumbersThatAreTaken) {
  TempDir dir;
  WriteBytes(dir / "spans-1.scap", "");
  // Built while only spans-1.scap exists, so the count stands at 2. The names made afterwards are
  // unknown to the store, and NewFile has to look at the disk to step over them.
  SpanFileStoreService store(dir.Path().string(), 10);
  // Not listed (not regular files), yet their names are taken.
  fs::create_directory(dir / "spans-2.scap");
  // A dangling link: a check that follows links would call the name free, yet an exclusive create
  // on it would fail.
  fs::create_symlink(dir / "gone", dir / "spans-3.scap");
  WriteBytes(dir / "spans-4.scap.gz", "");
  EXPECT_EQ(store.NewFile(), dir / "spans-5.scap");
  // The count moves on with each call, although the test created nothing under number 5.
  EXPECT_EQ(store.NewFile(), dir / "spans-6.scap");
}

TEST(SpanFileStoreService, TheLargestNumberIsNotWrapped) {
  TempDir dir;
  // The largest signed 64-bit value, 2^63 - 1; adding one to it would overflow.
  const std::string last = dir / "spans-9223372036854775807.scap";
  WriteBytes(last, "old");
  SpanFileStoreService store(dir.Path().string(), 10);
  // Nothing is left to count to: the taken name comes back and cannot be created.
  EXPECT_EQ(store.NewFile(), last);
  Scap::FileSink sink;
  EXPECT_EQ(sink.Create(store.NewFile()), std::errc::file_exists);
  // The refused create must not have truncated the file.
  EXPECT_EQ(ReadBytes(last), "old");
}

TEST(SpanFileStoreService, AcceptsOrCreatesTheDirectoryAndLogsIt) {
  // Comes before the stores because they log this line while being constructed.
  LogCapture log;
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const struct {
    std::string path;
    std::uint32_t maxFileNum;
    // The limit as logged, after the minimum of 2 is applied: 0 shows as 2, while -1 is the
    // largest unsigned 32-bit value and in effect no limit.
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
  // Inside the quotes, & is the escape character: a quote becomes &" and an ampersand becomes &&.
  EXPECT_EQ(SpanFileStoreService::QuotePath("a\"b&c"), "\"a&\"b&&c\"");
}

using SpanFileStoreServiceDeathTest = ::testing::Test;

TEST(SpanFileStoreServiceDeathTest, UnusableDirectoryEndsTheProcess) {
  // This style starts the test program afresh for the child, which runs this test again from its
  // top up to the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  InitConsoleLog(kDebug);
  TempDir dir;
  WriteBytes(dir / "file", "");
  // The child makes its own temporary directory: the pattern leaves its name open.
  EXPECT_DEATH(
      SpanFileStoreService(dir / "file", 3),
      "error .*sub=SpanFileStoreService\\] `\"/[^`]*/pylo-scap-[^/]+/file\"` is not a directory. "
      "Cannot store span capture \\(.scap\\) files it it.");
  // The parent "no" is missing too, and the store does not create missing parents.
  EXPECT_DEATH(SpanFileStoreService(dir / "no/such", 3),
               "error .*Failed to create directory \"/[^`]*/pylo-scap-[^/]+/no/such\"");
  // A directory that cannot be listed (the test may run as root, so no permission tricks).
  fs::create_symlink(dir / "loop", dir / "loop");
  // The link points to itself, so resolving it fails with an error, which must be told apart from
  // a path that is simply not a directory.
  EXPECT_DEATH(SpanFileStoreService(dir / "loop", 3),
               "error .*sub=SpanFileStoreService\\] Cannot examine directory");
}

}  // namespace
