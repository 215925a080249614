#include "sorn/core/common/BlockBuffer.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Sorn::BlockBuffer;

// Bytes that tell their position, so a block repeated, dropped or out of
// order shows.
std::string Text(std::size_t size, std::size_t from = 0) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (from + i) % 26);
  return text;
}

std::string Joined(const BlockBuffer& buffer) {
  std::string all;
  for (const auto piece : buffer.Blocks()) all += piece;
  return all;
}

// Writes of these sizes in turn, by sputn or (bytewise) by sputc: the
// buffer holds them all in order, the last block partly filled included,
// and each full block is twice the one before.
TEST(BlockBuffer, KeepsEveryByteAcrossBlockBoundaries) {
  constexpr std::size_t kFirst = BlockBuffer::kFirstBlock;
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    bool bytewise;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"one byte", {1}, false},
      {"exactly a block", {kFirst}, false},
      {"one byte over a block", {kFirst + 1}, false},
      {"a block, then one byte", {kFirst, 1}, false},
      {"one byte short, then two", {kFirst - 1, 2}, false},
      {"one write over several blocks", {5 * kFirst + 7}, false},
      {"many blocks, unevenly", {1000, 70'000, 3, 300'000, kFirst}, false},
      {"exactly a block, bytewise", {kFirst}, true},
      {"three blocks and a byte, bytewise", {kFirst + 2 * kFirst + 4 * kFirst + 1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockBuffer buffer;
    std::string expected;
    for (const std::size_t size : c.writes) {
      const std::string text = Text(size, expected.size());
      if (c.bytewise) {
        for (const char ch : text) ASSERT_EQ(buffer.sputc(ch), static_cast<unsigned char>(ch));
      } else {
        ASSERT_EQ(buffer.sputn(text.data(), static_cast<std::streamsize>(text.size())),
                  static_cast<std::streamsize>(text.size()));
      }
      expected += text;
    }
    EXPECT_EQ(buffer.Size(), expected.size());
    EXPECT_EQ(Joined(buffer), expected);
    const auto blocks = buffer.Blocks();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_FALSE(blocks[i].empty());
      // Only the last block may be partly filled.
      if (i + 1 < blocks.size()) {
        EXPECT_EQ(blocks[i].size(), kFirst << i);
      } else {
        EXPECT_LE(blocks[i].size(), kFirst << i);
      }
    }
  }
}

// Pieces handed out earlier stay where they are while the buffer grows:
// the transport refers to them rather than copying.
TEST(BlockBuffer, GrowingMovesNoWrittenByte) {
  BlockBuffer buffer;
  const std::string first = Text(BlockBuffer::kFirstBlock);
  buffer.sputn(first.data(), static_cast<std::streamsize>(first.size()));
  const char* where = buffer.Blocks().front().data();
  const std::string more = Text(64 * BlockBuffer::kFirstBlock, first.size());
  buffer.sputn(more.data(), static_cast<std::streamsize>(more.size()));
  EXPECT_EQ(buffer.Blocks().front().data(), where);
  EXPECT_EQ(Joined(buffer), first + more);
}

}  // namespace
