/*
 * Checks CRC-32 checksums fed from memory and from a stream, and that reading one leaves it open
 * for more data.
 */
#include "sorn/core/common/Crc32.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Expected checksums computed with Python's zlib.crc32.
TEST(Crc32, KnownChecksums) {
  // The hex text keeps its leading zeros, eight digits even for no data. The 10000 zero bytes fill
  // two stream blocks and part of a third.
  const std::pair<std::string, std::string> cases[] = {
      {"", "00000000"},
      {"123456789", "cbf43926"},
      {"a", "e8b7be43"},
      {"The quick brown fox jumps over the lazy dog", "414fa339"},
      {std::string(10000, '\0'), "4d3bca2e"},
  };
  for (const auto& [data, hex] : cases) {
    Sorn::Crc32 crc;
    crc.Update(data);
    EXPECT_EQ(crc.ToHexString(), hex) << data.size();
    // Across the 4096-byte blocks of a stream as well.
    std::istringstream in(data);
    EXPECT_EQ(Sorn::Crc32::FromStream(in).ToHexString(), hex) << data.size();
  }
}

TEST(Crc32, ReadingDoesNotEndFeeding) {
  Sorn::Crc32 crc;
  crc.Update("1234");
  EXPECT_EQ(crc.ToHexString(), crc.ToHexString());
  crc.Update("56789");
  EXPECT_EQ(crc.ToHexString(), "cbf43926");
}

}  // namespace
