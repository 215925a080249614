#include "collector/runtime/Lane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace LaneCases {
namespace {

// Runs what is queued on the loop now and returns how many jobs ran.
std::size_t RunLaneJobs(Service& loop) {
  auto& io = loop.GetIoContext();
  io.restart();
  const std::size_t ran = io.poll();
  io.stop();
  return ran;
}

std::vector<int> Numbers(int from, int to) {
  std::vector<int> numbers;
  for (int n = from; n < to; ++n) {
    numbers.push_back(n);
  }
  return numbers;
}

int Same(int n) { return n; }

TEST(Lane, ItemsGoOverInOrderWithOneJobAndSpillPastTheRingWithoutReordering) {
  Service loop;
  std::vector<std::vector<int>> batches;
  Lane<int> lane(
      loop, [&](std::vector<int>& items) { batches.push_back(items); }, {}, 4);
  lane.PushEach(Numbers(0, 3), Same);
  lane.PushEach(std::vector<int>{}, Same);  // nothing given: no job
  lane.PushEach(Numbers(3, 5), Same);
  EXPECT_EQ(RunLaneJobs(loop), 1u);
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2, 3, 4}}));
  EXPECT_EQ(lane.GetSpilled(), 1u);  // a ring of 4 held the first four

  // A ring full while the consumer is away: the rest waits in the spill
  // list, and once one item spilled the following ones do too, even when
  // the ring has room again, until the consumer took the list.
  lane.PushEach(Numbers(5, 15), Same);
  EXPECT_EQ(lane.GetSpilled(), 7u);
  lane.DrainNow();
  EXPECT_EQ(batches.back(), Numbers(5, 15));
  lane.PushEach(Numbers(15, 18), Same);  // the ring again
  EXPECT_EQ(lane.GetSpilled(), 7u);
  EXPECT_EQ(RunLaneJobs(loop), 1u);  // the job posted before DrainNow takes them
  EXPECT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches.back(), Numbers(15, 18));

  // Items the consumer gives itself go to a later job.
  Lane<int>* self = nullptr;
  std::vector<std::vector<int>> later;
  Lane<int> echo(loop, [&](std::vector<int>& items) {
    later.push_back(items);
    if (items.front() < 2) {
      self->PushEach(std::vector<int>{items.front() + 1}, Same);
    }
  });
  self = &echo;
  echo.PushEach(std::vector<int>{0}, Same);
  EXPECT_EQ(RunLaneJobs(loop), 3u);
  EXPECT_EQ(later, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
}

TEST(Lane, GatheringWakesTheConsumerAtTheCountOrTheTimer) {
  Service loop;
  std::vector<std::vector<int>> batches;
  Lane<int> lane(
      loop, [&](std::vector<int>& items) { batches.push_back(items); },
      Lane<int>::Gather{std::chrono::hours(1), 3});
  lane.PushEach(Numbers(0, 2), Same);
  EXPECT_EQ(RunLaneJobs(loop), 0u);  // only the timer is pending
  lane.PushEach(Numbers(2, 4), Same);
  EXPECT_EQ(RunLaneJobs(loop), 1u);
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2, 3}}));
  lane.PushEach(Numbers(4, 5), Same);
  lane.DrainNow();
  EXPECT_EQ(batches.back(), (std::vector<int>{4}));

  // A spill wakes the consumer whatever the count.
  Lane<int> small(
      loop, [&](std::vector<int>& items) { batches.push_back(items); },
      Lane<int>::Gather{std::chrono::hours(1), 100}, 2);
  small.PushEach(Numbers(0, 3), Same);
  EXPECT_EQ(RunLaneJobs(loop), 1u);
  EXPECT_EQ(batches.back(), Numbers(0, 3));

  std::vector<std::vector<int>> timed;
  Lane<int> quick(
      loop,
      [&](std::vector<int>& items) {
        timed.push_back(items);
        loop.Stop();
      },
      Lane<int>::Gather{std::chrono::milliseconds(5), 100});
  quick.PushEach(Numbers(7, 9), Same);
  loop.Run();
  EXPECT_EQ(timed, (std::vector<std::vector<int>>{{7, 8}}));
}

// A consumer that found items looks again on its own after the poll
// interval, and the producer does not wake it meanwhile; once a look finds
// nothing, it sleeps and the next item wakes it again. Counted in handlers
// the loop ran until it had no work, which is the same however fast the
// machine: the items pushed while the look is pending are queued before it.
TEST(Lane, ABusyConsumerLooksAgainOnItsOwnAndIsWokenOnlyOnceIdle) {
  Service loop;
  auto& io = loop.GetIoContext();
  std::vector<std::vector<int>> batches;
  Lane<int>* busy = nullptr;
  Lane<int> lane(
      loop,
      [&](std::vector<int>& items) {
        batches.push_back(items);
        if (batches.size() == 1) {
          loop.Post([&] { busy->PushEach(Numbers(3, 5), Same); });
        }
      },
      {}, Lane<int>::kDefaultCapacity, std::chrono::milliseconds(1));
  busy = &lane;
  lane.PushEach(Numbers(0, 3), Same);
  // The wake, the push, the look that takes them, the look that finds
  // nothing and arms no more: then the loop runs out of work.
  io.restart();
  EXPECT_EQ(io.run_for(std::chrono::seconds(30)), 4u);
  EXPECT_TRUE(io.stopped());
  EXPECT_EQ(batches, (std::vector<std::vector<int>>{{0, 1, 2}, {3, 4}}));

  // Idle again: the next item wakes it, and one look finds nothing after.
  lane.PushEach(Numbers(5, 6), Same);
  io.restart();
  EXPECT_EQ(io.run_for(std::chrono::seconds(30)), 2u);
  EXPECT_EQ(batches.back(), (std::vector<int>{5}));

  // Gathering: nor does the producer arm a gathering timer for a consumer
  // whose own look is pending (here an hour away).
  std::vector<std::vector<int>> gathered;
  Lane<int>* self = nullptr;
  Lane<int> gathering(
      loop,
      [&](std::vector<int>& items) {
        gathered.push_back(items);
        if (gathered.size() == 1) {
          loop.Post([&] { self->PushEach(Numbers(3, 5), Same); });
        }
      },
      Lane<int>::Gather{std::chrono::milliseconds(1), 1000}, Lane<int>::kDefaultCapacity,
      std::chrono::hours(1));
  self = &gathering;
  gathering.PushEach(Numbers(0, 3), Same);
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gathered, (std::vector<std::vector<int>>{{0, 1, 2}}));
  gathering.DrainNow();
  EXPECT_EQ(gathered.back(), Numbers(3, 5));
}

// An item given while the consumer is inside its callback (the flag it
// relies on still up, as the producer sees it) still reaches the consumer,
// with no later item to carry it: the consumer lowers the flag before it
// takes the items, never after.
TEST(Lane, AnItemGivenWhileTheConsumerRunsIsTakenByALaterJob) {
  for (const Lane<int>::Gather gather :
       {Lane<int>::Gather{}, Lane<int>::Gather{std::chrono::microseconds(100), 1}}) {
    Service loop;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> taken;
    bool inside = false;
    bool given = false;
    Lane<int> lane(
        loop,
        [&](std::vector<int>& items) {
          std::unique_lock lock(mutex);
          taken.insert(taken.end(), items.begin(), items.end());
          inside = true;
          changed.notify_all();
          // Held here until the producer gave the next item.
          changed.wait(lock, [&] { return given; });
          given = false;
          inside = false;
        },
        gather);
    std::thread consumer([&] { loop.Run(); });
    constexpr int kRounds = 50;
    lane.PushEach(std::vector<int>{0}, Same);
    bool arrived = true;
    for (int n = 1; n <= kRounds && arrived; ++n) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return inside; });
      lane.PushEach(std::vector<int>{n}, Same);
      given = true;
      changed.notify_all();
      // Not a wait on speed: the item has nothing else to bring it.
      arrived = changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return static_cast<int>(taken.size()) == n + 1; });
    }
    EXPECT_TRUE(arrived);
    {
      std::unique_lock lock(mutex);
      given = true;  // lets the last callback return
      changed.notify_all();
    }
    loop.Stop();
    consumer.join();
    EXPECT_EQ(taken, Numbers(0, static_cast<int>(taken.size())));
  }
}

// One producer thread against the consumer's thread, items given one by
// one and in runs, with a ring small enough to spill often and a large
// one: every item arrives once, in order, and no wake-up is lost (the last
// item arrives without anything pushed after it). Held items are shared
// pointers, as the datagrams are.
TEST(Lane, EveryItemOfAProducerThreadArrivesOnceInOrderAndWakesTheConsumer) {
  using HeldLane = Lane<std::shared_ptr<int>>;
  struct Case {
    std::size_t capacity;
    HeldLane::Gather gather;
    std::chrono::microseconds poll{0};
  };
  for (const Case& c :
       {Case{8, {}}, Case{HeldLane::kDefaultCapacity, {}},
        Case{16, {std::chrono::microseconds(200), 4}},
        Case{HeldLane::kDefaultCapacity, {}, std::chrono::microseconds(50)},
        Case{16, {std::chrono::microseconds(200), 4}, std::chrono::microseconds(200)}}) {
    SCOPED_TRACE(c.capacity);
    constexpr int kItems = 100000;
    Service loop;
    int next = 0;
    bool ordered = true;
    HeldLane lane(
        loop,
        [&](std::vector<std::shared_ptr<int>>& items) {
          for (const auto& item : items) {
            ordered = ordered && *item == next;
            ++next;
          }
          if (next == kItems) {
            loop.Stop();
          }
        },
        c.gather, c.capacity, c.poll);
    // A lost wake-up leaves the consumer waiting: end it after a minute
    // rather than hang, and fail.
    loop.PostDelayed(std::chrono::minutes(1), [&] { loop.Stop(); });
    std::thread consumer([&] { loop.Run(); });
    std::thread producer([&] {
      int n = 0;
      while (n < kItems) {
        const int run = n % 7 == 0 ? 1 : 1 + n % 23;
        std::vector<int> numbers = Numbers(n, std::min(n + run, kItems));
        lane.PushEach(numbers, [](int v) { return std::make_shared<int>(v); });
        n += static_cast<int>(numbers.size());
      }
    });
    producer.join();
    consumer.join();
    EXPECT_EQ(next, kItems);
    EXPECT_TRUE(ordered);
  }
}

}  // namespace
}  // namespace LaneCases
