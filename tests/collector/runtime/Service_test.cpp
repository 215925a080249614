#include "collector/runtime/Service.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Service, PostedBeforeRunRunsInOrderAndNeverInline) {
  Service svc;
  std::vector<int> order;
  svc.Post([&] { order.push_back(1); });
  svc.Post([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  svc.Post([&] {
    svc.Post([&] {
      order.push_back(4);
      svc.Stop();
    });
    order.push_back(3);  // the nested post must not have run yet
  });
  svc.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(Service, StopThenRunResumesQueuedWork) {
  Service svc;
  int ran = 0;
  svc.Post([&] {
    ++ran;
    svc.Stop();
  });
  svc.Post([&] {
    ++ran;
    svc.Stop();
  });
  svc.Run();
  EXPECT_EQ(ran, 1);
  svc.Run();
  EXPECT_EQ(ran, 2);
}

TEST(Service, PostDelayedZeroRunsLater) {
  Service svc;
  bool ran = false;
  svc.PostDelayed(0us, [&] {
    ran = true;
    svc.Stop();
  });
  EXPECT_FALSE(ran);
  svc.Run();
  EXPECT_TRUE(ran);
}

TEST(Service, DestroyedTimerNeverCalls) {
  Service svc;
  int calls = 0;
  auto timer = svc.CreateTimer(1000us, [&] { ++calls; });
  timer.reset();
  svc.PostDelayed(5000us, [&] { svc.Stop(); });
  svc.Run();
  EXPECT_EQ(calls, 0);
}

TEST(Service, RestartCallsOnceAtNewExpiryAndSpentTimerStaysSpent) {
  Service svc;
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point firedAt;
  // The first expiry lies far enough out that the restarts always come first,
  // however late the loop starts running.
  auto timer = svc.CreateTimer(10s, [&] {
    ++calls;
    firedAt = std::chrono::steady_clock::now();
  });
  svc.Post([&] {
    timer->Restart(20000us);
    timer->Restart(30000us);
  });
  svc.PostDelayed(60000us, [&] {
    timer->Restart(1000us);  // already fired: only the expiry moves
    svc.PostDelayed(10000us, [&] { svc.Stop(); });
  });
  svc.Run();
  EXPECT_EQ(calls, 1);
  EXPECT_GE(firedAt - start, 30ms);
}

TEST(Service, HugeDelaySaturatesInsteadOfFiring) {
  Service svc;
  int calls = 0;
  auto timer = svc.CreateTimer(std::chrono::microseconds::max(), [&] { ++calls; });
  svc.PostDelayed(2000us, [&] { svc.Stop(); });
  svc.Run();
  EXPECT_EQ(calls, 0);
}

TEST(Service, HugeNegativeDelayFiresAtOnce) {
  // Delays in the past, however far, expire at once; converting them to the
  // clock's nanoseconds must not overflow on the way.
  Service svc;
  int calls = 0;
  auto timer = svc.CreateTimer(std::chrono::microseconds::min(), [&] { ++calls; });
  svc.PostDelayed(std::chrono::microseconds::min() / 2, [&] {
    ++calls;
    svc.Stop();
  });
  svc.Run();
  EXPECT_EQ(calls, 2);
}

TEST(Service, DestroyingReleasesQueuedWorkWithoutRunningIt) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  {
    Service svc;
    svc.Post([held, &ran] { ran = true; });
    svc.PostDelayed(1000000us, [held, &ran] { ran = true; });
    auto timer = svc.CreateTimer(1000000us, [held, &ran] { ran = true; });
    held.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(ran);
}

// A stop that comes before the loop's thread reaches Run (a signal right
// after the start) still ends that Run, once: the next one runs again.
TEST(Service, StopBeforeRunEndsTheNextRunOnce) {
  Service svc;
  svc.Stop();
  auto first = std::async(std::launch::async, [&] { svc.Run(); });
  if (first.wait_for(10s) != std::future_status::ready) {
    svc.Post([&] { svc.Stop(); });  // unblock, so the test can report
    first.wait();
    FAIL() << "a stop made before Run was lost";
  }
  int ran = 0;
  svc.Post([&] {
    ++ran;
    svc.Stop();
  });
  svc.Run();
  EXPECT_EQ(ran, 1);
}

TEST(Service, StopFromAnotherThread) {
  Service svc;
  std::promise<void> running;
  svc.Post([&] { running.set_value(); });
  std::thread runner([&] { svc.Run(); });
  running.get_future().wait();
  svc.Stop();
  runner.join();
  EXPECT_TRUE(svc.IsStopped());
}

}  // namespace
