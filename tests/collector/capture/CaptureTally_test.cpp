/*
 * Builds capture files in memory and feeds them to the tally in pieces. Each file is a header
 * followed by records, and a payload too long for one record is spread over several, all but the
 * last marked as continued. The tally joins such a run, hands the whole payload to a callback and
 * adds up the span counts that the callback returns.
 */
#include "collector/capture/CaptureTally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collector/capture/ScapFormat.h"

// Named: a target's sources are compiled together (unity build).
namespace CaptureTallyCases {
namespace {

std::string Header() {
  std::string header(Scap::kSignature.begin(), Scap::kSignature.end());
  // The explicit length keeps the zero bytes; without it the string would end after the first
  // byte.
  header += std::string("\x01\x00\x00\x00", 4);
  return header;
}

std::string Record(Scap::Format format, const std::string& payload, bool continued) {
  std::string out;
  // The size takes two bytes, low byte first, so a payload may have at most 65535 bytes. Format
  // and continuation flag complete the four-byte record header.
  out += static_cast<char>(payload.size() & 0xFF);
  out += static_cast<char>(payload.size() >> 8);
  out += static_cast<char>(format);
  out += static_cast<char>(continued ? Scap::kContinued : 0);
  return out + payload;
}

}  // namespace

// A file read in pieces of any size (a compression's 256 KiB members, a
// byte at a time) counts the same whole records, a continued run as one
// counted whole; a torn end is not counted.
TEST(RecordTally, CountsWholeRecordsWhateverThePieces) {
  const std::string file = Header() + Record(Scap::Format::kJaegerAgent, "abc", false) +
                           Record(Scap::Format::kOtlpJson, "0123", true) +
                           Record(Scap::Format::kOtlpJson, "4567", true) +
                           Record(Scap::Format::kOtlpJson, "89", false) +
                           Record(Scap::Format::kJaegerAgentBinary, "", false);
  // Seven bytes are the four-byte header and "cut", three of the eight payload bytes it promises.
  const std::string torn = Record(Scap::Format::kJaegerAgent, "cut here", false).substr(0, 7);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, file.size()}) {
    SCOPED_TRACE(piece);
    std::vector<std::string> seen;
    Scap::RecordTally tally([&seen](Scap::Format format, std::string_view payload) {
      seen.push_back(std::to_string(static_cast<int>(format)) + ":" + std::string(payload));
      // Payload length stands in for the span count, which makes the expected sum 3 + 10 + 0.
      return payload.size();
    });
    const std::string bytes = file + torn;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::string part = bytes.substr(at, piece);
      tally.Feed(reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    EXPECT_TRUE(tally.ValidHeader());
    // Five records were written, but the three kOtlpJson ones form a single run.
    EXPECT_EQ(tally.Records(), 3u);
    EXPECT_EQ(tally.Spans(), 3u + 10u);
    EXPECT_EQ(seen, (std::vector<std::string>{"0:abc", "3:0123456789", "1:"}));
    // Ends at the last whole record, so it is 7 less than all the bytes fed.
    EXPECT_EQ(tally.WholeBytes(), file.size());
    EXPECT_EQ(tally.Bytes(), bytes.size());
  }
  Scap::RecordTally refused;
  const std::string bad = "not a capture file at all";
  // Without a valid signature, nothing that follows may be counted as a record.
  refused.Feed(reinterpret_cast<const unsigned char*>(bad.data()), bad.size());
  EXPECT_FALSE(refused.ValidHeader());
  EXPECT_EQ(refused.Records(), 0u);
}

}  // namespace CaptureTallyCases
