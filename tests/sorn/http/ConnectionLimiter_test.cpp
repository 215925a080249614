// Whom the connection cap closes to make room: the limiter alone, with
// closers standing in for the sockets and the clock moved by hand.

#include "sorn/http/detail/ConnectionLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ConnectionLimiterCases {
namespace {

using namespace std::chrono_literals;
using Sorn::Asio::ConnectionLimiter;

// The states a connection can be in, as the server drives its slot.
enum class State {
  kFresh,          // accepted, waiting for its first head
  kFreshHead,      // a first head begun
  kServedIdle,     // a request answered, waiting for the next head
  kServedHead,     // a request answered, the next head begun
  kServedBody,     // a request answered, the next body being read (1 KiB so far)
  kAnswerTaken,    // a 10 MB answer, 200 kB/s taken so far (see Offset)
  kAnswerStalled,  // a 10 MB answer, nothing taken
  kCallRunning,    // a call runs
};

void Drive(ConnectionLimiter::Slot& slot, State state, std::chrono::seconds elapsed) {
  auto answered = [&] {
    slot.AnswerQueued(100);
    slot.AnswerWritten(100);
    slot.ServerTurn();
  };
  switch (state) {
    case State::kFresh:
      slot.SetIdle(true);
      return;
    case State::kFreshHead:
      slot.SetIdle(true);
      slot.StartHead();
      return;
    case State::kServedIdle:
      answered();
      slot.SetIdle(true);
      return;
    case State::kServedHead:
      answered();
      slot.StartHead();
      return;
    case State::kServedBody:
      answered();
      slot.StartHead();
      slot.ServerTurn();
      slot.StartBody();
      slot.BodyProgress(1024);
      return;
    case State::kAnswerTaken:
      slot.AnswerQueued(10'000'000);
      slot.AnswerWritten(200'000 * static_cast<uint64_t>(elapsed.count()));
      return;
    case State::kAnswerStalled:
      slot.AnswerQueued(10'000'000);
      return;
    case State::kCallRunning:
      slot.ServerTurn();
      return;
  }
}

struct Case {
  const char* name;
  State older;
  State newer;
  std::chrono::seconds elapsed;  // between the states and the newcomer
  const char* closed;            // "older", "newer" or "none"
};

TEST(ConnectionLimiter, AtTheCapUsefulConnectionsAreClosedLast) {
  const Case cases[] = {
      // Peers that never sent a whole request go before kept-alive clients.
      {"fresh before served idle", State::kServedIdle, State::kFresh, 0s, "newer"},
      {"partial first head before served idle", State::kServedIdle, State::kFreshHead, 0s, "newer"},
      // A download at pace stays; the newer partial head goes.
      {"answer taken at pace stays", State::kAnswerTaken, State::kFreshHead, 20s, "newer"},
      {"answer at pace and idle: the older", State::kServedIdle, State::kAnswerTaken, 20s, "older"},
      // Behind the minimum rate: goes before an idle kept-alive client.
      {"stalled answer after the grace", State::kServedIdle, State::kAnswerStalled, 11s, "newer"},
      {"stalled answer within the grace", State::kServedIdle, State::kAnswerStalled, 5s, "older"},
      {"slow body", State::kServedIdle, State::kServedBody, 11s, "newer"},
      {"head past a second", State::kServedIdle, State::kServedHead, 2s, "newer"},
      {"head within a second", State::kServedIdle, State::kServedHead, 0s, "older"},
      // Within a group the one in its state longest.
      {"two fresh", State::kFresh, State::kFresh, 0s, "older"},
      {"two served idle", State::kServedIdle, State::kServedIdle, 0s, "older"},
      // A running call is never closed.
      {"call running", State::kCallRunning, State::kCallRunning, 0s, "none"},
      {"call running and fresh", State::kFresh, State::kCallRunning, 0s, "older"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = std::make_shared<ConnectionLimiter>(2);
    std::vector<std::string> closed;
    std::unique_ptr<ConnectionLimiter::Slot> older;
    std::unique_ptr<ConnectionLimiter::Slot> newer;
    std::unique_ptr<ConnectionLimiter::Slot> newcomer;
    older = limiter->Add([&] { closed.push_back("older"), older.reset(); });
    newer = limiter->Add([&] { closed.push_back("newer"), newer.reset(); });
    Drive(*older, c.older, c.elapsed);
    Drive(*newer, c.newer, c.elapsed);
    EXPECT_EQ(limiter->MayAccept(), std::string(c.closed) != "none");
    newcomer = limiter->Add([&] { closed.push_back("newcomer"); });
    limiter->ShedExcess(newcomer.get(), ConnectionLimiter::Clock::now() + c.elapsed);
    EXPECT_EQ(closed, std::string(c.closed) == "none" ? std::vector<std::string>{}
                                                      : std::vector<std::string>{c.closed});
  }
}

// With a fresh grace, a connection that has not sent a whole request is not
// closed for room until it has been open that long: the next peer waits
// (accepting pauses, woken by the sweep once the grace is over) rather than
// push it out before its request was read. A served one goes as before.
TEST(ConnectionLimiter, AFreshGraceKeepsAJustAcceptedConnection) {
  Sorn::Asio::ConnectionBounds bounds;
  bounds.freshGrace = 250ms;
  auto limiter = std::make_shared<ConnectionLimiter>(1, bounds);
  std::vector<std::string> closed;
  std::unique_ptr<ConnectionLimiter::Slot> fresh;
  fresh = limiter->Add([&] { closed.push_back("fresh"), fresh.reset(); });
  fresh->StartHead();
  EXPECT_FALSE(limiter->MayAccept());
  auto newcomer = limiter->Add([] {});
  limiter->ShedExcess(newcomer.get());
  EXPECT_TRUE(closed.empty());
  newcomer.reset();
  bool resumed = false;
  limiter->WaitForRoom([&] { resumed = true; });
  const auto later = ConnectionLimiter::Clock::now() + 300ms;
  EXPECT_EQ(limiter->Sweep(later), 0u);
  EXPECT_TRUE(resumed);
  newcomer = limiter->Add([] {});
  limiter->ShedExcess(newcomer.get(), later);
  EXPECT_EQ(closed, std::vector<std::string>{"fresh"});
}

// Requests are admitted while the answers queued and to come fit in the
// bound; a request counts as its connection's previous answer.
// Wide bodies are let in in turn as the bodies before them shrink (parsed)
// or go; one that waits runs no deadline, yet can be closed for room.
TEST(ConnectionLimiter, WideBodiesWaitInTurnAndMayBeClosedForRoom) {
  Sorn::Asio::ConnectionBounds bounds;
  bounds.wideBodyLimit = 100;
  auto limiter = std::make_shared<ConnectionLimiter>(8, bounds);
  std::vector<std::string> admitted;
  auto a = limiter->Add([] {});
  auto b = limiter->Add([] {});
  auto c = limiter->Add([] {});
  EXPECT_TRUE(a->AdmitBody(60, [] {}));
  EXPECT_FALSE(b->AdmitBody(60, [&] { admitted.push_back("b"); }));
  // It would fit, but waits behind b.
  EXPECT_FALSE(c->AdmitBody(30, [&] { admitted.push_back("c"); }));
  a->BodyHolds(20);  // parsed: 20 + 60 fit, 30 more do not
  EXPECT_EQ(admitted, std::vector<std::string>{"b"});
  a->BodyDone();
  EXPECT_EQ(admitted, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(limiter->WideBodyBytes(), 90u);
  c.reset();
  b->BodyDone();
  EXPECT_EQ(limiter->WideBodyBytes(), 0u);

  auto full = std::make_shared<ConnectionLimiter>(2, bounds);
  std::vector<std::string> closed;
  std::unique_ptr<ConnectionLimiter::Slot> holder;
  std::unique_ptr<ConnectionLimiter::Slot> waiting;
  holder = full->Add([&] { closed.push_back("holder"), holder.reset(); });
  waiting = full->Add([&] { closed.push_back("waiting"), waiting.reset(); });
  for (auto* slot : {holder.get(), waiting.get()}) {
    slot->StartHead();
    slot->ServerTurn();
  }
  EXPECT_TRUE(holder->AdmitBody(100, [] {}));
  bool ran = false;
  EXPECT_FALSE(waiting->AdmitBody(100, [&] { ran = true; }));
  // Long past any deadline, the sweep leaves it.
  EXPECT_EQ(full->Sweep(ConnectionLimiter::Clock::now() + 1h), 0u);
  EXPECT_TRUE(full->MayAccept());
  auto newcomer = full->Add([] {});
  full->ShedExcess(newcomer.get());
  EXPECT_EQ(closed, std::vector<std::string>{"waiting"});
  EXPECT_EQ(full->WideBodiesWaiting(), 0u);
  holder->BodyDone();
  EXPECT_FALSE(ran);
}

TEST(ConnectionLimiter, RequestsWaitForTheAnswerBoundInTurn) {
  constexpr uint64_t kMiB = 1 << 20;
  Sorn::Asio::ConnectionBounds bounds;
  bounds.queuedAnswerLimit = 4 * kMiB;
  auto limiter = std::make_shared<ConnectionLimiter>(16, bounds);
  std::vector<std::unique_ptr<ConnectionLimiter::Slot>> slots;
  for (int i = 0; i < 8; ++i) {
    slots.push_back(limiter->Add([] {}));
    // Each answered a request of 1 MiB before.
    slots.back()->AnswerQueued(kMiB);
    slots.back()->AnswerWritten(kMiB);
    slots.back()->ServerTurn();
  }
  std::vector<int> admitted;
  for (int i = 0; i < 8; ++i) {
    if (slots[i]->Admit([&admitted, i] { admitted.push_back(i); })) admitted.push_back(i);
  }
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(limiter->AdmissionsWaiting(), 4u);
  // A waiting connection that goes leaves the line.
  slots[5].reset();
  // 0's answer is queued (its reserve becomes its size): nobody fits yet;
  // once taken, the next in line does.
  slots[0]->AnswerQueued(kMiB);
  EXPECT_EQ(admitted.size(), 4u);
  slots[0]->AnswerWritten(kMiB);
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2, 3, 4}));
  // A small first answer on a fresh connection waits its turn behind them.
  auto fresh = limiter->Add([] {});
  EXPECT_FALSE(fresh->Admit([&admitted] { admitted.push_back(99); }));
  slots[1].reset();
  slots[2].reset();
  EXPECT_EQ(admitted, (std::vector<int>{0, 1, 2, 3, 4, 6, 7}));
  slots[3].reset();
  EXPECT_EQ(admitted.back(), 99);
  EXPECT_EQ(limiter->AdmissionsWaiting(), 0u);
}

// While requests wait for the bound, readers behind the minimum rate make
// room after a short grace; without waiters they keep the usual one.
TEST(ConnectionLimiter, WaitingRequestsCloseTheReadersBehindTheRate) {
  constexpr uint64_t kMiB = 1 << 20;
  Sorn::Asio::ConnectionBounds bounds;
  bounds.queuedAnswerLimit = 2 * kMiB;
  auto limiter = std::make_shared<ConnectionLimiter>(16, bounds);
  int closed = 0;
  std::unique_ptr<ConnectionLimiter::Slot> stalled;
  stalled = limiter->Add([&] { ++closed, stalled.reset(); });
  stalled->AnswerQueued(2 * kMiB);
  const auto later = ConnectionLimiter::Clock::now() + 2s;
  limiter->Sweep(later);
  EXPECT_EQ(closed, 0);
  auto waiting = limiter->Add([] {});
  bool admitted = false;
  EXPECT_FALSE(waiting->Admit([&] { admitted = true; }));
  EXPECT_EQ(limiter->Sweep(later), 0u);  // none past a deadline
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(admitted);
}

// Connections that send nothing, arriving faster than the fresh grace,
// never push out a client between its requests: the next newcomer waits
// until one of them has shown it only holds a place, and that one goes.
// With no newcomer within its grace, the client idle longest goes as
// before.
TEST(ConnectionLimiter, AFloodOfSilentConnectionsNeverClosesAServedClient) {
  Sorn::Asio::ConnectionBounds bounds;
  bounds.freshGrace = 250ms;
  auto limiter = std::make_shared<ConnectionLimiter>(3, bounds);
  std::vector<std::string> closed;
  std::unique_ptr<ConnectionLimiter::Slot> client;
  client = limiter->Add([&] { closed.push_back("client"), client.reset(); });
  Drive(*client, State::kServedIdle, 0s);
  std::vector<std::unique_ptr<ConnectionLimiter::Slot>> silent(3);
  for (int i = 0; i < 3; ++i) {
    silent[i] = limiter->Add([&closed, &silent, i] {
      closed.push_back("silent" + std::to_string(i));
      silent[i].reset();
    });
    silent[i]->SetIdle(true);
    EXPECT_TRUE(limiter->ShedExcess(silent[i].get()));
  }
  EXPECT_TRUE(closed.empty());
  EXPECT_FALSE(limiter->MayAccept());
  const auto later = ConnectionLimiter::Clock::now() + 300ms;
  auto next = limiter->Add([&] { closed.push_back("next"); }, std::nullopt, later);
  EXPECT_TRUE(limiter->ShedExcess(next.get(), later));
  EXPECT_EQ(closed, (std::vector<std::string>{"silent0", "silent1"}));
  EXPECT_EQ(limiter->Count(), 3u);

  // Only served clients: the one idle longest makes room.
  auto served = std::make_shared<ConnectionLimiter>(2, bounds);
  std::vector<std::string> gone;
  auto older = served->Add([&] { gone.push_back("older"); });
  auto newer = served->Add([&] { gone.push_back("newer"); });
  Drive(*older, State::kServedIdle, 0s);
  Drive(*newer, State::kServedIdle, 0s);
  EXPECT_TRUE(served->MayAccept());
  auto comer = served->Add([] {});
  served->ShedExcess(comer.get());
  EXPECT_EQ(gone, std::vector<std::string>{"older"});
}

// The per-peer share bites only at the cap: one address may fill an empty
// door, but once it is full a newcomer from an address holding its share
// makes room only among that address's own connections (refused, and
// counted, when none can go and other addresses hold the rest), and the
// connections of an address over its share make room before another's,
// within the same rank.
TEST(ConnectionLimiter, AtTheCapOnePeerHoldsItsShare) {
  using Peer = ConnectionLimiter::PeerKey;
  const Peer a{1};
  const Peer b{2};
  const Peer c{3};
  struct Held {
    Peer peer;
    State state;
  };
  const Held aIdle{a, State::kServedIdle};
  const Held aBusy{a, State::kCallRunning};
  const Held bIdle{b, State::kServedIdle};
  const Held cIdle{c, State::kServedIdle};
  struct Case {
    const char* name;
    std::vector<Held> held;  // oldest first
    Peer newcomer;
    std::size_t cap;
    const char* closed;  // "newcomer", "held N" or "none"
  };
  const Case cases[] = {
      {"below the cap one address may hold more", {aIdle, aIdle, aIdle}, a, 5, "none"},
      {"past its share a newcomer takes its own address's place",
       {bIdle, aIdle, aIdle, bIdle},
       a,
       4,
       "held 1"},
      {"past its share with its own all busy: refused",
       {aBusy, aBusy, bIdle, bIdle},
       a,
       4,
       "newcomer"},
      {"alone in the door with its own all busy: it waits",
       {aBusy, aBusy, aBusy, aBusy},
       a,
       4,
       "none"},
      {"another address's newcomer: the one over its share goes",
       {bIdle, aIdle, aIdle, aIdle},
       c,
       4,
       "held 1"},
      {"within their shares the one idle longest goes",
       {bIdle, aIdle, aIdle, cIdle},
       c,
       4,
       "held 0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Sorn::Asio::ConnectionBounds bounds;
    bounds.perPeer = 2;
    auto tally = std::make_shared<Sorn::Asio::ConnectionTally>();
    auto limiter = std::make_shared<ConnectionLimiter>(k.cap, bounds, nullptr, tally);
    std::vector<std::string> closed;
    std::vector<std::unique_ptr<ConnectionLimiter::Slot>> held(k.held.size());
    for (std::size_t i = 0; i < k.held.size(); ++i) {
      held[i] = limiter->Add(
          [&closed, &held, i] {
            closed.push_back("held " + std::to_string(i));
            held[i].reset();
          },
          k.held[i].peer);
      Drive(*held[i], k.held[i].state, 0s);
    }
    std::unique_ptr<ConnectionLimiter::Slot> newcomer;
    newcomer = limiter->Add([&] { closed.push_back("newcomer"), newcomer.reset(); }, k.newcomer);
    const bool kept = limiter->ShedExcess(newcomer.get());
    const std::string expected = k.closed;
    EXPECT_EQ(kept, expected != "newcomer");
    EXPECT_EQ(closed,
              expected == "none" ? std::vector<std::string>{} : std::vector<std::string>{expected});
    EXPECT_EQ(tally->overShare.load(), expected == "newcomer" ? 1u : 0u);
    EXPECT_EQ(tally->room.load(), expected.starts_with("held") ? 1u : 0u);
    EXPECT_EQ(tally->open.load(), limiter->Count());
  }
}

// The sweep closes a connection idle past the idle timeout (one that never
// sent a request past the first request's), never one with a request
// under way, and counts each.
TEST(ConnectionLimiter, IdleConnectionsTimeOut) {
  Sorn::Asio::ConnectionBounds bounds;
  bounds.idleTimeout = 300s;
  bounds.firstRequestTimeout = 30s;
  auto tally = std::make_shared<Sorn::Asio::ConnectionTally>();
  auto limiter = std::make_shared<ConnectionLimiter>(8, bounds, nullptr, tally);
  std::vector<std::string> closed;
  std::unique_ptr<ConnectionLimiter::Slot> fresh;
  std::unique_ptr<ConnectionLimiter::Slot> client;
  std::unique_ptr<ConnectionLimiter::Slot> busy;
  fresh = limiter->Add([&] { closed.push_back("fresh"), fresh.reset(); });
  client = limiter->Add([&] { closed.push_back("client"), client.reset(); });
  busy = limiter->Add([&] { closed.push_back("busy"), busy.reset(); });
  Drive(*fresh, State::kFresh, 0s);
  Drive(*client, State::kServedIdle, 0s);
  Drive(*busy, State::kCallRunning, 0s);
  const auto now = ConnectionLimiter::Clock::now();
  limiter->Sweep(now + 29s);
  EXPECT_TRUE(closed.empty());
  limiter->Sweep(now + 31s);
  EXPECT_EQ(closed, std::vector<std::string>{"fresh"});
  limiter->Sweep(now + 299s);
  EXPECT_EQ(closed.size(), 1u);
  limiter->Sweep(now + 301s);
  EXPECT_EQ(closed, (std::vector<std::string>{"fresh", "client"}));
  limiter->Sweep(now + 24h);
  EXPECT_EQ(closed.size(), 2u);
  EXPECT_EQ(tally->idle.load(), 2u);
  EXPECT_EQ(tally->open.load(), 1u);
}

}  // namespace
}  // namespace ConnectionLimiterCases
