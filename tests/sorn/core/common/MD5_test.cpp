/*
 * Checks MD5 digests against known values, whether the data arrives whole, in pieces or through a
 * Boost stream. Updates add to one running context, and reading the digest must leave that context
 * ready for more data.
 */
#include "sorn/core/common/MD5.h"

#include <string>

#include <gtest/gtest.h>
#include <boost/iostreams/stream.hpp>

namespace {

// The RFC 1321 suite plus block-boundary lengths; expected digests from md5sum.
TEST(MD5, KnownDigests) {
  // Padding adds one byte and an eight-byte length, so 55 bytes just fill a 64-byte block while 56
  // spill into a second.
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, '0'), "d7fe636bd28e2ee2ba4d6c5898318699"},
      {std::string(56, '0'), "ce992c2ad906967c63c3f9ab0c2294a9"},
      {std::string(64, '0'), "10eab6008d5642cf42abd2aa41f847cb"},
      {std::string(100000, 'x'), "d5816f35916d1d9482fb0f1ec201101d"},
  };
  for (const auto& [data, hex] : cases) {
    Sorn::MD5Context whole;
    whole.Update(data);
    EXPECT_EQ(whole.ToHexString(), hex) << data.size();
    // Fed in uneven pieces, across block boundaries.
    Sorn::MD5Context pieces;
    // Since 7 does not divide 64, pieces straddle the block boundaries; substr shortens the last
    // one.
    for (std::size_t pos = 0; pos < data.size(); pos += 7) {
      pieces.Update(std::string_view(data).substr(pos, 7));
    }
    EXPECT_EQ(pieces.ToHexString(), hex) << data.size();
  }
}

TEST(MD5, DigestLeavesContextUsable) {
  Sorn::MD5Context context;
  context.Update("a");
  EXPECT_EQ(context.ToHexString(), "0cc175b9c0f1b6a831c399e269772661");
  // A second read must give the same digest, so finishing has to work without changing the running
  // state.
  EXPECT_EQ(context.ToHexString(), "0cc175b9c0f1b6a831c399e269772661");
  context.Update("bc");
  // Equals the digest of "abc": the earlier reads left nothing behind.
  EXPECT_EQ(context.ToHexString(), "900150983cd24fb0d6963f7d28e17f72");
  context.Init();
  EXPECT_EQ(context.ToHexString(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5, SinkFeedsThroughBufferedStream) {
  Sorn::MD5Context context;
  {
    boost::iostreams::stream<Sorn::MD5Sink> out(context);
    out << "message" << ' ' << "digest";
    // The stream buffers its output, so it is flushed and closed before the digest is read;
    // otherwise trailing bytes could be absent from it.
    out.flush();
  }
  EXPECT_EQ(context.ToHexString(), "f96b697d7cb7938d525a2f31aaf161d0");
}

}  // namespace
