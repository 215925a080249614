#include "collector/BufferPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "collector/LogStats.h"

namespace {

TEST(BufferPool, LendsUntilEmptyThenCountsDrops) {
  auto pool = std::make_shared<BufferPool>(2);
  auto a = pool->GetBuffer();
  auto b = pool->GetBuffer();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) { return c == 0; }));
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
  auto next = pool->GetBuffer();
  EXPECT_EQ(next.get(), second);
  EXPECT_EQ((*next)[0], 'x');  // readers must go by the datagram length
  EXPECT_EQ(pool->GetBuffer().get(), first);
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

TEST(BufferPool, CountsStayExactUnderConcurrentUse) {
  auto pool = std::make_shared<BufferPool>(4);
  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto b = pool->GetBuffer();
        std::thread([b = BufferPool::SharedBuffer(std::move(b))] {}).join();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  const auto s = pool->GetStats();
  EXPECT_EQ(s.available, 4u);
  EXPECT_EQ(s.processed + s.dropped, std::uint64_t{kThreads * kRounds});
}

TEST(BufferPool, StatsLine) {
  EXPECT_EQ(FormatBufferStats({8, 6, 123456789012ULL, 3}),
            "Buffers allocated: 8, available: 6, processed: 123456789012, dropped: 3.");
}

}  // namespace
