/*
 * Checks that every connection the limiter adds ends under one close reason, and that call results
 * past a fixed number of names are counted together.
 */
#include "sorn/http/ServerCounters.h"

#include <gtest/gtest.h>

#include <string>

#include "sorn/http/detail/ConnectionLimiter.h"

namespace {

using Sorn::Asio::ConnectionLimiter;
using Sorn::Transport::PicoHttp::ServerCounters;

TEST(ServerCounters, ConnectionsClosedAreCountedByWhoClosedThem) {
  auto counters = std::make_shared<ServerCounters>();
  auto limiter = std::make_shared<ConnectionLimiter>(1, Sorn::Asio::ConnectionBounds{}, counters);
  int closed = 0;
  std::unique_ptr<ConnectionLimiter::Slot> a;
  std::unique_ptr<ConnectionLimiter::Slot> b;
  std::unique_ptr<ConnectionLimiter::Slot> c;
  // The closers stand in for the sockets: closing releases the place.
  a = limiter->Add([&] { ++closed, a.reset(); });
  a->SetIdle(true);
  b = limiter->Add([&] { ++closed, b.reset(); });
  // Two connections against a cap of 1: a is idle, so its closer runs and frees its slot.
  limiter->ShedExcess(b.get());  // a made room: limit
  EXPECT_EQ(closed, 1);
  b->StartHead();
  // The sweep takes the time as an argument, so a head begun just now is overdue without any
  // waiting.
  limiter->Sweep(ConnectionLimiter::Clock::now() + std::chrono::hours(1));  // b: deadline
  EXPECT_EQ(closed, 2);
  c = limiter->Add([&] { ++closed, c.reset(); });
  c->AnswerQueued(100);
  EXPECT_EQ(counters->answerBytesQueued.load(), 100u);
  // Dropping the slot without its closer counts as the peer's close, and its 100 unwritten bytes
  // leave the total.
  c.reset();  // the peer went
  EXPECT_EQ(counters->answerBytesQueued.load(), 0u);
  EXPECT_EQ(counters->opened.load(), 3u);
  EXPECT_EQ(counters->closedLimit.load(), 1u);
  EXPECT_EQ(counters->closedDeadline.load(), 1u);
  EXPECT_EQ(counters->closedPeer.load(), 1u);
}

TEST(ServerCounters, CallResultsAreBounded) {
  ServerCounters counters;
  counters.CountCall("ok");
  counters.CountCall("ok");
  for (std::size_t i = 0; i < ServerCounters::kMaxResults + 10; ++i) {
    counters.CountCall("error." + std::to_string(i));
  }
  const auto calls = counters.Calls();
  ASSERT_EQ(calls.size(), ServerCounters::kMaxResults + 1);
  std::uint64_t other = 0;
  std::uint64_t ok = 0;
  for (const auto& [name, count] : calls) {
    if (name == ServerCounters::kOtherResult) other = count;
    if (name == "ok") ok = count;
  }
  EXPECT_EQ(ok, 2u);
  // "ok" holds one of the kMaxResults names, so kMaxResults - 1 errors fit and the remaining 11 of
  // kMaxResults + 10 land here.
  EXPECT_EQ(other, 11u);
}

}  // namespace
