/*
 * Checks the capture file format from both sides: records written through a sink are compared with
 * exact bytes or read back through ReadCapture, and hand-made bytes are fed to the reading side.
 * The sink's path is Create or Open, then writes, then Flush; the tests look at the file between
 * these steps to pin down when buffered data leaves memory. Write calls return a byte count and
 * report failure through an error_code, while Create, Open and Flush return the error itself. The
 * source tests do the same for reading, where end of file and failure share one return value.
 */
#include "collector/capture/ScapFileSink.h"
#include "collector/capture/ScapFileSource.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "collector/capture/ScapErrorCategory.h"
#include "tests/support/CaptureFiles.h"

namespace {

using namespace CaptureTest;

// The length is given because the bytes contain zeros: built from the bare literal, the string
// would stop after 17 bytes. The last four are the version, 1 in little-endian order.
const std::string kHeader(
    "\x6E\x3C\xB9\x83\x5B\xDD\x4F\x3B\x91\x80\x55\x89\xE3\xD4\xF5\xDA\x01\x00\x00\x00", 20);

TEST(ScapFileSink, CreateWritesAndFlushesTheHeaderAtOnce) {
  TempDir dir;
  Scap::FileSink sink;
  ASSERT_FALSE(sink.Create(dir / "spans-1.scap"));
  // Still open: the header must already be on disk.
  EXPECT_EQ(ReadBytes(dir / "spans-1.scap"), kHeader);
}

// Four bytes precede each payload: a 16-bit length with the low byte first, the format, then a
// zero here. The returned count includes them, so "abc" gives 7 and an empty payload still gives
// 4.
TEST(ScapFileSink, RecordsAreLengthFramedLittleEndian) {
  TempDir dir;
  const std::string big(65535, 'x');
  {
    Scap::FileSink sink;
    ASSERT_FALSE(sink.Create(dir / "f.scap"));
    std::error_code ec;
    EXPECT_EQ(sink.WriteRecord(Scap::Format::kJaegerAgent, "", 0, ec), 4u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(sink.WriteRecord(Scap::Format::kJaegerAgent, "abc", 3, ec), 7u);
    // 65535 is the largest length two bytes can hold. Format 7 is made by a cast and must come
    // back unchanged from the reader.
    EXPECT_EQ(sink.WriteRecord(static_cast<Scap::Format>(7), big.data(), 65535, ec), 65539u);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(sink.Flush());
  }
  // Explicit lengths keep the zero bytes inside the literals.
  const std::string expected = kHeader + std::string("\0\0\0\0", 4) +
                               std::string("\x03\0\0\0abc", 7) + std::string("\xFF\xFF\x07\0", 4) +
                               big;
  EXPECT_EQ(ReadBytes(dir / "f.scap"), expected);

  const auto capture = ReadCapture(dir / "f.scap");
  EXPECT_FALSE(capture.error) << capture.error.message();
  ASSERT_EQ(capture.records.size(), 3u);
  EXPECT_EQ(capture.records[0].payload, "");
  EXPECT_EQ(capture.records[1].payload, "abc");
  EXPECT_EQ(capture.records[2].format, 7);
  EXPECT_EQ(capture.records[2].payload, big);
}

TEST(ScapFileSink, RecordsReachTheFileInLargeBlocksOnlyWhenFlushedOrFull) {
  TempDir dir;
  const std::string payload(5000, 'p');
  Scap::FileSink sink;
  ASSERT_FALSE(sink.Create(dir / "f.scap"));
  std::error_code ec;
  // Thirteen records fit in the 64 KiB block: nothing reaches the file yet.
  for (int i = 0; i < 13; ++i) {
    ASSERT_EQ(sink.WriteRecord(Scap::Format::kJaegerAgent, payload.data(), 5000, ec), 5004u);
  }
  // 13 * 5004 = 65052 bytes are waiting, below 65536. Only the header is on disk, since Create has
  // already flushed it, so it takes no room in the block.
  EXPECT_EQ(std::filesystem::file_size(dir / "f.scap"), 20u);
  // The fourteenth fills the block, which goes out whole.
  ASSERT_EQ(sink.WriteRecord(Scap::Format::kJaegerAgent, payload.data(), 5000, ec), 5004u);
  // 14 * 5004 = 70056, so the block boundary falls inside the last record: 65536 bytes are out and
  // 4520 still wait for the flush.
  EXPECT_EQ(std::filesystem::file_size(dir / "f.scap"), 20u + 65536);
  EXPECT_FALSE(sink.Flush());
  EXPECT_EQ(std::filesystem::file_size(dir / "f.scap"), 20u + 14 * 5004);
  const auto capture = ReadCapture(dir / "f.scap");
  EXPECT_FALSE(capture.error) << capture.error.message();
  EXPECT_EQ(capture.records.size(), 14u);
}

// Gathered records come after what the stream holds and before what it
// takes next, over several gathered writes, a zero-length payload included.
TEST(ScapFileSink, GatheredRecordsKeepTheFilesOrder) {
  TempDir dir;
  std::vector<std::string> payloads;
  std::vector<Scap::FileSink::RecordRef> records;
  // Lengths stay below 300 and are zero only for i = 0. Neighbours differ in length and letter, so
  // a swapped, lost or repeated record shows up.
  for (int i = 0; i < 150; ++i) {
    payloads.push_back(std::string(static_cast<std::size_t>(i * 37 % 300), char('a' + i % 26)));
  }
  // The records point into the payload strings, so they are built only once the vector has stopped
  // growing; a reallocation would leave pointers to short strings dangling.
  for (const auto& payload : payloads) {
    records.push_back({Scap::Format::kJaegerAgent, 0, payload.data(),
                       static_cast<std::uint16_t>(payload.size())});
  }
  Scap::FileSink sink;
  ASSERT_FALSE(sink.Create(dir / "f.scap"));
  std::error_code ec;
  // These 10 bytes are still buffered when the gathered write starts, which must not overtake
  // them.
  ASSERT_EQ(sink.WriteRecord(Scap::Format::kOtlpJson, "before", 6, ec), 10u);
  std::size_t bytes = 0;
  for (const auto& payload : payloads) bytes += payload.size() + 4;
  EXPECT_EQ(sink.WriteRecords(records, ec), bytes);
  EXPECT_FALSE(ec);
  ASSERT_EQ(sink.WriteRecord(Scap::Format::kOtlpJson, "after", 5, ec), 9u);
  EXPECT_FALSE(sink.Flush());
  const auto capture = ReadCapture(dir / "f.scap");
  EXPECT_FALSE(capture.error) << capture.error.message();
  ASSERT_EQ(capture.records.size(), payloads.size() + 2);
  EXPECT_EQ(capture.records.front().payload, "before");
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // Index 0 is "before", so the gathered records start at 1.
    ASSERT_EQ(capture.records[i + 1].payload, payloads[i]) << i;
    EXPECT_EQ(capture.records[i + 1].format, 0);
  }
  EXPECT_EQ(capture.records.back().payload, "after");
  EXPECT_EQ(capture.records.back().format, 3);
}

TEST(ScapFileSink, CreateNeverOverwritesAnExistingFile) {
  TempDir dir;
  WriteBytes(dir / "spans-2.scap", "waiting for compression");
  Scap::FileSink sink;
  EXPECT_EQ(sink.Create(dir / "spans-2.scap"), std::errc::file_exists);
  EXPECT_EQ(ReadBytes(dir / "spans-2.scap"), "waiting for compression");
  // Open (used for compressed copies) does truncate.
  EXPECT_FALSE(sink.Open(dir / "spans-2.scap"));
  // Open writes no header, unlike Create, so the file ends up empty rather than 20 bytes long.
  EXPECT_FALSE(sink.Flush());
  EXPECT_EQ(ReadBytes(dir / "spans-2.scap"), "");
}

TEST(ScapFileSink, ErrorsAreStickyAndReportedAsEio) {
  std::error_code ec;
  Scap::FileSink closed;
  EXPECT_EQ(closed.Write("a", 1, ec), 0u);
  EXPECT_EQ(ec, std::errc::io_error);
  EXPECT_EQ(closed.WriteRecord(Scap::Format::kJaegerAgent, "a", 1, ec), 0u);
  EXPECT_EQ(ec, std::errc::io_error);
  EXPECT_EQ(closed.Flush(), std::errc::io_error);

  TempDir dir;
  Scap::FileSink missingDir;
  EXPECT_EQ(missingDir.Create(dir / "no/such.scap"), std::errc::no_such_file_or_directory);
  // The sink keeps the cause of the failed open, which stays available after the call.
  EXPECT_EQ(missingDir.GetError(), std::errc::no_such_file_or_directory);

  // A full device: the buffered record fails at the flush, and then stays failed.
  Scap::FileSink full;
  // Open is needed here: Create would refuse a name that exists, and its header would fail at
  // once. Writes to this device fail with "no space".
  ASSERT_FALSE(full.Open("/dev/full"));
  // A count of 7 means only that the record was buffered, not that it was stored.
  EXPECT_EQ(full.WriteRecord(Scap::Format::kJaegerAgent, "abc", 3, ec), 7u);
  EXPECT_EQ(full.Flush(), std::errc::no_space_on_device);
  EXPECT_EQ(full.WriteRecord(Scap::Format::kJaegerAgent, "abc", 3, ec), 0u);
  EXPECT_EQ(ec, std::errc::io_error);
  EXPECT_EQ(full.Flush(), std::errc::io_error);

  // Gathered records fail in the write itself, and then stay failed.
  const Scap::FileSink::RecordRef abc{Scap::Format::kJaegerAgent, 0, "abc", 3};
  // Opening again clears the sticky error: the next write reports the device's own error, and only
  // the one after it reports EIO.
  ASSERT_FALSE(full.Open("/dev/full"));
  EXPECT_EQ(full.WriteRecords({&abc, 1}, ec), 0u);
  EXPECT_EQ(ec, std::errc::no_space_on_device);
  EXPECT_EQ(full.WriteRecords({&abc, 1}, ec), 0u);
  EXPECT_EQ(ec, std::errc::io_error);
  EXPECT_EQ(closed.WriteRecords({&abc, 1}, ec), 0u);
  EXPECT_EQ(ec, std::errc::io_error);

  // A payload larger than the stream's buffer fails in the write itself.
  const std::string big(65535, 'x');
  ASSERT_FALSE(full.Open("/dev/full"));
  // With its frame the record is 65539 bytes, more than a 65536-byte block can hold back, so the
  // error cannot wait for the flush.
  EXPECT_EQ(full.WriteRecord(Scap::Format::kJaegerAgent, big.data(), 65535, ec), 0u);
  EXPECT_EQ(ec, std::errc::no_space_on_device);
}

TEST(ScapFileSource, ReadsToTheEndThenReportsMinusOne) {
  TempDir dir;
  WriteBytes(dir / "f", "hello");
  Scap::FileSource source;
  ASSERT_FALSE(source.Open(dir / "f"));
  char buf[4];
  std::error_code ec;
  EXPECT_EQ(source.Read(buf, 4, ec), 4);
  EXPECT_EQ(source.Read(buf, 4, ec), 1);  // short read at the end
  EXPECT_EQ(source.Read(buf, 4, ec), -1);
  // End of file leaves the error_code clear. A failed read also returns -1, so a caller must check
  // the code to tell a complete file from a broken one.
  EXPECT_FALSE(ec);

  Scap::FileSource missing;
  EXPECT_EQ(missing.Open(dir / "none"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.Read(buf, 4, ec), -1);
  EXPECT_EQ(ec, std::errc::io_error);

  // Reading a directory fails in the read itself.
  Scap::FileSource directory;
  // Linux lets a directory be opened for reading, so a successful Open does not prove that the
  // path can be read.
  ASSERT_FALSE(directory.Open(dir.Path().string()));
  EXPECT_EQ(directory.Read(buf, 4, ec), -1);
  EXPECT_EQ(ec, std::errc::is_a_directory);
}

TEST(ScapErrorCategory, NamesAndMessages) {
  // The values 0, 7 and -1 lie just outside the known range 1 to 6 and must get the fallback text.
  const struct {
    int value;
    const char* message;
  } cases[] = {{1, "Unsupported file extension"}, {2, "Unsupported file format"},
               {3, "Unsupported file version"},   {4, "Corrupted file"},
               {5, "Unsupported data format"},    {6, "Incomplete data"},
               {0, "Unrecognized error"},         {7, "Unrecognized error"},
               {-1, "Unrecognized error"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Scap::GetErrorCategory().message(c.value), c.message) << c.value;
  }
  // The enum converts to an error_code by itself, carrying the "scap" category and its own number.
  const std::error_code ec = Scap::Error::kIncompleteData;
  EXPECT_STREQ(ec.category().name(), "scap");
  EXPECT_EQ(ec.value(), 6);
}

TEST(ScapReader, RefusesForeignAndTruncatedFiles) {
  TempDir dir;
  // The first text is 25 bytes, longer than a header, so its content is what gets it refused. The
  // second keeps the first 16 bytes and changes only the version to 2. The last two are cut at
  // different places: 2 of 5 payload bytes present, then 2 of the 4 frame bytes.
  const struct {
    std::string bytes;
    Scap::Error error;
  } cases[] = {
      {"not a capture file at all", Scap::Error::kUnsupportedFileFormat},
      {kHeader.substr(0, 16) + std::string("\x02\0\0\0", 4), Scap::Error::kUnsupportedFileVersion},
      {kHeader + std::string("\x05\0\0\0ab", 6), Scap::Error::kIncompleteData},
      {kHeader + std::string("\x05\0", 2), Scap::Error::kIncompleteData},
  };
  for (const auto& c : cases) {
    WriteBytes(dir / "f.scap", c.bytes);
    // The sizes 25, 20, 26 and 22 all differ, so the printed one identifies the failing case.
    EXPECT_EQ(ReadCapture(dir / "f.scap").error, c.error) << c.bytes.size();
  }
}

}  // namespace
