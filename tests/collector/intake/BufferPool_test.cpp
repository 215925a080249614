#include "collector/intake/BufferPool.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "collector/intake/LogStats.h"

namespace BufferPoolCases {
namespace {

constexpr std::size_t kLargest = BufferPool::kBufferSize;

// A datagram of `length` bytes of `fill`, received the way the socket does:
// only its own bytes are written.
BufferPool::MutableBuffer Put(BufferPool& pool, std::size_t length, char fill) {
  return pool.Receive([&](char* data) {
    std::memset(data, fill, length);
    return std::optional<std::size_t>(length);
  });
}

bool Holds(const BufferPool::SharedBuffer& buffer, std::size_t length, char fill) {
  return buffer &&
         std::all_of(buffer->data(), buffer->data() + length, [fill](char c) { return c == fill; });
}

TEST(BufferPool, TakesDatagramsWhileALargestOneFitsThenCountsDrops) {
  // Room for two of the largest: they fill the ring to its last byte.
  auto pool = std::make_shared<BufferPool>(2);
  auto a = Put(*pool, kLargest, 'a');
  auto b = Put(*pool, kLargest, 'b');
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->data() - a->data(), static_cast<std::ptrdiff_t>(BufferPool::kLargestSlice));
  // The one that finds no room is still read whole (into scratch space),
  // and overwrites nothing held.
  EXPECT_FALSE(Put(*pool, kLargest, 'x'));
  // A buffer asked for by the process finds no room either, and is no
  // datagram dropped.
  EXPECT_FALSE(pool->GetBuffer());
  EXPECT_TRUE(Holds(a, kLargest, 'a'));
  EXPECT_TRUE(Holds(b, kLargest, 'b'));
  auto s = pool->GetStats();
  EXPECT_EQ(s.allocated, 2u);
  EXPECT_EQ(s.available, 0u);
  EXPECT_EQ(s.processed, 0u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(pool->GetDropped(), 1u);

  // Space comes back on the last release, not before.
  BufferPool::SharedBuffer reader = a;
  a.reset();
  EXPECT_EQ(pool->GetStats().available, 0u);
  reader.reset();
  s = pool->GetStats();
  EXPECT_EQ(s.available, 1u);
  EXPECT_EQ(s.processed, 1u);
}

// What was the point of it all: the same bytes hold many small datagrams.
TEST(BufferPool, SmallDatagramsTakeOnlyTheirOwnSize) {
  auto pool = std::make_shared<BufferPool>(4);
  std::vector<BufferPool::MutableBuffer> held;
  while (auto buffer = Put(*pool, 4800, 'd')) {
    held.push_back(std::move(buffer));
  }
  // 4 x 65600 bytes, less the room a largest datagram needs, in slices of
  // 64 + 4800 bytes.
  EXPECT_EQ(held.size(), (4 * BufferPool::kLargestSlice - BufferPool::kLargestSlice) / 4864 + 1);
  EXPECT_EQ(pool->GetDatagramsInUse(), held.size());
  EXPECT_EQ(pool->GetStats().dropped, 1u);
}

// The two consumers let go in their own order; space comes back only in
// the order it was taken, and nothing still held is written over.
TEST(BufferPool, OutOfOrderReleaseByTwoConsumers) {
  auto pool = std::make_shared<BufferPool>(3);
  std::vector<BufferPool::SharedBuffer> capture, decode;
  for (char c : {'a', 'b', 'c'}) {
    auto buffer = Put(*pool, 60000, c);
    ASSERT_TRUE(buffer);
    capture.push_back(buffer);
    decode.push_back(std::move(buffer));
  }
  const struct {
    std::vector<BufferPool::SharedBuffer>* holder;
    int index;
    std::uint64_t processed;  // after this release
  } steps[] = {
      {&decode, 2, 0},   // the newest, by the decoder
      {&capture, 0, 0},  // the oldest, still held by the decoder
      {&decode, 0, 1},   // the oldest is free: taken back
      {&capture, 2, 1},  // the newest is free, but the middle one is held
      {&decode, 1, 1},
  };
  for (const auto& step : steps) {
    (*step.holder)[step.index].reset();
    EXPECT_EQ(pool->GetStats().processed, step.processed) << (&step - steps);
  }
  // Only the middle one is held (by the capture): what arrives now finds no
  // room before it, and must not be written over it.
  for (int i = 0; i < 100 && Put(*pool, 1000, 'x'); ++i) {
  }
  EXPECT_TRUE(Holds(capture[1], 60000, 'b'));
  capture[1].reset();
  const auto s = pool->GetStats();
  EXPECT_EQ(s.processed, 3u);
  EXPECT_EQ(s.available, 3u);
}

// Going on at the beginning once the oldest datagrams there are gone, and
// giving the end back once the tail has passed it.
TEST(BufferPool, WrapsAroundWithoutTouchingHeldDatagrams) {
  auto pool = std::make_shared<BufferPool>(3);
  auto a = Put(*pool, 1000, 'a');
  auto b = Put(*pool, kLargest, 'b');
  auto c = Put(*pool, kLargest, 'c');
  ASSERT_TRUE(a && b && c);
  // Too little is left at the end, and the beginning is held: no room.
  EXPECT_FALSE(Put(*pool, 1, 'x'));
  // The beginning is free, but too small for a datagram of the largest size.
  const char* const beginning = a->data();
  a.reset();
  EXPECT_FALSE(Put(*pool, kLargest, 'y'));
  EXPECT_TRUE(Holds(b, kLargest, 'b'));
  b.reset();
  auto d = Put(*pool, kLargest, 'd');
  ASSERT_TRUE(d);
  EXPECT_EQ(d->data(), beginning);
  EXPECT_TRUE(Holds(c, kLargest, 'c'));
  // Between d and c there is no room for a largest datagram.
  EXPECT_FALSE(Put(*pool, 1, 'z'));
  c.reset();
  // The tail passed the end: everything behind d is free again, to the
  // last byte of the ring.
  auto e = Put(*pool, kLargest, 'e');
  auto f = Put(*pool, kLargest, 'f');
  ASSERT_TRUE(e && f);
  EXPECT_EQ(f->data() + kLargest + 1,
            beginning - BufferPool::kHeaderSize + pool->GetCapacityBytes());
  EXPECT_TRUE(Holds(d, kLargest, 'd'));
  const auto s = pool->GetStats();
  EXPECT_EQ(s.processed, 3u);
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(s.available, 0u);
}

// A random mix of sizes and release orders: no held datagram is ever
// written over, every receive is either kept or dropped, and the pool drops
// only when what is held from the oldest unreleased datagram on leaves too
// little room (no space is lost on the way).
TEST(BufferPool, RandomSizesAndReleasesKeepTheBooks) {
  auto pool = std::make_shared<BufferPool>(8);
  std::mt19937 random(53);
  struct Held {
    BufferPool::SharedBuffer capture, decode;
    std::size_t length;
    char fill;
  };
  std::deque<Held> held;  // in receiving order
  std::uint64_t kept = 0, dropped = 0, overwritten = 0;
  const auto slice = [](std::size_t n) { return 64 + (n + 63) / 64 * 64; };
  for (int round = 0; round < 20000; ++round) {
    const std::size_t length =
        random() % 8 == 0 ? random() % (kLargest + 1) : 1000 + random() % 7000;
    std::size_t span = 0;
    for (auto it = std::find_if(held.begin(), held.end(),
                                [](const Held& h) { return h.capture || h.decode; });
         it != held.end(); ++it) {
      span += slice(it->length);
    }
    const char fill = static_cast<char>('A' + round % 50);
    if (auto buffer = Put(*pool, length, fill)) {
      ++kept;
      held.push_back({buffer, buffer, length, fill});
    } else {
      ++dropped;
      // Room for two largest slices (one may be lost at the end) beside
      // what is held must be enough.
      EXPECT_GT(span + 2 * BufferPool::kLargestSlice, 8 * BufferPool::kLargestSlice) << round;
    }
    // Each consumer lets go of a random held datagram now and then; the
    // last to let go reads it back first.
    for (int consumer = 0; consumer < 2; ++consumer) {
      if (!held.empty() && random() % 3 != 0) {
        auto& h = held[random() % std::min<std::size_t>(held.size(), 6)];
        auto& mine = consumer == 0 ? h.capture : h.decode;
        if (mine && mine.use_count() == 1 && !Holds(mine, h.length, h.fill)) {
          ++overwritten;
        }
        mine.reset();
      }
    }
    while (!held.empty() && !held.front().capture && !held.front().decode) {
      held.pop_front();
    }
  }
  EXPECT_EQ(overwritten, 0u);
  held.clear();
  const auto s = pool->GetStats();
  EXPECT_EQ(s.processed, kept);
  EXPECT_EQ(s.dropped, dropped);
  EXPECT_EQ(s.available, 8u);
  // Both roads taken, many times.
  EXPECT_GT(kept, 4000u);
  EXPECT_GT(dropped, 100u);
}

// Which pages of `bytes` from the ring's start (the header before `start`)
// are in RAM.
std::vector<bool> ResidentPages(const char* start, std::size_t bytes) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in(bytes / page);
  const auto* first = start - BufferPool::kHeaderSize;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % page, 0u);
  EXPECT_EQ(::mincore(const_cast<char*>(first), bytes, in.data()), 0);
  std::vector<bool> resident;
  for (unsigned char c : in) {
    resident.push_back((c & 1) != 0);
  }
  return resident;
}

// The pages are made a stretch at a time ahead of the head, never further,
// and once everything is back the ring starts again on the same pages.
TEST(BufferPool, MakesPagesAStretchAheadAndReusesTheSamePages) {
  constexpr std::size_t kStep = BufferPool::kPopulateStep;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto pool = std::make_shared<BufferPool>(64);
  std::vector<BufferPool::MutableBuffer> held{Put(*pool, 5000, 'd')};
  ASSERT_TRUE(held[0]);
  const char* const start = held[0]->data();
  EXPECT_EQ(pool->GetPopulatedBytes(), kStep);
  auto resident = ResidentPages(start, 4 * kStep);
  EXPECT_EQ(std::count(resident.begin(), resident.end(), true), kStep / page);
  EXPECT_TRUE(
      std::all_of(resident.begin(), resident.begin() + kStep / page, [](bool in) { return in; }));
  // The next stretch once a largest datagram would pass the first one.
  while (pool->GetBytesInUse() + BufferPool::kLargestSlice <= kStep) {
    held.push_back(Put(*pool, 5000, 'd'));
    EXPECT_EQ(pool->GetPopulatedBytes(), kStep);
  }
  held.push_back(Put(*pool, 5000, 'd'));
  EXPECT_EQ(pool->GetPopulatedBytes(), 2 * kStep);
  resident = ResidentPages(start, 4 * kStep);
  EXPECT_EQ(std::count(resident.begin(), resident.end(), true), 2 * kStep / page);
  held.clear();
  auto next = Put(*pool, 5000, 'e');
  EXPECT_EQ(next->data(), start);
  EXPECT_EQ(pool->GetPopulatedBytes(), 2 * kStep);
  EXPECT_EQ(ResidentPages(start, 4 * kStep), resident);
}

// Made ahead when the receiver has nothing to do: a stretch a call, up to
// the ring's end and no further, and the datagrams then find their pages
// made without the ring's head having gone there.
TEST(BufferPool, PopulateAheadMakesTheRingAStretchAtATimeToItsEnd) {
  constexpr std::size_t kStep = BufferPool::kPopulateStep;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  auto pool = std::make_shared<BufferPool>(16);  // about 1 MiB: four stretches and a part
  const std::size_t capacity = pool->GetCapacityBytes();
  ASSERT_GT(capacity % kStep, 0u);
  std::size_t calls = 0;
  while (pool->PopulateAhead()) {
    ++calls;
    EXPECT_EQ(pool->GetPopulatedBytes(), calls * kStep);
  }
  EXPECT_EQ(calls, capacity / kStep);
  EXPECT_GE(pool->GetPopulatedBytes(), capacity);
  EXPECT_FALSE(pool->PopulateAhead());
  auto held = Put(*pool, 5000, 'p');
  ASSERT_TRUE(held);
  const auto resident = ResidentPages(held->data(), capacity / page * page);
  EXPECT_TRUE(std::all_of(resident.begin(), resident.end(), [](bool in) { return in; }));
  const auto s = pool->GetStats();
  EXPECT_EQ(s.processed + s.dropped, 0u);
}

TEST(BufferPool, LentBuffersKeepThePoolAlive) {
  auto pool = std::make_shared<BufferPool>(1);
  std::weak_ptr<BufferPool> weak = pool;
  auto buffer = pool->GetBuffer();
  pool.reset();
  EXPECT_FALSE(weak.expired());
  buffer.reset();
  EXPECT_TRUE(weak.expired());
}

// ---- batches received straight into the ring ---------------------------------

constexpr std::size_t kSkip = BufferPool::kSkip;

// One batch as recvmmsg fills it: datagram i (lengths[i] bytes of fill + i;
// kSkip: one cut short, all its places written) across its place's two
// parts, ring first. Only the first `came` of the places lent are filled.
struct Received {
  std::vector<BufferPool::MutableBuffer> out;
  std::vector<const char*> at;  // where each datagram's first byte went
  std::size_t n = 0;
};
Received PutBatch(BufferPool& pool, const std::vector<std::size_t>& lengths, char fill,
                  std::size_t came = ~std::size_t{0}) {
  Received r;
  r.out.resize(BufferPool::kMaxBatch);
  r.n = pool.ReceiveBatch(
      lengths.size(),
      [&](std::span<const BufferPool::Place> places, std::span<std::size_t> got) {
        const std::size_t n = std::min({places.size(), lengths.size(), came});
        for (std::size_t i = 0; i < n; ++i) {
          const auto& parts = places[i].parts;
          EXPECT_EQ(parts[0].iov_len + parts[1].iov_len, kLargest);
          std::size_t left = lengths[i] == kSkip ? kLargest : lengths[i];
          for (const iovec& part : parts) {
            const std::size_t k = std::min(left, part.iov_len);
            if (k > 0) {
              std::memset(part.iov_base, static_cast<char>(fill + i), k);
            }
            left -= k;
          }
          got[i] = lengths[i];
          r.at.push_back(static_cast<const char*>(parts[0].iov_base));
        }
        return n;
      },
      r.out);
  return r;
}

void ReceiverAndTwoConsumers(bool batched);

// One receiving thread, two consumers that let go on their own threads at
// their own pace (as the capture writer and the decoder do): every datagram
// reads back as written, and the books balance; received one at a time and
// in batches straight into the ring.
TEST(BufferPool, ReceiverAndTwoConsumersOnTheirOwnThreads) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batches" : "one at a time");
    ReceiverAndTwoConsumers(batched);
  }
}

void ReceiverAndTwoConsumers(bool batched) {
  auto pool = std::make_shared<BufferPool>(4);
  constexpr int kDatagrams = 20000;
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<BufferPool::SharedBuffer, int>> items;  // mutex
    bool done = false;                                           // mutex
  } queues[2];
  std::atomic<int> corrupt{0};
  std::vector<std::thread> consumers;
  for (auto& queue : queues) {
    consumers.emplace_back([&queue, &corrupt] {
      std::mt19937 random(static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&queue)));
      std::vector<std::pair<BufferPool::SharedBuffer, int>> mine;
      for (;;) {
        std::unique_lock lock(queue.mutex);
        queue.wake.wait(lock, [&] { return queue.done || !queue.items.empty(); });
        if (queue.items.empty()) {
          return;
        }
        mine.push_back(std::move(queue.items.front()));
        queue.items.pop_front();
        lock.unlock();
        // Held a while, let go out of order.
        if (mine.size() > random() % 8) {
          const std::size_t pick = random() % mine.size();
          const auto& [buffer, n] = mine[pick];
          if (!Holds(buffer, 100 + n % 3000, static_cast<char>(n))) {
            ++corrupt;
          }
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
        }
      }
    });
  }
  std::uint64_t kept = 0;
  const auto handOn = [&](BufferPool::SharedBuffer buffer, int n) {
    if (!buffer) {
      return;
    }
    ++kept;
    for (auto& queue : queues) {
      std::lock_guard lock(queue.mutex);
      queue.items.emplace_back(buffer, n);
      queue.wake.notify_one();
    }
  };
  for (int n = 0; n < kDatagrams;) {
    if (!batched) {
      handOn(Put(*pool, 100 + n % 3000, static_cast<char>(n)), n);
      ++n;
      continue;
    }
    std::vector<std::size_t> lengths(
        std::min<std::size_t>(1 + n % BufferPool::kMaxBatch, kDatagrams - n));
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      lengths[i] = 100 + (n + static_cast<int>(i)) % 3000;
    }
    auto r = PutBatch(*pool, lengths, static_cast<char>(n));
    for (std::size_t i = 0; i < r.n; ++i) {
      handOn(std::move(r.out[i]), n + static_cast<int>(i));
    }
    n += static_cast<int>(r.n);
  }
  for (auto& queue : queues) {
    std::lock_guard lock(queue.mutex);
    queue.done = true;
    queue.wake.notify_one();
  }
  for (auto& t : consumers) {
    t.join();
  }
  EXPECT_EQ(corrupt.load(), 0);
  const auto s = pool->GetStats();
  EXPECT_EQ(s.available, 4u);
  EXPECT_EQ(s.processed, kept);
  EXPECT_EQ(s.processed + s.dropped, std::uint64_t{kDatagrams});
}

// A flow of one size lands where the kernel wrote it, each datagram in its
// own size; what did not come, or came cut short, is given back and counted
// nowhere.
TEST(BufferPoolBatch, DatagramsStayWhereTheyCameAndTakeTheirOwnSize) {
  auto pool = std::make_shared<BufferPool>(8);
  constexpr std::size_t kSize = 4800;  // a multiple of 64: slices of 4864
  // The first batch's slots are too short: each is copied once, whole.
  auto first = PutBatch(*pool, std::vector<std::size_t>(4, kSize), 'a');
  ASSERT_EQ(first.n, 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(Holds(first.out[i], kSize, static_cast<char>('a' + i))) << i;
  }
  EXPECT_EQ(pool->GetSlotBytes(), kSize);
  EXPECT_EQ(pool->GetInPlaceBatches(), 1u);  // its slots were in the ring, if too short
  auto second = PutBatch(*pool, std::vector<std::size_t>(16, kSize), 'A');
  ASSERT_EQ(second.n, 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(second.out[i]);
    EXPECT_EQ(second.out[i]->data(), second.at[i]) << i;
    EXPECT_TRUE(Holds(second.out[i], kSize, static_cast<char>('A' + i))) << i;
  }
  EXPECT_EQ(second.out[15]->data() - second.out[0]->data(), 15 * 4864);
  EXPECT_EQ(pool->GetStats().processed, 0u);  // the first batch's slots passed over, uncounted
  EXPECT_EQ(pool->GetBytesInUse(), 20u * 4864);

  // Of 16 places lent, 3 are filled, the last cut short: two datagrams
  // kept, the rest given back, so the next batch starts after the second.
  auto third = PutBatch(*pool, {kSize, kSize, kSkip, kSize}, 'x', 3);
  ASSERT_EQ(third.n, 3u);
  EXPECT_TRUE(third.out[0] && third.out[1] && !third.out[2]);
  auto fourth = PutBatch(*pool, {kSize, kSkip, kSize}, 'y');
  ASSERT_EQ(fourth.n, 3u);
  EXPECT_EQ(fourth.at[0], third.at[2]);
  EXPECT_TRUE(fourth.out[0] && !fourth.out[1] && fourth.out[2]);
  EXPECT_EQ(pool->GetBytesInUse(), 24u * 4864 + 4864);  // the cut one's slot, passed over
  EXPECT_TRUE(Holds(fourth.out[2], kSize, 'y' + 2));

  first = second = third = fourth = {};
  const auto s = pool->GetStats();
  EXPECT_EQ(s.processed, 24u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.available, 8u);
}

// A datagram of the largest UDP size received in place on the ring's last
// bytes; past a quarter of the ring the datagrams are copied in at their
// own size, going on at the ring's beginning; with no room they are still
// read (into the overflow) and counted as dropped.
TEST(BufferPoolBatch, LargestDatagramAtTheRingsEndThenPastAQuarterOfTheRing) {
  constexpr std::size_t kUdpLargest = 65507;
  constexpr std::size_t kSlice = BufferPool::kLargestSlice;
  static_assert(BufferPool::kInPlaceShare == 4);
  auto pool = std::make_shared<BufferPool>(8);
  PutBatch(*pool, {kUdpLargest}, 'w');  // widens the slots; let go at once
  EXPECT_EQ(pool->GetSlotBytes(), kLargest);
  // Single datagrams move the head to the last slice's place, the tail
  // one slice behind it.
  std::vector<BufferPool::MutableBuffer> singles;
  for (int i = 0; i < 7; ++i) {
    singles.push_back(Put(*pool, kLargest, 's'));
    ASSERT_TRUE(singles.back());
  }
  const char* const ringStart = singles[0]->data() - BufferPool::kHeaderSize;
  singles.erase(singles.begin(), singles.begin() + 6);

  auto a = PutBatch(*pool, {kUdpLargest, kUdpLargest}, 'a');
  ASSERT_EQ(a.n, 1u);  // a second slot would pass a quarter of the ring
  EXPECT_EQ(a.out[0]->data(), a.at[0]);
  EXPECT_EQ(a.out[0]->data() - BufferPool::kHeaderSize + kSlice,
            ringStart + pool->GetCapacityBytes());
  EXPECT_TRUE(Holds(a.out[0], kUdpLargest, 'a'));

  // From the beginning up to the oldest held slice there is room for five
  // of the largest after the two small ones.
  std::vector<std::size_t> lengths{10, kSkip, 20};
  lengths.resize(9, kUdpLargest);
  auto b = PutBatch(*pool, lengths, 'b');
  ASSERT_EQ(b.n, 9u);
  EXPECT_EQ(b.out[0]->data(), ringStart + BufferPool::kHeaderSize);
  EXPECT_EQ(b.out[2]->data(), ringStart + 2 * BufferPool::kHeaderSize + 64);
  EXPECT_FALSE(b.out[1]);
  for (std::size_t i = 3; i < 8; ++i) {
    ASSERT_TRUE(b.out[i]) << i;
    EXPECT_TRUE(Holds(b.out[i], kUdpLargest, static_cast<char>('b' + i))) << i;
  }
  EXPECT_FALSE(b.out[8]);
  EXPECT_TRUE(Holds(b.out[0], 10, 'b'));
  EXPECT_TRUE(Holds(b.out[2], 20, 'b' + 2));
  EXPECT_TRUE(Holds(singles[0], kLargest, 's'));
  EXPECT_TRUE(Holds(a.out[0], kUdpLargest, 'a'));
  EXPECT_EQ(pool->GetStats().dropped, 1u);   // the cut one was never a datagram
  EXPECT_EQ(pool->GetInPlaceBatches(), 2u);  // 'w' and 'a'
  EXPECT_EQ(pool->GetCopiedBatches(), 1u);   // 'b'

  singles.clear();
  a = b = {};
  const auto s = pool->GetStats();
  EXPECT_EQ(s.processed, 16u);
  EXPECT_EQ(s.available, 8u);
}

// A batch whose last slot goes on at the ring's beginning: the ring stays
// wrapped, and what comes next stops short of the oldest held datagram.
TEST(BufferPoolBatch, ABatchGoingOnAtTheBeginningLeavesTheRingWrapped) {
  auto pool = std::make_shared<BufferPool>(8);
  PutBatch(*pool, {1000}, 'w');  // slots of 1024 bytes; let go at once
  std::vector<BufferPool::MutableBuffer> singles;
  for (int i = 0; i < 7; ++i) {
    singles.push_back(Put(*pool, kLargest, 's'));
  }
  const char* const ringStart = singles[0]->data() - BufferPool::kHeaderSize;
  singles.erase(singles.begin(), singles.begin() + 6);  // the last one is held

  auto a = PutBatch(*pool, {1000, 1000}, 'a');
  ASSERT_EQ(a.n, 2u);
  EXPECT_EQ(a.out[0]->data(), ringStart + 7 * BufferPool::kLargestSlice + BufferPool::kHeaderSize);
  EXPECT_EQ(a.out[1]->data(), ringStart + BufferPool::kHeaderSize);
  std::vector<BufferPool::MutableBuffer> more;
  for (int i = 0; i < 8; ++i) {
    if (auto buffer = Put(*pool, kLargest, 'm')) {
      more.push_back(std::move(buffer));
    }
  }
  EXPECT_EQ(more.size(), 5u);  // from the second datagram up to the held single
  EXPECT_TRUE(Holds(singles[0], kLargest, 's'));
  EXPECT_TRUE(Holds(a.out[0], 1000, 'a'));
  EXPECT_TRUE(Holds(a.out[1], 1000, 'a' + 1));
  EXPECT_EQ(pool->GetStats().dropped, 3u);
}

// Random batches (sizes up to the largest, datagrams cut short, fewer
// coming than lent) and random releases: nothing held is written over,
// every datagram is kept, dropped or skipped, and the books balance. Both
// ways in (in place; copied, past half the ring or longer than the slot)
// and slots that go on at the ring's beginning in the middle of a batch are
// all taken, many times.
TEST(BufferPoolBatch, RandomBatchesAndReleasesKeepTheBooks) {
  auto pool = std::make_shared<BufferPool>(64);
  std::mt19937 random(65);
  struct Held {
    BufferPool::SharedBuffer capture, decode;
    std::size_t length;
    char fill;
  };
  std::deque<Held> held;
  std::uint64_t kept = 0, dropped = 0, skipped = 0, inPlace = 0, copied = 0, wrapped = 0;
  std::uint64_t overwritten = 0;
  for (int round = 0; round < 6000; ++round) {
    std::vector<std::size_t> lengths(1 + random() % BufferPool::kMaxBatch);
    for (auto& length : lengths) {
      const unsigned kind = random() % 60;
      length = kind == 0   ? kSkip
               : kind == 1 ? 65507
               : kind == 2 ? random() % (kLargest + 1)
                           : 1000 + random() % 7000;
    }
    const std::size_t came = random() % 4 == 0 ? random() % (lengths.size() + 1) : lengths.size();
    const char fill = static_cast<char>('A' + (round * 16) % 50);
    auto r = PutBatch(*pool, lengths, fill, came);
    for (std::size_t i = 0; i < r.n; ++i) {
      if (lengths[i] == kSkip) {
        EXPECT_FALSE(r.out[i]);
        ++skipped;
        continue;
      }
      if (!r.out[i]) {
        ++dropped;
        continue;
      }
      ++kept;
      const char* data = r.out[i]->data();
      data == r.at[i] ? ++inPlace : ++copied;
      if (i > 0 && data == r.at[i] && r.at[i] < r.at[i - 1]) {
        ++wrapped;
      }
      BufferPool::SharedBuffer buffer = std::move(r.out[i]);
      held.push_back({buffer, buffer, lengths[i], static_cast<char>(fill + i)});
    }
    // Each consumer lets go of about half the oldest datagrams it holds;
    // now and then both fall behind (the ring fills past half, then up).
    const bool behind = round % 500 > 400;
    for (int consumer = 0; consumer < 2 && !behind; ++consumer) {
      for (std::size_t k = 0; k < std::min<std::size_t>(held.size(), 48); ++k) {
        if (random() % 2 == 0) {
          continue;
        }
        auto& h = held[k];
        auto& mine = consumer == 0 ? h.capture : h.decode;
        if (mine && mine.use_count() == 1 && !Holds(mine, h.length, h.fill)) {
          ++overwritten;
        }
        mine.reset();
      }
    }
    while (!held.empty() && !held.front().capture && !held.front().decode) {
      held.pop_front();
    }
  }
  for (const auto& h : held) {
    const auto& buffer = h.capture ? h.capture : h.decode;
    if (buffer && !Holds(buffer, h.length, h.fill)) {
      ++overwritten;
    }
  }
  EXPECT_EQ(overwritten, 0u);
  held.clear();
  const auto s = pool->GetStats();
  EXPECT_EQ(s.processed, kept);
  EXPECT_EQ(s.dropped, dropped);
  EXPECT_EQ(s.available, 64u);
  EXPECT_EQ(pool->GetDatagramsInUse(), 0u);
  EXPECT_GT(skipped, 100u);
  EXPECT_GT(dropped, 100u);
  EXPECT_GT(inPlace, 1000u);
  EXPECT_GT(copied, 1000u);
  EXPECT_GT(wrapped, 5u);
}

TEST(BufferPool, StatsLine) {
  EXPECT_EQ(FormatBufferStats({8, 6, 123456789012ULL, 3}),
            "Buffers allocated: 8, available: 6, processed: 123456789012, dropped: 3.");
}

}  // namespace
}  // namespace BufferPoolCases
