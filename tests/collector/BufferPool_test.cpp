/*
 * Exercises a fixed-size pool of datagram buffers through the handles it lends and the counters it
 * keeps. A buffer leaves the available count when it is taken and returns on the last release of
 * its handle, which is also when it counts as processed. A request that finds the pool empty
 * counts as dropped instead. The tests also pin the reuse order, how little memory a lent buffer
 * costs, the pool's lifetime and exact counts across threads.
 */
#include "collector/BufferPool.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "collector/LogStats.h"

namespace {

TEST(BufferPool, LendsUntilEmptyThenCountsDrops) {
  auto pool = std::make_shared<BufferPool>(2);
  auto a = pool->GetBuffer();
  auto b = pool->GetBuffer();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) { return c == 0; }));
  // An empty pool answers with an empty handle rather than waiting or growing, and each refusal
  // counts, so two calls give dropped == 2.
  EXPECT_FALSE(pool->GetBuffer());
  EXPECT_FALSE(pool->GetBuffer());
  auto s = pool->GetStats();
  EXPECT_EQ(s.allocated, 2u);
  EXPECT_EQ(s.available, 0u);
  EXPECT_EQ(s.processed, 0u);
  EXPECT_EQ(s.dropped, 2u);

  // A buffer comes back on its last release, not before.
  BufferPool::SharedBuffer reader = a;
  a.reset();
  EXPECT_EQ(pool->GetStats().available, 0u);
  reader.reset();
  s = pool->GetStats();
  EXPECT_EQ(s.available, 1u);
  EXPECT_EQ(s.processed, 1u);
}

TEST(BufferPool, ReusesTheLastReturnedBufferFirstWithoutClearingIt) {
  auto pool = std::make_shared<BufferPool>(3);
  auto a = pool->GetBuffer();
  auto b = pool->GetBuffer();
  BufferPool::Buffer* const first = a.get();
  BufferPool::Buffer* const second = b.get();
  (*b)[0] = 'x';
  a.reset();
  b.reset();
  // The third buffer was never lent, so getting b's back first shows that returned buffers go on
  // top of the unused ones.
  auto next = pool->GetBuffer();
  EXPECT_EQ(next.get(), second);
  EXPECT_EQ((*next)[0], 'x');  // readers must go by the datagram length
  EXPECT_EQ(pool->GetBuffer().get(), first);
}

// Pages of the buffer's memory that are in RAM.
std::vector<bool> ResidentPages(const BufferPool::Buffer& buffer) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One entry per page, rounded up: 5000 bytes on 4096-byte pages need (5000 + 4095) / 4096 = 2.
  // mincore fails unless the start address is page-aligned, hence the check below.
  std::vector<unsigned char> in((buffer.size() + page - 1) / page);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % page, 0u);
  EXPECT_EQ(::mincore(const_cast<char*>(buffer.data()), buffer.size(), in.data()), 0);
  std::vector<bool> resident;
  for (unsigned char c : in) {
    // Only the lowest bit of an entry is defined, so the others are masked off.
    resident.push_back((c & 1) != 0);
  }
  return resident;
}

// The receiving thread takes buffers in bursts; making a whole buffer then
// cost it 16 page faults per datagram. A lent buffer's memory comes into
// being only where a datagram is written.
TEST(BufferPool, LendingABufferCommitsOnlyWhatIsWritten) {
  auto pool = std::make_shared<BufferPool>(64);
  auto buffer = pool->GetBuffer();
  ASSERT_TRUE(buffer);
  const auto untouched = ResidentPages(*buffer);
  EXPECT_EQ(std::count(untouched.begin(), untouched.end(), true), 0);
  std::fill_n(buffer->data(), 5000, 'd');
  // Sampled before the tail is read below, because reading a page can make it resident too. With
  // 4096-byte pages, 5000 bytes touch exactly pages 0 and 1.
  const auto written = ResidentPages(*buffer);
  EXPECT_TRUE(written[0] && written[1]);
  EXPECT_EQ(std::count(written.begin(), written.end(), true), 2);
  // The rest still reads as zeros.
  EXPECT_TRUE(std::all_of(buffer->begin() + 5000, buffer->end(), [](char c) { return c == 0; }));
}

TEST(BufferPool, LentBuffersKeepThePoolAlive) {
  auto pool = std::make_shared<BufferPool>(1);
  std::weak_ptr<BufferPool> weak = pool;
  auto buffer = pool->GetBuffer();
  pool.reset();
  EXPECT_FALSE(weak.expired());
  // This handle is the last owner, so returning the buffer also ends the pool.
  buffer.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(BufferPool, CountsStayExactUnderConcurrentUse) {
  auto pool = std::make_shared<BufferPool>(4);
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto b = pool->GetBuffer();
        // The handle, empty or not, is moved into a thread that only destroys it, so a buffer is
        // taken on one thread and released on another.
        std::thread([b = BufferPool::SharedBuffer(std::move(b))] {}).join();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const auto s = pool->GetStats();
  EXPECT_EQ(s.available, 4u);
  // The 4 * 2000 = 8000 requests each end as processed or dropped, however the threads interleave.
  EXPECT_EQ(s.processed + s.dropped, std::uint64_t{kThreads * kRounds});
}

TEST(BufferPool, StatsLine) {
  EXPECT_EQ(FormatBufferStats({8, 6, 123456789012ULL, 3}),
            "Buffers allocated: 8, available: 6, processed: 123456789012, dropped: 3.");
}

}  // namespace
