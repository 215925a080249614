#pragma once

// Sorn::BlockBuffer: the stream buffer an answer is written into. Its bytes
// sit in a chain of blocks that are never moved: a full block is followed by
// a new one twice its size (4 KiB, 8 KiB, 16 KiB, ...), so growing copies
// nothing, an answer of N bytes takes about log2(N / 4 KiB) allocations and
// at most twice its size, and an answer of up to 124 KiB stays below the
// size at which the allocator maps pages of its own. A contiguous buffer
// that grows by reallocation copies its bytes at each step and needs one
// block of 128 KiB for an answer of 100 KB: for every such answer the heap
// took fresh pages from the system and gave them back (page faults and a
// system call or two each time), most of the cost of the whole call. Large
// answers still end in large blocks, given back to the system when they go.
// One writer at a time; the buffer is not synchronised.

#include <cstddef>
#include <memory>
#include <streambuf>
#include <string_view>
#include <vector>

namespace Sorn {

class BlockBuffer : public std::streambuf {
 public:
  static constexpr std::size_t kFirstBlock = 4096;

  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;

  // The bytes written so far.
  std::size_t Size() const { return full_ + static_cast<std::size_t>(pptr() - pbase()); }
  // The bytes written so far, in order: one piece per block in use (none
  // when nothing was written). Valid until the next write.
  std::vector<std::string_view> Blocks() const;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;

 private:
  // Starts the next block once the current one is full.
  void NextBlock();

  std::vector<std::unique_ptr<char[]>> blocks_;
  std::size_t full_ = 0;  // bytes in the blocks before the current one
};

}  // namespace Sorn
