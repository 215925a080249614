/*
 * Keeps everything written through the stream buffer in a chain of doubling blocks and hands it
 * back as views. The put area inherited from std::streambuf spans the last block, so overflow and
 * xsputn both call NextBlock when it is full, and Blocks reads the fill level from the same
 * pointers.
 */
#include "sorn/core/common/BlockBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace Sorn {

namespace {

std::size_t BlockSize(std::size_t index) { return BlockBuffer::kFirstBlock << index; }

}  // namespace

std::vector<std::string_view> BlockBuffer::Blocks() const {
  std::vector<std::string_view> pieces;
  if (blocks_.empty()) return pieces;
  pieces.reserve(blocks_.size());
  // Blocks before the last are full, since a new one is started only when no room is left.
  for (std::size_t i = 0; i + 1 < blocks_.size(); ++i)
    pieces.emplace_back(blocks_[i].get(), BlockSize(i));
  const auto last = static_cast<std::size_t>(pptr() - pbase());
  if (last > 0) pieces.emplace_back(pbase(), last);
  return pieces;
}

void BlockBuffer::NextBlock() {
  // With the 4096 and 8192 byte blocks full, full_ becomes 12288.
  if (!blocks_.empty()) full_ += static_cast<std::size_t>(pptr() - pbase());
  const std::size_t size = BlockSize(blocks_.size());
  // Left uninitialised: every byte handed out is written first.
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
  char* begin = blocks_.back().get();
  setp(begin, begin + size);
}

BlockBuffer::int_type BlockBuffer::overflow(int_type c) {
  // An eof argument carries no byte: report success and store nothing.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  if (pptr() == epptr()) NextBlock();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize BlockBuffer::xsputn(const char* bytes, std::streamsize count) {
  std::streamsize left = count;
  while (left > 0) {
    if (pptr() == epptr()) NextBlock();
    // pbump takes an int.
    const std::streamsize take = std::min<std::streamsize>({left, epptr() - pptr(), INT_MAX});
    std::memcpy(pptr(), bytes, static_cast<std::size_t>(take));
    pbump(static_cast<int>(take));
    bytes += take;
    left -= take;
  }
  return count;
}

}  // namespace Sorn
