#include "collector/intake/BufferPool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "sorn/core/common/Mutex.h"

namespace {

constexpr std::size_t kScratchBytes = 65536;
constexpr std::size_t kOverflowSlot = 65536;
constexpr std::size_t kOverflowBytes = BufferPool::kMaxBatch * kOverflowSlot;

char* ReserveSpace(std::size_t bytes) {
  // Reserved, not committed: the pages exist once something is written.
  void* space = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) {
    throw std::bad_alloc();
  }
  return static_cast<char*>(space);
}

std::size_t AlignUp(std::size_t length) {
  constexpr std::size_t align = BufferPool::kSliceAlign;
  return (length + align - 1) / align * align;
}

std::size_t SliceBytes(std::size_t length) { return BufferPool::kHeaderSize + AlignUp(length); }

}  // namespace

// In front of every datagram. The shared pointer's control block is made
// in place here, so lending a datagram allocates nothing; `released` is
// set when that block is freed, after the last holder let go.
struct BufferPool::SliceHeader {
  std::atomic<bool> released{false};
  // A batch's slot that holds no datagram: passed over, not counted.
  bool skipped = false;
  std::uint32_t bytes = 0;  // the whole slice, this header included
  alignas(16) std::byte controlBlock[kHeaderSize - 16];
};

// The slice's memory is its own: nothing to do when the count reaches 0.
// It is taken back only once the control block is freed as well (below),
// since that block lives in the slice.
struct BufferPool::KeepUntilReleased {
  void operator()(Buffer*) const noexcept {}
};

// Places the control block in the slice's header and marks the slice
// released when the block is freed. It holds the pool, so that a buffer
// let go after the pool's last other owner still finds its memory mapped.
template <typename T>
class BufferPool::ControlBlockAllocator {
 public:
  using value_type = T;

  ControlBlockAllocator(SliceHeader* header, std::shared_ptr<BufferPool> pool)
      : header_(header), pool_(std::move(pool)) {}
  template <typename U>
  ControlBlockAllocator(const ControlBlockAllocator<U>& other)
      : header_(other.header_), pool_(other.pool_) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= sizeof(SliceHeader::controlBlock) &&
                  alignof(T) <= alignof(SliceHeader));
    if (n != 1) {
      throw std::bad_alloc();
    }
    return reinterpret_cast<T*>(header_->controlBlock);
  }
  // Called from the shared pointer's own copy of this allocator, after the
  // block was destroyed: nothing in the slice is touched after the store.
  void deallocate(T*, std::size_t) { header_->released.store(true, std::memory_order_release); }

  template <typename U>
  bool operator==(const ControlBlockAllocator<U>& other) const {
    return header_ == other.header_;
  }

 private:
  template <typename U>
  friend class ControlBlockAllocator;
  SliceHeader* header_;
  std::shared_ptr<BufferPool> pool_;
};

BufferPool::BufferPool(std::uint16_t size)
    : size_(size),
      capacity_(std::size_t{size} * kLargestSlice),
      space_(ReserveSpace(capacity_ + kScratchBytes + kOverflowBytes)),
      scratch_(space_ + capacity_),
      overflow_(scratch_ + kScratchBytes) {
  static_assert(sizeof(SliceHeader) == kHeaderSize && kHeaderSize % kSliceAlign == 0);
  static_assert(kScratchBytes >= kBufferSize && kOverflowSlot >= kBufferSize);
  static_assert(kFirstSlot <= kBufferSize);
}

BufferPool::~BufferPool() { ::munmap(space_, capacity_ + kScratchBytes + kOverflowBytes); }

BufferPool::MutableBuffer BufferPool::GetBuffer() {
  Sorn::MutexLock lock(receiveMutex_);
  char* const data = BeginLocked();
  // No datagram was lost: whoever asked answers for the missing room (OTLP
  // asks its client to send again).
  if (data == scratch_) {
    return nullptr;
  }
  return FinishLocked(data, kBufferSize);
}

char* BufferPool::BeginLocked() {
  ReclaimLocked();
  return PlaceLocked();
}

char* BufferPool::PlaceLocked() {
  if (!wrapped_) {
    if (capacity_ - head_ >= kLargestSlice) {
      PopulateLocked(head_ + kLargestSlice);
      return space_ + head_ + kHeaderSize;
    }
    // The end is too close: go on at the beginning when the oldest slice
    // left room there. The bytes between head_ and the end stay unused
    // until the tail has passed them.
    if (tail_ >= kLargestSlice) {
      wrapped_ = true;
      wrapEnd_ = head_;
      head_ = 0;
      return space_ + kHeaderSize;
    }
  } else if (tail_ - head_ >= kLargestSlice) {
    return space_ + head_ + kHeaderSize;
  }
  return scratch_;
}

BufferPool::MutableBuffer BufferPool::FinishLocked(char* data, std::size_t length) {
  if (data == scratch_) {
    dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return nullptr;
  }
  // Taken before the slice counts, so that a pool not owned by a shared
  // pointer (std::bad_weak_ptr) leaves the ring as it was.
  std::shared_ptr<BufferPool> self = shared_from_this();
  const std::size_t bytes = SliceBytes(std::min(length, kBufferSize));
  MutableBuffer buffer = SliceLocked(data, bytes, std::move(self));
  head_ += bytes;
  PublishLocked();
  return buffer;
}

BufferPool::MutableBuffer BufferPool::SliceLocked(char* data, std::size_t bytes,
                                                  std::shared_ptr<BufferPool> self) {
  auto* header = new (data - kHeaderSize) SliceHeader;
  header->bytes = static_cast<std::uint32_t>(bytes);
  ++live_;
  return MutableBuffer(reinterpret_cast<Buffer*>(data), KeepUntilReleased{},
                       ControlBlockAllocator<Buffer>(header, std::move(self)));
}

std::size_t BufferPool::LendLocked(std::size_t count) {
  ReclaimLocked();
  Batch& b = batch_;
  b.before = {head_, wrapEnd_, wrapped_};
  const std::size_t inRing = b.slotBytes;
  const std::size_t stride = SliceBytes(inRing);
  b.inRing = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Past a quarter of the ring, room counts more than the copy: the
    // datagrams are then copied in at their own size.
    const std::size_t used = wrapped_ ? capacity_ - (tail_ - head_) : head_ - tail_;
    if (used + stride > capacity_ / kInPlaceShare) {
      break;
    }
    char* const data = PlaceLocked();
    if (data == scratch_) {
      break;
    }
    b.at[i] = static_cast<std::size_t>(data - space_) - kHeaderSize;
    head_ = b.at[i] + stride;
    b.after[i] = {head_, wrapEnd_, wrapped_};
    b.places[i].parts = {iovec{data, inRing},
                         iovec{overflow_ + i * kOverflowSlot, kBufferSize - inRing}};
    ++b.inRing;
  }
  if (b.inRing > 0) {
    return b.inRing;
  }
  for (std::size_t i = 0; i < count; ++i) {
    b.places[i].parts = {iovec{overflow_ + i * kOverflowSlot, kBufferSize}, iovec{nullptr, 0}};
  }
  return count;
}

void BufferPool::SettleLocked(std::size_t received, const std::shared_ptr<BufferPool>& self,
                              std::span<MutableBuffer> out) {
  Batch& b = batch_;
  std::size_t longest = 0;
  if (received > 0) {
    std::atomic<std::uint64_t>& batches = b.inRing == 0 ? copiedBatches_ : inPlaceBatches_;
    batches.store(batches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  if (b.inRing == 0) {
    // Each datagram is copied from the overflow to a slice of its own size,
    // as long as there is room.
    for (std::size_t i = 0; i < received; ++i) {
      out[i] = nullptr;
      const std::size_t length = std::min(b.lengths[i], kBufferSize);
      if (b.lengths[i] == kSkip) {
        continue;
      }
      char* const data = PlaceLocked();
      if (data == scratch_) {
        dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        continue;
      }
      std::memcpy(data, b.places[i].parts[0].iov_base, length);
      out[i] = SliceLocked(data, SliceBytes(length), self);
      head_ = static_cast<std::size_t>(data - space_) + SliceBytes(length) - kHeaderSize;
      longest = std::max(longest, length);
    }
    if (received > 0) {
      b.slotBytes = std::min(kBufferSize, std::max(AlignUp(longest), kSliceAlign));
    }
    PublishLocked();
    return;
  }
  // The slots nothing came into go back whole; so does the last one when
  // its datagram is not kept.
  std::size_t kept = received;
  if (kept > 0 && b.lengths[kept - 1] == kSkip) {
    --kept;
  }
  const Batch::RingState& state = kept == 0 ? b.before : b.after[kept - 1];
  head_ = state.head;
  wrapEnd_ = state.wrapEnd;
  wrapped_ = state.wrapped;
  const std::size_t inRing = b.slotBytes;
  const std::size_t stride = SliceBytes(inRing);
  for (std::size_t i = 0; i < received; ++i) {
    const std::size_t length = b.lengths[i];
    out[i] = nullptr;
    if (length != kSkip) {
      longest = std::max(longest, std::min(length, kBufferSize));
    }
    if (i >= kept) {
      continue;
    }
    char* const data = space_ + b.at[i] + kHeaderSize;
    if (length != kSkip && length <= inRing) {
      // The last one ends the batch where its datagram ends.
      const std::size_t bytes = i + 1 == kept ? SliceBytes(length) : stride;
      out[i] = SliceLocked(data, bytes, self);
      if (i + 1 == kept) {
        head_ = b.at[i] + bytes;
      }
      continue;
    }
    auto* header = new (data - kHeaderSize) SliceHeader;
    header->bytes = static_cast<std::uint32_t>(stride);
    header->skipped = true;
    header->released.store(true, std::memory_order_relaxed);
    ++live_;
  }
  // The datagrams longer than their slot, each into a slice of its own
  // after the batch (whose slots it cannot overlap: the head is past them).
  for (std::size_t i = 0; i < kept; ++i) {
    const std::size_t length = b.lengths[i];
    if (length == kSkip || length <= inRing) {
      continue;
    }
    char* const data = PlaceLocked();
    if (data == scratch_) {
      dropped_.store(dropped_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      continue;
    }
    const std::size_t whole = std::min(length, kBufferSize);
    std::memcpy(data, b.places[i].parts[0].iov_base, inRing);
    std::memcpy(data + inRing, b.places[i].parts[1].iov_base, whole - inRing);
    out[i] = SliceLocked(data, SliceBytes(whole), self);
    head_ = static_cast<std::size_t>(data - space_) + SliceBytes(whole) - kHeaderSize;
  }
  // The next slots as long as this batch's longest datagram: a flow of
  // one size keeps to it, and one large datagram widens only the next batch.
  if (received > 0) {
    b.slotBytes = std::min(kBufferSize, std::max(AlignUp(longest), kSliceAlign));
  }
  PublishLocked();
}

bool BufferPool::PopulateAhead() {
  Sorn::MutexLock lock(receiveMutex_);
  if (populated_ >= capacity_) {
    return false;
  }
  PopulateLocked(populated_ + kPopulateStep);
  return populated_ < capacity_;
}

void BufferPool::PopulateLocked(std::size_t end) {
  if (end <= populated_) {
    return;
  }
  const std::size_t page = 4096;
  std::size_t to = std::min(capacity_, std::max(end, populated_ + kPopulateStep));
  to = std::min(capacity_, (to + page - 1) / page * page);
  // A kernel without MADV_POPULATE_WRITE (before 5.14) refuses it: the
  // pages then come by faults as before, and it is not asked again.
  if (::madvise(space_ + populated_, to - populated_, MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL) {
    to = capacity_;
  }
  populated_ = to;
  populatedBytes_.store(populated_, std::memory_order_relaxed);
}

void BufferPool::ReclaimLocked() const {
  while (live_ > 0) {
    if (wrapped_ && tail_ == wrapEnd_) {
      tail_ = 0;
      wrapped_ = false;
      continue;
    }
    const auto* header = reinterpret_cast<const SliceHeader*>(space_ + tail_);
    if (!header->released.load(std::memory_order_acquire)) {
      break;
    }
    tail_ += header->bytes;
    --live_;
    if (!header->skipped) {
      processed_.store(processed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }
  if (live_ == 0) {
    // Start again at the beginning: its pages are made and likely cached.
    head_ = tail_ = wrapEnd_ = 0;
    wrapped_ = false;
  }
  PublishLocked();
}

// Bytes not free for new slices, the unused end of a wrapped ring included.
std::size_t BufferPool::UsedBytesLocked() const {
  if (live_ == 0) {
    return 0;
  }
  return wrapped_ ? capacity_ - (tail_ - head_) : head_ - tail_;
}

void BufferPool::PublishLocked() const {
  bytesInUse_.store(UsedBytesLocked(), std::memory_order_relaxed);
  inFlight_.store(live_, std::memory_order_relaxed);
}

BufferPool::Stats BufferPool::GetStats() const {
  Sorn::MutexLock lock(receiveMutex_);
  ReclaimLocked();
  const std::size_t available = (capacity_ - UsedBytesLocked()) / kLargestSlice;
  return Stats{size_, static_cast<std::uint16_t>(std::min<std::size_t>(available, size_)),
               processed_.load(std::memory_order_relaxed),
               dropped_.load(std::memory_order_relaxed)};
}
