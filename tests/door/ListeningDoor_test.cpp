/*
 * Takes a listening door through open, start and stop over a fake server, and compares the calls
 * that server received with an expected list. The door's factory hands the fake the door's own
 * state and the test's call list, so both can still be read once the server is gone. The cases are
 * no port, a listen that succeeds and one that fails.
 */
#include "door/ListeningDoor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ListeningDoorCases {
namespace {

struct FakeCounters {};

struct FakeFamilies {
  using Counters = FakeCounters;
  static PlacedSources Sources(std::shared_ptr<const FakeCounters>) {
    // The entry's pointer is null because the test only counts entries: 1 with a port, 0 without.
    return {{ScrapePlace::kIntake, nullptr}};
  }
  static DeclaredFamilies Declared() { return {}; }
};

// Writes down what the door asks of it.
struct FakeServer {
  FakeServer(bool binds, Sorn::DoorState& state, std::vector<std::string>& calls)
      : binds(binds), state(state), calls(calls) {
    calls.push_back("made");
  }
  ~FakeServer() { calls.push_back("gone"); }
  bool Listen() {
    calls.push_back("listen");
    // The door's final status comes from here; Stop leaves it alone, so the listening case still
    // reads kUp after stopping.
    state.Set(binds ? Sorn::DoorState::Status::kUp : Sorn::DoorState::Status::kDown, "taken");
    return binds;
  }
  void Start() { calls.push_back("start"); }
  void Stop() { calls.push_back("stop"); }

  bool binds;
  Sorn::DoorState& state;
  std::vector<std::string>& calls;
};

using Door = ListeningDoor<FakeServer, FakeFamilies>;

// Every door opens, fails and stops alike: off with port 0, and a server
// that listens on nothing dropped before the start (no thread serves
// nothing), its counters still scraped.
TEST(ListeningDoor, OpensFailsAndStopsAlike) {
  using Status = Sorn::DoorState::Status;
  struct Case {
    const char* what;
    std::uint16_t port;
    bool binds;
    Status status;
    std::vector<std::string> calls;
    std::size_t sources;
  };
  const Case cases[] = {
      {"port 0", 0, true, Status::kDisabled, {}, 0},
      {"listening", 4318, true, Status::kUp, {"made", "listen", "start", "stop", "gone"}, 1},
      {"listening on nothing", 4318, false, Status::kDown, {"made", "listen", "gone"}, 1},
  };
  for (const Case& c : cases) {
    std::vector<std::string> calls;
    {
      Door door("fake", ListenSettings{"127.0.0.1", c.port},
                [&calls, binds = c.binds](const Door::Listener& listener) {
                  EXPECT_TRUE(listener.counters);
                  return std::make_unique<FakeServer>(binds, *listener.state, calls);
                });
      EXPECT_EQ(door.GetCounters() != nullptr, c.port != 0) << c.what;
      door.Open();
      door.Start();
      door.Stop();
      EXPECT_EQ(door.GetStates().at(0)->Name(), "fake");
      EXPECT_EQ(door.GetStates().at(0)->GetStatus(), c.status) << c.what;
      EXPECT_EQ(door.GetSources().size(), c.sources) << c.what;
    }
    // Compared outside the block because "gone" is written by the server's destructor, which may
    // run only when the door is destroyed.
    EXPECT_EQ(calls, c.calls) << c.what;
  }
}

}  // namespace
}  // namespace ListeningDoorCases
