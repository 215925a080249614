#pragma once

// A way into the process (a listener, or a set of sockets), as main drives
// every one of them from one list: made from its settings, opened (bound; a
// failure is recorded in its states for /health, with the reason, and
// costs this door only), started on a thread of its own, and stopped in the
// list's order, which is the order a clean stop needs. A door switched off
// by its settings is still made: its states say "disabled". Main thread
// only; the states are read by the admin listener from its own thread.
//
// A new door is a folder of its own with a class like this and its
// settings (a ConfigPart), and one line in main's list.

#include <memory>
#include <utility>
#include <vector>

#include "sorn/core/common/DoorState.h"

class Door {
 public:
  using States = std::vector<std::shared_ptr<const Sorn::DoorState>>;

  virtual ~Door() = default;

  // Binds what the door listens on (unless its settings switch it off).
  virtual void Open() = 0;
  // After Open, whatever it found: starts the door's thread.
  virtual void Start() = 0;
  // Takes nothing more in; returns once nothing the door took is still on
  // its way into the process (its thread has ended).
  virtual void Stop() = 0;
  // Its states, in the order /health lists them.
  virtual States GetStates() const = 0;
};

// Main's list of doors, in the order they open, start and stop.
class DoorList {
 public:
  // Makes a door at the end of the list; the reference lives as the list.
  template <typename D, typename... Args>
  D& Add(Args&&... args) {
    auto door = std::make_unique<D>(std::forward<Args>(args)...);
    D& added = *door;
    doors_.push_back(std::move(door));
    return added;
  }

  void Open() {
    for (const auto& door : doors_) door->Open();
  }
  void Start() {
    for (const auto& door : doors_) door->Start();
  }
  void Stop() {
    for (const auto& door : doors_) door->Stop();
  }
  // Every door's states, door by door.
  Door::States GetStates() const {
    Door::States states;
    for (const auto& door : doors_) {
      const Door::States own = door->GetStates();
      states.insert(states.end(), own.begin(), own.end());
    }
    return states;
  }

 private:
  std::vector<std::unique_ptr<Door>> doors_;
};
