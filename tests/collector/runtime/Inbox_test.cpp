#include "collector/runtime/Inbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs what is queued on the loop now and returns how many jobs ran.
std::size_t RunQueued(Service& loop) {
  auto& io = loop.GetIoContext();
  io.restart();
  const std::size_t ran = io.poll();
  io.stop();
  return ran;
}

TEST(Inbox, ItemsGivenBeforeTheConsumerRunsShareOneJobInOrder) {
  Service loop;
  std::vector<std::vector<int>> batches;
  Inbox<int> inbox(loop, [&](std::vector<int>& items) { batches.push_back(items); });
  for (int i = 0; i < 5; ++i) {
    inbox.Push(i);
  }
  EXPECT_EQ(inbox.Size(), 5u);
  EXPECT_EQ(RunQueued(loop), 1u);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(inbox.Size(), 0u);

  // Once taken, the next item posts again; an item given by the consumer
  // itself goes to a later job, never into the batch being consumed.
  Inbox<int>* self = nullptr;
  std::vector<std::vector<int>> later;
  Inbox<int> echo(loop, [&](std::vector<int>& items) {
    later.push_back(items);
    if (items.front() < 2) {
      self->Push(items.front() + 1);
    }
  });
  self = &echo;
  echo.Push(0);
  EXPECT_EQ(RunQueued(loop), 3u);  // one job per item, each posted while the loop ran
  EXPECT_EQ(later, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
}

TEST(Inbox, PushEachAddsARangeInOrderWithOneJob) {
  Service loop;
  std::vector<std::vector<std::string>> batches;
  Inbox<std::string> inbox(loop,
                           [&](std::vector<std::string>& items) { batches.push_back(items); });
  inbox.Push("a");
  const std::vector<int> range = {1, 2, 3};
  inbox.PushEach(range, [](int n) { return std::to_string(n); });
  inbox.PushEach(std::vector<int>{}, [](int n) { return std::to_string(n); });
  EXPECT_EQ(RunQueued(loop), 1u);
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a", "1", "2", "3"}}));
  // An empty range posts nothing.
  inbox.PushEach(std::vector<int>{}, [](int n) { return std::to_string(n); });
  EXPECT_EQ(RunQueued(loop), 0u);
  inbox.PushEach(range, [](int n) { return std::to_string(-n); });
  EXPECT_EQ(RunQueued(loop), 1u);
  EXPECT_EQ(batches.back(), (std::vector<std::string>{"-1", "-2", "-3"}));
}

TEST(Inbox, AppendCopiesItemsInOrderWithOneJob) {
  Service loop;
  std::vector<std::string> batches;
  Inbox<char> inbox(
      loop, [&](std::vector<char>& items) { batches.emplace_back(items.begin(), items.end()); });
  inbox.Append("abc", 3);
  inbox.Push('d');
  inbox.Append("ef", 2);
  EXPECT_EQ(RunQueued(loop), 1u);
  EXPECT_EQ(batches, std::vector<std::string>{"abcdef"});
  inbox.Append("", 0);  // nothing to give: no job
  EXPECT_EQ(RunQueued(loop), 0u);
}

TEST(Inbox, GatheringWakesTheConsumerAtTheCountOrTheTimerAndDrainNowTakesTheRest) {
  Service loop;
  std::vector<std::vector<int>> batches;
  Inbox<int> inbox(
      loop, [&](std::vector<int>& items) { batches.push_back(items); },
      Inbox<int>::Gather{std::chrono::hours(1), 3});
  inbox.Push(0);
  inbox.PushEach(std::vector<int>{1}, [](int n) { return n; });
  EXPECT_EQ(RunQueued(loop), 0u);  // only the timer is pending
  EXPECT_TRUE(batches.empty());
  inbox.PushEach(std::vector<int>{2, 3}, [](int n) { return n; });  // the count is reached
  EXPECT_EQ(RunQueued(loop), 1u);
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2, 3}}));
  inbox.Push(4);
  EXPECT_EQ(RunQueued(loop), 0u);
  inbox.DrainNow();
  EXPECT_EQ(batches.back(), (std::vector<int>{4}));
  EXPECT_EQ(inbox.Size(), 0u);
  // Items someone waits for are taken at once below the count, with those
  // gathering before them.
  inbox.Push(5);
  inbox.PushEach(
      std::vector<int>{6}, [](int n) { return n; }, true);
  EXPECT_EQ(RunQueued(loop), 1u);
  EXPECT_EQ(batches.back(), (std::vector<int>{5, 6}));
  batches.pop_back();

  // Below the count, the timer hands the items over, in order; the one
  // timer of the hour above, still pending, is not called with nothing.
  std::vector<std::vector<int>> timed;
  Inbox<int> quick(
      loop,
      [&](std::vector<int>& items) {
        timed.push_back(items);
        loop.Stop();
      },
      Inbox<int>::Gather{std::chrono::milliseconds(5), 100});
  quick.Push(7);
  quick.Push(8);
  loop.Run();
  EXPECT_EQ(timed, (std::vector<std::vector<int>>{{7, 8}}));
  EXPECT_EQ(batches.size(), 2u);
}

TEST(Inbox, EveryItemFromManyThreadsArrivesOnceAndInEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kItems = 20000;
  Service loop;
  std::vector<int> next(kThreads, 0);
  int received = 0;
  bool ordered = true;
  Inbox<std::pair<int, int>> inbox(loop, [&](std::vector<std::pair<int, int>>& items) {
    for (const auto& [thread, n] : items) {
      ordered = ordered && n == next[thread];
      next[thread] = n + 1;
      if (++received == kThreads * kItems) {
        loop.Stop();
      }
    }
  });
  std::thread consumer([&] { loop.Run(); });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&inbox, t] {
      for (int n = 0; n < kItems; ++n) {
        inbox.Push({t, n});
      }
    });
  }
  for (auto& p : producers) {
    p.join();
  }
  consumer.join();
  EXPECT_EQ(received, kThreads * kItems);
  EXPECT_TRUE(ordered);
}

}  // namespace
