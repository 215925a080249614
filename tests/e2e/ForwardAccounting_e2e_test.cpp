// Every capture file accounted for, against the real service: a position
// past every file present, capture files deleted, cut and replaced under a
// backlog, and a small file system filled by a backlog while the backend is
// away, then a start on it full. Each row checks by span id that what the
// backend took is every span captured less those counted in
// pylo_forward_spans_total{result="lost"}, nothing twice.

#include <signal.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/ForwardE2e.h"
#include "tests/e2e/Harness.h"
#include "tests/e2e/OtlpReceiver.h"
#include "tests/support/AgentDatagram.h"
#include "tests/support/CaptureFiles.h"

namespace {

using namespace ForwardE2e;
using Receiver = PyloE2e::OtlpReceiver;

std::uint64_t Lost() { return Counter("pylo_forward_spans_total{result=\"lost\"}"); }

// Waits until the capture writer has taken `records` records: the set the
// forwarder must account for (it reads the file being written as it goes).
bool WaitWritten(std::uint64_t records) {
  return WaitUntil([&] { return Counter("pylo_capture_records_total") == records; }, 30s);
}

// The finished capture files, oldest first, once every one is compressed.
std::vector<fs::path> Compressed(const fs::path& directory) {
  std::vector<std::pair<std::int64_t, fs::path>> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    static const std::regex kGz("spans-([0-9]+)\\.scap\\.gz");
    std::smatch match;
    if (std::regex_match(name, match, kGz)) files.emplace_back(std::stoll(match[1]), entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<fs::path> paths;
  for (const auto& [number, path] : files) paths.push_back(path);
  return paths;
}

// The records of a compressed capture file (its batches hold 10 spans).
std::size_t RecordsIn(const fs::path& gz, const fs::path& scratch) {
  const fs::path plain = scratch / "plain.scap";
  if (CaptureTest::RunCommand("zcat " + gz.string() + " > " + plain.string()).status != 0) {
    return 0;
  }
  return CaptureTest::ReadCapture(plain.string()).records.size();
}

// What the service's lines say was lost: they add up to the counter.
std::uint64_t SaidLost(const Harness& pylo) {
  static const std::regex kLost("([0-9]+) span\\(s\\) (counted )?lost");
  std::uint64_t said = 0;
  for (const std::string& line : pylo.Lines()) {
    std::smatch match;
    if (std::regex_search(line, match, kLost)) said += std::stoull(match[1]);
  }
  return said;
}

std::uint64_t FreeBytes(const fs::path& directory) {
  struct statvfs disk {};
  if (::statvfs(directory.c_str(), &disk) != 0) return 0;
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

// Compact datagrams [from, to) of 10 spans (batch b: ids from 1 + 10 b),
// each span with 200 random letters, as real spans carry: their files
// compress to about two thirds, and a small file system fills.
bool SendNoisyBatches(std::uint64_t from, std::uint64_t to) {
  std::minstd_rand noise(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  for (std::uint64_t b = from; b < to; ++b) {
    auto batch = Batch(1 + b * 10, 10);
    for (auto& span : batch.spans) {
      std::string text(200, ' ');
      for (char& c : text) c = static_cast<char>(letter(noise));
      span.__set_tags({AgentDatagram::StringTag("noise", text)});
    }
    if (!Harness::SendUdp(AgentDatagram::EmitBatch(batch))) return false;
    if (b % 20 == 19) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Small capture files, one kept by count: the backlog holds the rest. The
// backend is found again within a second of its return.
json BacklogConfig(const Harness& pylo, std::uint64_t fileSize) {
  json config = ForwardingConfig(pylo);
  config["spanCapture"]["maxFileNum"] = 2;
  config["spanCapture"]["maxFileSize"] = fileSize;
  config["forward"]["maxRetryIntervalSeconds"] = 1;
  return config;
}

// "a-b c-d": the ids as runs, to tell which capture files a fault took.
std::string Runs(const std::set<std::uint64_t>& ids) {
  std::string runs;
  for (auto it = ids.begin(); it != ids.end();) {
    const std::uint64_t first = *it;
    std::uint64_t last = first;
    while (++it != ids.end() && *it == last + 1) ++last;
    runs += std::to_string(first) + "-" + std::to_string(last) + " ";
  }
  return runs;
}

// Whether the service gave up waiting for an answer (a busy machine's late
// one): the receiver may have taken the request all the same, and the
// spans of that try and of those in flight with it arrive twice.
bool Unanswered(const Harness& pylo) {
  const auto lines = pylo.Lines();
  return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find(": no answer from ") != std::string::npos;
  });
}

// The receiver holds all of `accepted` but the `lost` counted, each once
// unless a try went unanswered.
void ExpectAccountedFor(Receiver& receiver, const std::set<std::uint64_t>& accepted,
                        std::uint64_t lost, bool unanswered) {
  const auto ids = receiver.Ids();
  const std::set<std::uint64_t> distinct(ids.begin(), ids.end());
  if (!unanswered) {
    EXPECT_EQ(ids.size(), distinct.size()) << "spans sent twice";
  }
  for (const auto id : distinct) EXPECT_TRUE(accepted.contains(id)) << id;
  EXPECT_EQ(distinct.size() + lost, accepted.size())
      << distinct.size() << " received: " << Runs(distinct);
}

}  // namespace

// A position past every capture file present (a restored backup, another
// host's folder, the files removed while it stayed) is said and read from
// the oldest file: every span arrives, and new files are numbered past it.
TEST(ForwardAccountingE2e, APositionPastTheNewestFileForwardsFromTheOldest) {
  Harness pylo;
  std::ofstream(pylo.CaptureDir() / "forward.position") << "999999 0\n";
  Receiver receiver;
  pylo.Start(ForwardingConfig(pylo));
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  EXPECT_TRUE(pylo.WaitForLine(
      "The forwarding position (capture file 999999, offset 0) is past the newest capture file "
      "present (none); forwarding starts at the oldest capture file."));
  constexpr std::uint64_t kBatches = 500;
  ASSERT_TRUE(SendBatches(0, kBatches, 10));
  const auto all = Range(1, kBatches * 10);
  ASSERT_TRUE(WaitUntil([&] { return receiver.HasAll(all); }, 60s)) << receiver.Ids().size();
  ExpectAccountedFor(receiver, all, 0, Unanswered(pylo));
  EXPECT_EQ(Lost(), 0u);
  EXPECT_TRUE(fs::exists(pylo.CaptureDir() / "spans-1000000.scap"));
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
}

// While the backend is away, capture files of the backlog are deleted, cut
// in half and replaced by a copy of another: once it is back, each is said
// with its count, and the backend has every span but those counted lost.
TEST(ForwardAccountingE2e, DeletedCutAndReplacedFilesCountExactly) {
  Harness pylo;
  const json config = BacklogConfig(pylo, 20000);
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  constexpr std::uint64_t kBatches = 1000;
  ASSERT_TRUE(SendBatches(0, kBatches, 10));
  ASSERT_TRUE(WaitWritten(kBatches));
  // Counted as they are compressed; the forwarder holds its first request
  // (512 spans, the first file or two) and retries.
  // The originals of the ten oldest gone too: only the .gz is read.
  std::vector<fs::path> files;
  ASSERT_TRUE(WaitUntil(
      [&] {
        files = Compressed(pylo.CaptureDir());
        return files.size() >= 12 &&
               std::none_of(files.begin(), files.begin() + 10, [](const fs::path& gz) {
                 return fs::exists(gz.parent_path() / gz.stem());
               });
      },
      60s))
      << files.size();
  const fs::path deleted = files[5];
  const fs::path cut = files[7];
  const fs::path replaced = files[9];
  const std::size_t known = RecordsIn(deleted, pylo.Dir()) + RecordsIn(replaced, pylo.Dir());
  ASSERT_GT(known, 0u);
  fs::remove(deleted);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  fs::copy_file(files[3], replaced, fs::copy_options::overwrite_existing);

  Receiver receiver;
  const auto all = Range(1, kBatches * 10);
  // The last batch is in the newest file: every file before it is done.
  ASSERT_TRUE(WaitUntil([&] { return receiver.HasAll(Range(kBatches * 10 - 9, 10)); }, 60s));
  const std::uint64_t lost = Lost();
  ExpectAccountedFor(receiver, all, lost, Unanswered(pylo));
  EXPECT_GT(lost, known * 10);
  const auto name = [](const fs::path& path) {
    std::string plain = path.string();
    return plain.substr(0, plain.size() - 3);
  };
  EXPECT_TRUE(pylo.WaitForLine("Cannot forward all of capture file `" + name(deleted) +
                               "`: it is gone, deleted before it was forwarded; "));
  EXPECT_TRUE(pylo.WaitForLine("Cannot forward all of capture file `" + cut.string() +
                               "`: the compressed file is cut short; "));
  EXPECT_TRUE(pylo.WaitForLine("Cannot forward all of capture file `" + replaced.string() +
                               "`: it is not the file the store wrote"));
  pylo.Signal(SIGTERM);
  EXPECT_EQ(pylo.WaitExit(), 0);
  EXPECT_EQ(SaidLost(pylo), lost);
}

// A small file system under a backlog, the backend away: the service stays
// up, giving up its oldest unsent files below the reserve, each counted.
// Stopped, the disk filled to the last block by something else, it starts
// again all the same (its first files deleted before it writes), sends
// everything not counted lost, and frees the disk.
TEST(ForwardAccountingE2e, AFullFileSystemKeepsTheServiceUpAndCountsItsLoss) {
  Harness pylo;
  ASSERT_EQ(
      Shell("mount -t tmpfs -o size=1m tmpfs " + pylo.CaptureDir().string() + " && echo mounted"),
      "mounted\n");
  json config = BacklogConfig(pylo, 32768);
  pylo.Start(config);
  ASSERT_TRUE(pylo.WaitForLine(PyloE2e::kRunning));
  EXPECT_TRUE(pylo.WaitForLine("is larger than the capture file system's free space"));
  constexpr std::uint64_t kBatches = 1500;
  ASSERT_TRUE(SendNoisyBatches(0, kBatches));
  ASSERT_TRUE(WaitWritten(kBatches));
  ASSERT_TRUE(pylo.WaitForLine(
      "The capture file system has less free space than the forwarding backlog leaves it ("));
  // Files may still wait for their compression, which yields the processor
  // to everything else on a busy host: what goes while they are compressed
  // and at the stop is said by the lines, which the second start's
  // accounting holds to exactly.
  const std::uint64_t lostBeforeStop = Lost();
  EXPECT_GT(lostBeforeStop, 0u);
  pylo.Signal(SIGTERM);
  ASSERT_EQ(pylo.WaitExit(), 0);
  const std::uint64_t lostFirst = SaidLost(pylo);
  EXPECT_GE(lostFirst, lostBeforeStop);

  // Something else takes the rest of the disk.
  Shell("dd if=/dev/zero of=" + (pylo.CaptureDir() / "filler").string() + " bs=4k 2>/dev/null");
  ASSERT_LT(FreeBytes(pylo.CaptureDir()), 4096u);
  Receiver receiver;
  Harness again;
  config["spanCapture"]["directory"] = pylo.CaptureDir().string();
  again.Start(config);
  ASSERT_TRUE(again.WaitForLine(PyloE2e::kRunning));
  EXPECT_TRUE(again.WaitForLine(
      "The capture file system has less free space than the forwarding backlog leaves it ("));
  const auto all = Range(1, kBatches * 10);
  ASSERT_TRUE(WaitUntil([&] { return receiver.HasAll(Range(kBatches * 10 - 9, 10)); }, 60s));
  const std::uint64_t lostAgain = Lost();
  ExpectAccountedFor(receiver, all, lostFirst + lostAgain, Unanswered(again));
  // Sent, the backlog's files go: the disk has its reserve again.
  EXPECT_TRUE(WaitUntil([&] { return FreeBytes(pylo.CaptureDir()) > 100 * 1024; }, 30s))
      << FreeBytes(pylo.CaptureDir()) << " bytes free:\n"
      << Shell("ls -l " + pylo.CaptureDir().string());
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitExit(), 0);
  EXPECT_EQ(SaidLost(again), lostAgain);
}
