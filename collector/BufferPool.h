#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The fixed set of receive buffers that bounds how many datagrams are in
// flight. Buffers are lent as shared pointers whose last release gives them
// back; when every buffer is out, the request is counted as a dropped
// datagram. Buffers are reused last in, first out, so the most recently
// returned (and most likely cached) buffer goes out next.
//
// Every buffer has its place in one anonymous mapping reserved at
// construction. Its memory is made on first use, by the kernel, page by page
// as the first datagram is written into it: zero-filled, and only the pages a
// datagram reaches. Making whole 64 KiB buffers on the receiving thread cost
// it about 200 us each (16 page faults) in the very bursts that needed them.
//
// Make it with std::make_shared: every lent buffer keeps the pool alive.
// All methods: any thread.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static constexpr std::size_t kBufferSize = 65535;
  using Buffer = std::array<char, kBufferSize>;
  // The receiver writes into the buffer it holds; everyone it hands the
  // buffer to reads it through SharedBuffer.
  using MutableBuffer = std::shared_ptr<Buffer>;
  using SharedBuffer = std::shared_ptr<const Buffer>;

  struct Stats {
    std::uint16_t allocated = 0;  // the fixed size of the pool
    std::uint16_t available = 0;  // free slots, whether their buffer was made yet or not
    std::uint64_t processed = 0;  // buffers given back so far
    std::uint64_t dropped = 0;    // requests that found the pool empty
  };

  // Throws std::bad_alloc when the address space cannot be reserved.
  explicit BufferPool(std::uint16_t size);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty pointer when every buffer is lent out (counted as dropped).
  MutableBuffer GetBuffer();
  Stats GetStats() const;
  // Stats::dropped without the pool's lock (the receiving thread takes it).
  std::uint64_t GetDropped() const;

 private:
  template <typename T>
  class ControlBlockAllocator;
  struct GiveBack;

  void Release(Buffer* buffer);
  void* AllocateControlBlock(std::size_t bytes);
  void FreeControlBlock(void* block);

  // The reference count of a lent buffer lives in one of these blocks, so
  // lending a buffer allocates nothing once the pool is warm.
  static constexpr std::size_t kControlBlockSize = 128;
  struct alignas(std::max_align_t) ControlBlock {
    std::byte bytes[kControlBlockSize];
  };

  // One page-aligned slot per buffer; the byte past each buffer is never lent.
  static constexpr std::size_t kSlotSize = 65536;
  char* const slots_;

  mutable std::mutex mutex_;
  std::vector<Buffer*> free_;  // mutex_
  std::vector<ControlBlock> controlBlocks_;
  std::vector<ControlBlock*> freeControlBlocks_;
  // Written with mutex_ held; dropped_ is also read without it.
  std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  const std::uint16_t size_;
};

// One received datagram: its pool buffer and its length.
struct ReceivedDatagram {
  BufferPool::SharedBuffer buffer;
  std::uint16_t length = 0;
};
