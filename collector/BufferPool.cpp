#include "collector/BufferPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <functional>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A pool of no buffers still maps one slot: mmap refuses a length of 0.
std::size_t MappingBytes(std::uint16_t size, std::size_t slotSize) {
  return std::max<std::size_t>(size, 1) * slotSize;
}

char* ReserveSlots(std::size_t bytes) {
  // Reserved, not committed: the pages exist once something is written.
  void* slots = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (slots == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return static_cast<char*>(slots);
}

}  // namespace

// Gives the buffer back on the last release. The allocator stored beside it
// in the same control block keeps the pool alive, so a plain pointer does.
struct BufferPool::GiveBack {
  BufferPool* pool;
  void operator()(Buffer* buffer) const { pool->Release(buffer); }
};

// Places the shared pointer's control block in the pool's own blocks. It
// holds the pool so that the block can still be freed after the last buffer
// was given back and the pool's last other owner let go.
template <typename T>
class BufferPool::ControlBlockAllocator {
 public:
  using value_type = T;

  explicit ControlBlockAllocator(std::shared_ptr<BufferPool> pool) : pool_(std::move(pool)) {}
  template <typename U>
  ControlBlockAllocator(const ControlBlockAllocator<U>& other) : pool_(other.pool_) {}

  T* allocate(std::size_t n) { return static_cast<T*>(pool_->AllocateControlBlock(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { pool_->FreeControlBlock(p); }

  template <typename U>
  bool operator==(const ControlBlockAllocator<U>& other) const {
    return pool_ == other.pool_;
  }

 private:
  template <typename U>
  friend class ControlBlockAllocator;
  std::shared_ptr<BufferPool> pool_;
};

BufferPool::BufferPool(std::uint16_t size)
    : slots_(ReserveSlots(MappingBytes(size, kSlotSize))), controlBlocks_(size), size_(size) {
  static_assert(kSlotSize > kBufferSize && kSlotSize % 4096 == 0);
  // The first buffer lent is the first slot.
  free_.reserve(size);
  for (std::size_t slot = size; slot-- > 0;) {
    char* const start = slots_ + slot * kSlotSize;
#if defined(__SANITIZE_ADDRESS__)
    // A read or write past a buffer's end is then caught as on the heap.
    ASAN_POISON_MEMORY_REGION(start + kBufferSize, kSlotSize - kBufferSize);
#endif
    free_.push_back(reinterpret_cast<Buffer*>(start));
  }
  freeControlBlocks_.reserve(size);
  for (auto& block : controlBlocks_) {
    freeControlBlocks_.push_back(&block);
  }
}

BufferPool::~BufferPool() {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(slots_, MappingBytes(size_, kSlotSize));
#endif
  ::munmap(slots_, MappingBytes(size_, kSlotSize));
}

BufferPool::MutableBuffer BufferPool::GetBuffer() {
  Buffer* buffer = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (free_.empty()) {
      dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return nullptr;
    }
    buffer = free_.back();
    free_.pop_back();
  }
  // Should making the shared pointer fail, it gives the buffer back itself.
  return MutableBuffer(buffer, GiveBack{this}, ControlBlockAllocator<Buffer>(shared_from_this()));
}

void BufferPool::Release(Buffer* buffer) {
  std::lock_guard lock(mutex_);
  free_.push_back(buffer);  // within the reserved capacity: cannot throw
  processed_.store(processed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

BufferPool::Stats BufferPool::GetStats() const {
  std::lock_guard lock(mutex_);
  return Stats{size_, static_cast<std::uint16_t>(free_.size()),
               processed_.load(std::memory_order_relaxed),
               dropped_.load(std::memory_order_relaxed)};
}

std::uint64_t BufferPool::GetDropped() const { return dropped_.load(std::memory_order_relaxed); }

void* BufferPool::AllocateControlBlock(std::size_t bytes) {
  if (bytes <= kControlBlockSize) {
    std::lock_guard lock(mutex_);
    if (!freeControlBlocks_.empty()) {
      ControlBlock* block = freeControlBlocks_.back();
      freeControlBlocks_.pop_back();
      return block;
    }
  }
  return ::operator new(bytes);
}

void BufferPool::FreeControlBlock(void* block) {
  const auto* first = controlBlocks_.data();
  const auto* p = static_cast<const ControlBlock*>(block);
  // std::less gives a total order even for pointers into different objects.
  if (!std::less<const ControlBlock*>()(p, first) &&
      std::less<const ControlBlock*>()(p, first + controlBlocks_.size())) {
    std::lock_guard lock(mutex_);
    freeControlBlocks_.push_back(static_cast<ControlBlock*>(block));
    return;
  }
  ::operator delete(block);
}
