#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "sorn/core/common/Mutex.h"

// The receive space that bounds how much is in flight: one anonymous mapping
// reserved at construction, used as a ring of byte slices. A datagram is
// received into the free space at the ring's head and then takes only its
// own length (plus a 64-byte header), so the same bytes hold about thirteen
// 4.8 KB datagrams where a fixed 64 KiB buffer held one. Slices go back in
// the order they were taken, as soon as the oldest one has been let go by
// every holder (the capture writer and the decoder, in any order).
//
// "size" is the bound the operator sets, counted in datagrams of the largest
// size: the ring is size x kLargestSlice bytes (size x 64 KiB plus 64 bytes
// each), so that a pool of N still holds N datagrams of 65535 bytes. A
// datagram is taken while the ring has room for one of the largest size at
// its head; otherwise it lands in a scratch buffer beside the ring and is
// counted as dropped.
//
// Hand-off and release share no lock: a slice's reference count and its
// "released" flag live in its own header, written by whoever lets it go
// last, and only the receiving side reads the flags, to move the ring's
// tail on. The receiving side has a mutex of its own, which the consumers
// never take (only GetStats, from the main thread, also does).
//
// The pages come into being as the ring first reaches them, a stretch
// (kPopulateStep) at a time ahead of the head, made by one madvise
// (MADV_POPULATE_WRITE) rather than by a fault per page as the datagrams are
// written: on a virtual machine a first-touch fault can cost the receiving
// thread a tenth of a millisecond per page, about twenty times what the
// same page costs made in a stretch. When everything has come back the ring
// starts again at its beginning, so a light flow keeps to the same warm
// pages, and the ring's resident part never exceeds its deepest use by more
// than one stretch.
//
// Make it with std::make_shared: every lent buffer keeps the pool alive.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  static constexpr std::size_t kBufferSize = 65535;
  // A lent buffer is typed as the largest datagram; only its first `length`
  // bytes (as handed on with it) are the datagram's, the rest may belong to
  // the next slices.
  using Buffer = std::array<char, kBufferSize>;
  // The receiver writes into the buffer it holds; everyone it hands the
  // buffer to reads it through SharedBuffer.
  using MutableBuffer = std::shared_ptr<Buffer>;
  using SharedBuffer = std::shared_ptr<const Buffer>;

  // Every slice starts on a cache line with its header, so that a consumer
  // letting one go never writes the line the receiver is filling.
  static constexpr std::size_t kSliceAlign = 64;
  static constexpr std::size_t kHeaderSize = 64;
  static constexpr std::size_t kLargestSlice =
      kHeaderSize + (kBufferSize + kSliceAlign - 1) / kSliceAlign * kSliceAlign;
  // How far ahead of the head the ring's pages are made at a time.
  static constexpr std::size_t kPopulateStep = 256 * 1024;

  struct Stats {
    std::uint16_t allocated = 0;  // the configured size, in datagrams of the largest size
    std::uint16_t available = 0;  // free bytes, in datagrams of the largest size
    std::uint64_t processed = 0;  // datagrams given back so far
    std::uint64_t dropped = 0;    // datagrams that found no room
  };

  // Throws std::bad_alloc when the address space cannot be reserved.
  explicit BufferPool(std::uint16_t size);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Receiving side (any thread; callers are served one at a time). Lends
  // kBufferSize writable bytes to `fill`, which puts one datagram there and
  // returns its length, or std::nullopt when none came (nothing is counted
  // then). Returns the datagram's buffer, or an empty pointer when nothing
  // came or the ring had no room (counted as dropped).
  template <typename Fill>
  MutableBuffer Receive(Fill&& fill) {
    Sorn::MutexLock lock(receiveMutex_);
    char* const data = BeginLocked();
    const std::optional<std::size_t> length = fill(data);
    if (!length) {
      return nullptr;
    }
    return FinishLocked(data, *length);
  }
  // A buffer of the largest size (for data made in the process), or an
  // empty pointer when the ring has no room; not counted as dropped, since
  // no datagram was.
  MutableBuffer GetBuffer();

  // Main thread (takes the receiving side's mutex, never the consumers').
  Stats GetStats() const;

  // Any thread, without a lock: as of the last receive or GetStats.
  // The pool's families on /metrics, read from the getters below, as of
  // the last receive.
#define PYLO_BUFFER_POOL_METRICS(FAMILY, SAMPLE)                                         \
  FAMILY("pylo_buffer_pool_drops_total", kCounter, "",                                   \
         "Datagrams dropped because the receive pool had no room.")                      \
  FAMILY("pylo_buffer_pool_released_datagrams_total", kCounter, "",                      \
         "Datagrams whose pool space was taken back, as of the last receive.",           \
         "the \"processed\" of the pool's log line")                                     \
  FAMILY("pylo_buffer_pool_capacity_bytes", kGauge, "", "Bytes of the receive pool.")    \
  FAMILY("pylo_buffer_pool_used_bytes", kGauge, "",                                      \
         "Bytes of the receive pool held by datagrams not yet released, as of the last " \
         "receive.")                                                                     \
  FAMILY("pylo_buffer_pool_datagrams", kGauge, "",                                       \
         "Datagrams held in the receive pool, as of the last receive.")
  std::uint64_t GetDropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t GetProcessed() const { return processed_.load(std::memory_order_relaxed); }
  std::uint64_t GetBytesInUse() const { return bytesInUse_.load(std::memory_order_relaxed); }
  std::uint64_t GetDatagramsInUse() const { return inFlight_.load(std::memory_order_relaxed); }
  std::uint64_t GetCapacityBytes() const { return capacity_; }
  // Any thread: bytes from the ring's start whose pages were made ahead.
  std::uint64_t GetPopulatedBytes() const {
    return populatedBytes_.load(std::memory_order_relaxed);
  }

 private:
  struct SliceHeader;
  template <typename T>
  class ControlBlockAllocator;
  struct KeepUntilReleased;

  char* BeginLocked() REQUIRES(receiveMutex_);
  MutableBuffer FinishLocked(char* data, std::size_t length) REQUIRES(receiveMutex_);
  void ReclaimLocked() const REQUIRES(receiveMutex_);
  std::size_t UsedBytesLocked() const REQUIRES(receiveMutex_);
  void PublishLocked() const REQUIRES(receiveMutex_);
  // Makes the pages up to `end` (a ring offset), a stretch at a time.
  void PopulateLocked(std::size_t end) REQUIRES(receiveMutex_);

  const std::uint16_t size_;
  const std::size_t capacity_;  // bytes of the ring
  // The ring, then a scratch buffer for datagrams that find no room.
  char* const space_;
  char* const scratch_;

  mutable Sorn::Mutex receiveMutex_;
  // The ring: live slices run from tail_ to head_, or, once head_ went
  // back to the beginning (wrapped_), from tail_ to wrapEnd_ and from 0 to
  // head_. GetStats moves the tail on too, hence mutable.
  mutable std::size_t head_ GUARDED_BY(receiveMutex_) = 0;
  mutable std::size_t tail_ GUARDED_BY(receiveMutex_) = 0;
  mutable std::size_t wrapEnd_ GUARDED_BY(receiveMutex_) = 0;
  mutable bool wrapped_ GUARDED_BY(receiveMutex_) = false;
  mutable std::size_t live_ GUARDED_BY(receiveMutex_) = 0;  // slices not yet taken back
  std::size_t populated_ GUARDED_BY(receiveMutex_) = 0;     // pages made up to here
  std::atomic<std::uint64_t> populatedBytes_{0};
  // Written with receiveMutex_ held, read by anyone.
  mutable std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  mutable std::atomic<std::uint64_t> bytesInUse_{0};
  mutable std::atomic<std::uint64_t> inFlight_{0};
};

// One received datagram: its pool buffer and its length.
struct ReceivedDatagram {
  BufferPool::SharedBuffer buffer;
  std::uint16_t length = 0;
};
