#include "collector/runtime/LoopThread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "collector/runtime/Logger.h"

namespace {

using namespace std::chrono_literals;

struct Gate {
  explicit Gate(std::future<void> open) : opened(std::move(open)) {}
  ~Gate() { opened.wait(); }
  std::future<void> opened;
};

TEST(LoopThread, NamesTheThreadAndEndsAfterTheLoopLetGoOfItsCaptures) {
  std::promise<std::string> name;
  std::promise<void> finish;
  std::promise<void> releaseCaptures;
  // A capture whose destruction waits for the test: the end must not be
  // told while it is still held.
  auto held = std::make_shared<Gate>(releaseCaptures.get_future());
  std::weak_ptr<Gate> watched = held;
  const LoopEnd end = StartLoopThread("pylo-test-loop", [&name, go = finish.get_future().share(),
                                                         held = std::move(held)]() mutable {
    std::array<char, 16> buffer{};
    ::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size());
    name.set_value(buffer.data());
    go.wait();
  });
  ASSERT_TRUE(end.HasThread());
  EXPECT_EQ(name.get_future().get(), "pylo-test-loop");
  EXPECT_FALSE(end.Ended());

  finish.set_value();
  // The loop has returned, but its capture is still being destroyed.
  EXPECT_FALSE(end.WaitFor(100ms));
  releaseCaptures.set_value();
  end.Wait();
  EXPECT_TRUE(end.Ended());
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(LoopEnd().HasThread());
}

TEST(LoopThread, CopiesOfAnEndShareIt) {
  std::promise<void> finish;
  const LoopEnd end =
      StartLoopThread("pylo-test", [go = finish.get_future().share()] { go.wait(); });
  const LoopEnd copy = end;
  finish.set_value();
  copy.Wait();
  EXPECT_TRUE(end.Ended());
}

// A loop that throws must not die quietly with its work queue left behind:
// the thread's name and the reason are logged, and the process ends through
// the terminate handler.
TEST(LoopThreadDeathTest, ALoopThatThrowsIsLoggedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto throwing = [](auto make) {
    InitConsoleLog(kInfo);
    StartLoopThread("pylo-thrower", [make] { make(); });
    std::promise<void>().get_future().wait();
  };
  EXPECT_DEATH(throwing([] { throw std::runtime_error("no more room"); }),
               "Thread pylo-thrower ended by an exception: no more room\\.");
  EXPECT_DEATH(throwing([] { throw 42; }),
               "Thread pylo-thrower ended by an exception: an exception of unknown type\\.");
}

}  // namespace
