#include "forward/detail/CaptureReader.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "collector/capture/CompressFile.h"
#include "tests/forward/CaptureFiles.h"

namespace fs = std::filesystem;
using Forward::CaptureReader;
using Forward::Position;
using namespace ForwardTest;

namespace {

class ReaderDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fwd-reader-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Path(std::int64_t number) const { return dir_ / CaptureName(number); }

  fs::path dir_;
};

struct Read {
  Scap::Format format;
  std::string payload;
  Position end;
};

std::vector<Read> ReadAll(CaptureReader& reader) {
  std::vector<Read> all;
  while (auto record = reader.Next()) {
    all.push_back({record->format, std::string(record->payload), record->end});
  }
  return all;
}

}  // namespace

// Finished files, ".gz" or not, then the file being written, in number
// order; continued pieces come joined; a reader started at any record's
// end position goes on with the next record, in a ".gz" file too.
TEST_F(ReaderDir, ReadsInOrderAndResumesAtEveryPosition) {
  const std::string joined = "a payload written in pieces of seven bytes each";
  Append(Path(3), FileHeader() + Records(Scap::Format::kJaegerAgent, "one") +
                      Records(Scap::Format::kOtlpJson, joined, 7));
  Append(Path(4), FileHeader() + Records(Scap::Format::kJaegerAgentBinary, "two") +
                      Records(Scap::Format::kOtlpProtobuf, "three"));
  std::string gz;
  ASSERT_FALSE(CompressFile(Path(4).string(), gz));
  fs::remove(Path(4));
  Append(Path(6), FileHeader() + Records(Scap::Format::kJaegerAgent, "four"));

  CaptureReader reader(dir_.string());
  const std::vector<Read> all = ReadAll(reader);
  const std::pair<Scap::Format, std::string> expected[] = {
      {Scap::Format::kJaegerAgent, "one"},
      {Scap::Format::kOtlpJson, joined},
      {Scap::Format::kJaegerAgentBinary, "two"},
      {Scap::Format::kOtlpProtobuf, "three"},
      {Scap::Format::kJaegerAgent, "four"}};
  ASSERT_EQ(all.size(), std::size(expected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].format, expected[i].first) << i;
    EXPECT_EQ(all[i].payload, expected[i].second) << i;
  }
  EXPECT_EQ(all[0].end, (Position{3, 20 + 4 + 3}));
  EXPECT_EQ(all[1].end, (Position{3, fs::file_size(Path(3))}));
  EXPECT_EQ(all[3].end.file, 4);
  EXPECT_EQ(all[4].end, (Position{6, fs::file_size(Path(6))}));

  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    CaptureReader resumed(dir_.string());
    resumed.Seek(all[i].end);
    const auto next = resumed.Next();
    ASSERT_TRUE(next) << i;
    EXPECT_EQ(next->payload, all[i + 1].payload) << i;
    EXPECT_EQ(next->end.file, all[i + 1].end.file) << i;
    EXPECT_EQ(next->end.offset, all[i + 1].end.offset) << i;
  }
}

// The file being written is followed as the writer flushes it: a record
// whose bytes are not all there yet waits. Once a later file exists the
// file is over: a torn last record (a crash) is left out, said once, and
// reading goes on in the later file.
TEST_F(ReaderDir, FollowsTheFileBeingWrittenAndPassesATornEnd) {
  std::vector<std::pair<std::string, std::uint64_t>> torn;
  CaptureReader::Hooks hooks;
  hooks.ended = [&torn](const CaptureReader::Ended& ended) {
    if (ended.why == "a torn last record") torn.emplace_back(ended.path, ended.torn.size());
  };
  CaptureReader reader(dir_.string(), hooks);
  EXPECT_FALSE(reader.Next());  // no file yet
  const std::string header = FileHeader();
  Append(Path(1), header.substr(0, 9));
  EXPECT_FALSE(reader.Next());
  const std::string first = Records(Scap::Format::kJaegerAgent, "first");
  Append(Path(1), header.substr(9) + first.substr(0, 6));
  EXPECT_FALSE(reader.Next());
  Append(Path(1), first.substr(6));
  auto record = reader.Next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload, "first");
  EXPECT_FALSE(reader.Next());

  // Cut short: the header and 2 payload bytes of a record of 10.
  Append(Path(1), Records(Scap::Format::kJaegerAgent, "0123456789").substr(0, 6));
  EXPECT_FALSE(reader.Next());
  EXPECT_TRUE(torn.empty());
  Append(Path(2), header + Records(Scap::Format::kJaegerAgent, "second"));
  record = reader.Next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload, "second");
  ASSERT_EQ(torn.size(), 1u);
  EXPECT_EQ(torn[0], std::make_pair(Path(1).string(), std::uint64_t{6}));
}

// A ".gz" cut short or damaged (published whole, so damaged since) ends
// where it can be inflated no further: that is said, with what was read of
// the record it cut, and reading goes on in the next file; its records
// before the fault come, in order.
TEST_F(ReaderDir, PassesACompressedFileCutShortOrDamagedAndSaysSo) {
  std::string bytes = FileHeader();
  std::vector<std::string> payloads;
  std::uint32_t noise = 12345;
  for (int r = 0; r < 40; ++r) {
    std::string payload(1000, '\0');
    for (char& c : payload) c = static_cast<char>((noise = noise * 1103515245 + 12345) >> 24);
    payloads.push_back(payload);
    bytes += Records(Scap::Format::kJaegerAgent, payload);
  }
  const struct {
    const char* name;
    std::function<void(const std::string& gz)> damage;
    const char* why;
    bool whole;  // every record arrives before the fault is found
  } rows[] = {
      {"cut short", [](const std::string& gz) { fs::resize_file(gz, fs::file_size(gz) / 2); },
       "the compressed file is cut short", false},
      // The member's trailer (CRC-32, then the size) is its last 8 bytes.
      {"a wrong checksum",
       [](const std::string& gz) {
         std::fstream file(gz, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(fs::file_size(gz) - 8));
         file.put('\x5a');
       },
       "incorrect data check", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Append(Path(1), bytes);
    std::string gz;
    ASSERT_FALSE(CompressFile(Path(1).string(), gz));
    fs::remove(Path(1));
    row.damage(gz);
    Append(Path(2), FileHeader() + Records(Scap::Format::kJaegerAgent, "second"));

    std::vector<std::string> said;
    CaptureReader::Hooks hooks;
    hooks.ended = [&said](const CaptureReader::Ended& ended) {
      if (ended.why.empty()) return;
      said.push_back(ended.path + ": " + ended.why + " after " + std::to_string(ended.torn.size()));
    };
    CaptureReader reader(dir_.string(), hooks);
    const auto all = ReadAll(reader);
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all.back().payload, "second");
    ASSERT_GT(all.size(), 2u);
    if (row.whole) {
      ASSERT_EQ(all.size(), payloads.size() + 1);
    } else {
      ASSERT_LT(all.size(), payloads.size());
    }
    for (std::size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].payload, payloads[i]);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with(gz + ": " + row.why + " after ")) << said[0];
  }
}

// The spans a cut run of records counts: those the rest of its payload can
// be counted to hold, at least 1.
TEST(ForwardTornSpans, CountsWhatIsLeftAndNeverNothing) {
  const std::string body = OtlpBody(1, 10);
  const std::string cut = Records(Scap::Format::kOtlpProtobuf, body, 100);
  EXPECT_EQ(Forward::TornSpans(""), 1u);
  EXPECT_EQ(Forward::TornSpans(cut.substr(0, 3)), 1u);
  EXPECT_EQ(Forward::TornSpans(cut.substr(0, cut.size() / 2)), 1u);
  // Nothing cut: all of its spans.
  EXPECT_EQ(Forward::TornSpans(Records(Scap::Format::kOtlpProtobuf, body)), 10u);
}

// An open file stays readable when the store compresses it away (or
// deletes it past the bound): nothing is read twice or left out. A file
// the claim refuses is passed over.
TEST_F(ReaderDir, ReadsAnOpenFileDeletedUnderItAndPassesUnclaimedOnes) {
  Append(Path(1), FileHeader() + Records(Scap::Format::kJaegerAgent, "a") +
                      Records(Scap::Format::kJaegerAgent, "b"));
  Append(Path(2), FileHeader() + Records(Scap::Format::kJaegerAgent, "gone"));
  Append(Path(3), FileHeader() + Records(Scap::Format::kJaegerAgent, "c"));
  CaptureReader reader(dir_.string(), {.claim = [](std::int64_t number) { return number != 2; }});
  auto record = reader.Next();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload, "a");
  std::string gz;
  ASSERT_FALSE(CompressFile(Path(1).string(), gz));
  fs::remove(Path(1));
  std::vector<std::string> rest;
  for (const Read& read : ReadAll(reader)) rest.push_back(read.payload);
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "c"}));
}

// A file claimed and then gone before the reader opened it is read all
// the same: from its ".gz" once compressed, or from the second name the
// store gave it as it deleted it.
TEST_F(ReaderDir, ReadsAFileGoneBetweenItsListingAndItsOpening) {
  const char* const payloads[] = {"a", "compressed", "held"};
  for (std::int64_t n = 1; n <= 3; ++n) {
    Append(Path(n), FileHeader() + Records(Scap::Format::kJaegerAgent, payloads[n - 1]));
  }
  const fs::path held = dir_ / "forward-held-3.scap";
  CaptureReader reader(
      dir_.string(),
      {.claim =
           [&](std::int64_t number) {
             // What the store does after the listing, before the opening.
             if (number == 2) {
               std::string gz;
               EXPECT_FALSE(CompressFile(Path(2).string(), gz));
               fs::remove(Path(2));
             } else if (number == 3) {
               fs::rename(Path(3), held);
             }
             return true;
           },
       .held = [&](std::int64_t number) { return number == 3 ? held.string() : std::string(); }});
  std::vector<std::string> read;
  for (const Read& record : ReadAll(reader)) read.push_back(record.payload);
  EXPECT_EQ(read, (std::vector<std::string>{"a", "compressed", "held"}));
}

// The saved position reads back as written; a file that holds anything
// else is no position (and says why), an absent one is no fault.
TEST_F(ReaderDir, PositionFile) {
  std::string error;
  EXPECT_FALSE(Forward::LoadPosition(dir_.string(), error));
  EXPECT_EQ(error, "");
  ASSERT_FALSE(Forward::SavePosition(dir_.string(), {7, 1234}));
  EXPECT_EQ(Forward::LoadPosition(dir_.string(), error), (Position{7, 1234}));
  ASSERT_FALSE(Forward::SavePosition(dir_.string(), {8, 20}));
  EXPECT_EQ(Forward::LoadPosition(dir_.string(), error), (Position{8, 20}));
  EXPECT_FALSE(fs::exists(dir_ / "forward.position.new"));
  for (const std::string bad : {"", "7", "7 12", "7 x\n", "-1 0\n", "7 12\n8"}) {
    fs::remove(dir_ / Forward::kPositionFile);
    Append(dir_ / Forward::kPositionFile, bad);
    EXPECT_FALSE(Forward::LoadPosition(dir_.string(), error)) << bad;
    EXPECT_NE(error, "") << bad;
  }
}
