#pragma once

// A component's descriptor: what the start asks of every door and worker
// of the process, so that the configuration's parts, the settings reader,
// the checks across keys (the start's and `pylo --check-config`'s), the
// port and descriptor checks, main's list of doors and the scrape all walk
// one list of them (app/detail/Components.h) instead of naming each component.
// A component keeps its settings typed inside it: the descriptor is a
// template over them.
//
// A descriptor lives in its component's folder:
//
//   inline constexpr Component<Settings> kComponent{
//       .part = &kPart,
//       .read = &ReadSettings,
//       .make = [](const Settings& settings, Assembly& assembly) -> std::unique_ptr<Door> {
//         return std::make_unique<Forwarder>(settings, assembly.road.Store());
//       },
//       .check = &CheckSettings,  // optional, as the others below
//   };
//
// and joins the list with one line. Main thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/road/Road.h"
#include "collector/runtime/ConfigKey.h"
#include "collector/runtime/Door.h"
#include "collector/runtime/ListenSettings.h"

class JsonConfig;

// A file a component reads at the start, by the key that names it.
struct ComponentFile {
  std::string_view key;  // "/forward/headersFile"
  std::string path;
};
using ComponentFiles = std::vector<ComponentFile>;

// What a component is made with: the road, and what main shares with
// every component.
struct Assembly {
  Road& road;
  // Called once by each listener the service manager's readiness waits
  // for (Component::arrivals), from any thread, once it listens.
  std::function<void()> listening;
  // The components made before this one, opened before it opens when it
  // reads the others (Component::afterOthers).
  const DoorList& made;
  // Every component's listening ports, as the start checked them
  // (Component::ports).
  ComponentPorts ports = {};
};

// A way in as `pylo --help` and the ports table of docs/operating.md name
// it (a test holds the table to the list): TCP "/otlp/port" (4318).
struct DoorEntry {
  std::string_view transport = {};  // "TCP", "UDP", "Unix socket"
  const ConfigKey* key = nullptr;   // the key that moves it; null: it is fixed
  std::string fixed = {};           // with no key: where it is ("6832")
  std::string_view what = {};       // "OTLP/HTTP"

  // Where it is at the defaults: its key's default ("4318", a path), or
  // where it is fixed.
  std::string At() const {
    if (!key) return fixed;
    std::string_view at = key->defaultJson;
    if (at.size() >= 2 && at.front() == '"' && at.back() == '"') at = at.substr(1, at.size() - 2);
    return std::string(at);
  }
};
using DoorEntries = std::vector<DoorEntry>;

template <typename S>
struct Component {
  using Settings = S;

  // Its keys; null: it has none of its own (it reads the road's).
  const ConfigPart* part = nullptr;
  // Reads its keys, in the part's order (a fault in them is the start's end,
  // or one of `pylo --check-config`'s lines).
  Settings (*read)(const JsonConfig& config) = nullptr;
  // Made after every check, before any component opens.
  std::unique_ptr<Door> (*make)(const Settings& settings, Assembly& assembly) = nullptr;
  // Its checks across keys beyond each key's own value; null: none.
  void (*check)(const JsonConfig& config, const Settings& settings) = nullptr;
  // The scrape's families its door writes once opened (GetSources), each
  // at its place: docs/metrics.md lists them, and a test holds every
  // component made from its defaults to writing exactly these.
  DeclaredFamilies (*declared)() = nullptr;
  // The ports it will listen on (road: the road's settings); null: none.
  void (*ports)(const Settings& settings, const Road::Settings& road,
                ComponentPorts& ports) = nullptr;
  // Its listeners' connection caps under the process's descriptor limit;
  // null: none.
  void (*caps)(const Settings& settings, std::uint64_t limit, ConnectionCaps& caps) = nullptr;
  // How many times its door calls Assembly::listening; null: none.
  int (*arrivals)(const Settings& settings) = nullptr;
  // Made, opened and started after every other component, whatever its
  // place in the list (where its keys are read and its ports checked):
  // it reads the others (the admin port).
  bool afterOthers = false;
  // What it keeps of the capture files past their count, made before the
  // road (the store's first pruning honours it) and found again through
  // Road::Holder when it is made; null: nothing. One component at most.
  std::shared_ptr<CaptureHolder> (*hold)(const Settings& settings,
                                         const Road::Settings& road) = nullptr;
  // Its checks against the process's own doors (every component's ports):
  // a forwarder's endpoint must not be one of them; null: none.
  void (*checkDoors)(const JsonConfig& config, const Settings& settings,
                     const ComponentPorts& doors) = nullptr;
  // The files it reads at the start, which the service's user must be able
  // to read: `pylo --check-config` run as root opens them as that user;
  // null: none.
  void (*files)(const Settings& settings, ComponentFiles& files) = nullptr;
  // The ways in it opens at its defaults, as `pylo --help` lists them;
  // null: none.
  void (*doors)(DoorEntries& doors) = nullptr;
};
