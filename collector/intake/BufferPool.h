#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <sys/uio.h>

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
// same page costs made in a stretch. The receiving thread also makes the
// next stretch in every quiet interval from its start until the whole ring
// is made (PopulateAhead, UdpServer::kPopulateInterval), so that a burst
// finds it made: a burst's first deep fill used to make
// thousands of pages while the socket's queue ran over, and making them in
// the pauses of the first burst still took most of the receiving thread's
// time in its first 300 ms. So the whole ring is resident from the first
// seconds. When everything has come back the ring starts again at its
// beginning, so a light flow keeps to the same warm pages.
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
  // Receiving a batch (one recvmmsg call) straight into the ring. Each
  // datagram is lent a slot at the head: its first bytes land in the ring,
  // anything longer than the slot in an overflow area beside it. The slot
  // is as long as the longest datagram of the batch before, so that nearly
  // every datagram stays where the kernel put it: the receiving thread
  // copies nothing (of 1-8 KB datagrams, about one a batch is longer). One
  // that did not fit is copied to a slice of its own after the batch, and
  // the slot it had is skipped over. The last datagram of a batch gives the
  // unused end of its slot back; the others hold theirs until they are let
  // go, so datagrams of equal size take only their own size in the ring and
  // mixed sizes up to the longest one's.
  //
  // Slots are lent while the ring is at most a quarter full (1/kInPlaceShare;
  // consumers that keep up hold far less): past that, room counts more than
  // the copy, and the batch is received into the overflow and each datagram
  // copied in at its own size. Either way a datagram is
  // taken under the same rule as one received alone: while the ring has
  // room for one of the largest size at that place; otherwise it is dropped
  // (counted), and the socket is still emptied.
  static constexpr std::size_t kMaxBatch = 16;
  // The first batch's slots: the smallest, so that nothing is held in
  // vain before the datagrams' size is known.
  static constexpr std::size_t kFirstSlot = kSliceAlign;
  static constexpr std::size_t kInPlaceShare = 4;
  // A length that marks a datagram of the batch as not kept (truncated).
  static constexpr std::size_t kSkip = ~std::size_t{0};
  // Where one datagram of a batch goes: parts[0] in the ring, parts[1] (may
  // be empty) after it in the overflow; together kBufferSize bytes.
  struct Place {
    std::array<iovec, 2> parts;
  };

  // Receiving side (as Receive). Lends up to `count` (at most kMaxBatch)
  // places to `fill(places, lengths)`, which receives datagrams into the
  // first n places, sets lengths[i] to each one's length (or kSkip) and
  // returns n; it must not throw. Then out[i] (for i < n) is the datagram's
  // buffer, or empty when it was skipped or found no room (counted as
  // dropped). Returns n.
  template <typename Fill>
  std::size_t ReceiveBatch(std::size_t count, Fill&& fill, std::span<MutableBuffer> out) {
    // Taken before anything is lent: a pool not owned by a shared pointer
    // (std::bad_weak_ptr) leaves the ring as it was.
    std::shared_ptr<BufferPool> self = shared_from_this();
    Sorn::MutexLock lock(receiveMutex_);
    const std::size_t lent = LendLocked(std::min({count, kMaxBatch, out.size()}));
    const std::size_t n = fill(std::span<const Place>(batch_.places.data(), lent),
                               std::span<std::size_t>(batch_.lengths.data(), lent));
    SettleLocked(std::min(n, lent), self, out);
    return std::min(n, lent);
  }
  // Receiving side: the slot the next batch lends, in bytes.
  std::size_t GetSlotBytes() const {
    Sorn::MutexLock lock(receiveMutex_);
    return batch_.slotBytes;
  }

  // A buffer of the largest size (for data made in the process), or an
  // empty pointer when the ring has no room; not counted as dropped, since
  // no datagram was.
  MutableBuffer GetBuffer();

  // Receiving side: makes the next stretch of the ring's pages ahead of
  // need, so that the first deep fill (a burst the consumers lag behind)
  // finds them made rather than making them while the socket's queue runs
  // over. Returns false once the whole ring is made.
  bool PopulateAhead();

  // Main thread (takes the receiving side's mutex, never the consumers').
  Stats GetStats() const;

  // Any thread, without a lock: as of the last receive or GetStats.
  // The pool's families on /metrics, read from the getters below, as of
  // the last receive.
#define PYLO_BUFFER_POOL_METRICS(FAMILY, SAMPLE)                                                 \
  FAMILY("pylo_buffer_pool_drops_total", kCounter, "",                                           \
         "Datagrams dropped because the receive pool had no room.")                              \
  FAMILY("pylo_buffer_pool_released_datagrams_total", kCounter, "",                              \
         "Datagrams whose pool space was taken back, as of the last receive.",                   \
         "the \"processed\" of the pool's log line")                                             \
  FAMILY("pylo_buffer_pool_capacity_bytes", kGauge, "", "Bytes of the receive pool.")            \
  FAMILY("pylo_buffer_pool_used_bytes", kGauge, "",                                              \
         "Bytes of the receive pool held by datagrams not yet released, as of the last "         \
         "receive.")                                                                             \
  FAMILY("pylo_buffer_pool_datagrams", kGauge, "",                                               \
         "Datagrams held in the receive pool, as of the last receive.")                          \
  FAMILY("pylo_buffer_pool_in_place_batches_total", kCounter, "",                                \
         "Receive calls whose datagrams landed straight in the pool.", "one recvmmsg call each") \
  FAMILY("pylo_buffer_pool_copied_batches_total", kCounter, "",                                  \
         "Receive calls whose datagrams were copied into the pool one by one.",                  \
         "the pool was too full to lend places")
  std::uint64_t GetDropped() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t GetProcessed() const { return processed_.load(std::memory_order_relaxed); }
  std::uint64_t GetBytesInUse() const { return bytesInUse_.load(std::memory_order_relaxed); }
  std::uint64_t GetDatagramsInUse() const { return inFlight_.load(std::memory_order_relaxed); }
  std::uint64_t GetCapacityBytes() const { return capacity_; }
  std::uint64_t GetInPlaceBatches() const {
    return inPlaceBatches_.load(std::memory_order_relaxed);
  }
  std::uint64_t GetCopiedBatches() const { return copiedBatches_.load(std::memory_order_relaxed); }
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
  // Where a datagram of up to kBufferSize bytes goes at the head (going on
  // at the beginning if need be), or scratch_ when there is no room.
  char* PlaceLocked() REQUIRES(receiveMutex_);
  MutableBuffer FinishLocked(char* data, std::size_t length) REQUIRES(receiveMutex_);
  // Makes the slice whose data starts at `data`, `bytes` long with its
  // header; the head is not moved.
  MutableBuffer SliceLocked(char* data, std::size_t bytes, std::shared_ptr<BufferPool> self)
      REQUIRES(receiveMutex_);
  std::size_t LendLocked(std::size_t count) REQUIRES(receiveMutex_);
  void SettleLocked(std::size_t received, const std::shared_ptr<BufferPool>& self,
                    std::span<MutableBuffer> out) REQUIRES(receiveMutex_);
  void ReclaimLocked() const REQUIRES(receiveMutex_);
  std::size_t UsedBytesLocked() const REQUIRES(receiveMutex_);
  void PublishLocked() const REQUIRES(receiveMutex_);
  // Makes the pages up to `end` (a ring offset), a stretch at a time.
  void PopulateLocked(std::size_t end) REQUIRES(receiveMutex_);

  const std::uint16_t size_;
  const std::size_t capacity_;  // bytes of the ring
  // The ring, then a scratch buffer for datagrams that find no room, then
  // a batch's overflow (kMaxBatch x 64 KiB, made only where written).
  char* const space_;
  char* const scratch_;
  char* const overflow_;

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
  // The batch being received: its slots lie one after the other from the
  // head (the ring going on at its beginning between two of them, if it
  // must), at[i] where slot i's header goes, and the ring as it was before
  // any slot was lent.
  struct Batch {
    struct RingState {
      std::size_t head = 0;
      std::size_t wrapEnd = 0;
      bool wrapped = false;
    };
    std::size_t slotBytes = kFirstSlot;
    std::size_t inRing = 0;  // slots lent in the ring; 0: all in the overflow
    std::array<Place, kMaxBatch> places{};
    std::array<std::size_t, kMaxBatch> lengths{};
    std::array<std::size_t, kMaxBatch> at{};
    std::array<RingState, kMaxBatch> after{};  // the ring once slot i was lent
    RingState before;
  };
  Batch batch_ GUARDED_BY(receiveMutex_);
  std::atomic<std::uint64_t> populatedBytes_{0};
  // Written with receiveMutex_ held, read by anyone.
  mutable std::atomic<std::uint64_t> processed_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> inPlaceBatches_{0};
  std::atomic<std::uint64_t> copiedBatches_{0};
  mutable std::atomic<std::uint64_t> bytesInUse_{0};
  mutable std::atomic<std::uint64_t> inFlight_{0};
};

// One received datagram: its pool buffer and its length.
struct ReceivedDatagram {
  BufferPool::SharedBuffer buffer;
  std::uint16_t length = 0;
};
