#pragma once

// A way into the process (a listener, or a set of sockets), as main drives
// every one of them from one list: made from its settings, opened (bound; a
// failure is recorded in its states for /health, with the reason, and
// costs this door only), started on a thread of its own, and stopped in the
// list's order, which is the order a clean stop needs. A door switched off
// by its settings is still made: its states say "disabled". Main thread
// only; the states are read by the admin listener from its own thread.
//
// A component that is not a door (a worker with a thread of its own, the
// admin port) is one too: Open makes what it needs, Start starts it. Each
// brings its own scrape sources beside its states, so that what it counts
// is what /metrics writes.
//
// A new door is a folder of its own with a class like this, its settings (a
// ConfigPart) and its descriptor, and one line in the component list
// (app/detail/Components.h).

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "sorn/core/common/DoorState.h"
#include "sorn/metrics/Source.h"

// Where a part's families stand in a scrape: along the datagram's road, in
// the order it is taken in, pooled, drained, decoded (other intakes beside
// it), captured, checked, counted, served and sent on. A part names its
// place; the scrape writes the places in this order, and the parts of one
// place in the order they were listed (the road's first, then each
// component's in the list's order).
enum class ScrapePlace : std::uint8_t {
  kReceive,
  kPool,
  kDrain,
  kDecode,
  kIntake,
  kCapture,
  kProbe,
  kStatistics,
  kServe,
  kExport,
};

struct PlacedSource {
  ScrapePlace place;
  std::shared_ptr<const Metrics::Source> source;
};
using PlacedSources = std::vector<PlacedSource>;

// The families a part of the scrape writes, at its place: what a
// component declares (its descriptor) and docs/metrics.md lists.
struct PlacedFamilies {
  ScrapePlace place;
  std::span<const Metrics::Family> families;
};
using DeclaredFamilies = std::vector<PlacedFamilies>;

// The scrape's sources in its order (ScrapePlace).
inline std::vector<std::shared_ptr<const Metrics::Source>> InScrapeOrder(PlacedSources sources) {
  std::stable_sort(sources.begin(), sources.end(),
                   [](const PlacedSource& a, const PlacedSource& b) { return a.place < b.place; });
  std::vector<std::shared_ptr<const Metrics::Source>> ordered;
  ordered.reserve(sources.size());
  for (PlacedSource& placed : sources) ordered.push_back(std::move(placed.source));
  return ordered;
}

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
  // After Open: its parts of the scrape (none for a part switched off).
  virtual PlacedSources GetSources() const = 0;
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
  // Adds a door made elsewhere (by its component's descriptor).
  Door& Add(std::unique_ptr<Door> door) {
    doors_.push_back(std::move(door));
    return *doors_.back();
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
  // Every door's sources, door by door.
  PlacedSources GetSources() const {
    PlacedSources sources;
    for (const auto& door : doors_) {
      PlacedSources own = door->GetSources();
      sources.insert(sources.end(), own.begin(), own.end());
    }
    return sources;
  }
  // The first door of type D, or null: for a component that reads
  // another's parts (the admin port reads the API's listener).
  template <typename D>
  const D* Find() const {
    for (const auto& door : doors_) {
      if (const auto* found = dynamic_cast<const D*>(door.get())) return found;
    }
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<Door>> doors_;
};
