#pragma once

// The admin port as the component list's last: it reads every other
// component, so it is made and opened after them all. None with port 0; a
// port it cannot bind costs only /health and /metrics. Its thread starts as
// it opens, so that /health answers while the others start, and runs
// until the process ends. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include "admin/AdminServer.h"
#include "admin/AdminSettings.h"
#include "admin/detail/Sources.h"
#include "collector/runtime/Door.h"

namespace Admin {

class AdminDoor final : public Door {
 public:
  // sources: what the listener reads, gathered as it opens (after every
  // other component opened).
  AdminDoor(Settings settings, std::function<Sources()> sources);

  void Open() override;
  void Start() override {}
  // Nothing: /health and /metrics answer until the process ends.
  void Stop() override {}
  // None: its own state is /health's "admin" part.
  States GetStates() const override { return {}; }
  // Its checks of the capture directory.
  PlacedSources GetSources() const override;

  // What GetSources writes, for the reference and the tests.
  static DeclaredFamilies Declared();
  // The admin listener's ports and connection cap, for the start's checks.
  static void AddPorts(const Settings& settings, ComponentPorts& ports);
  static void AddCaps(const Settings& settings, ConnectionCaps& caps);

 private:
  Settings settings_;
  std::function<Sources()> sources_;
  std::shared_ptr<CaptureProbeCounters> probe_ = std::make_shared<CaptureProbeCounters>();
  std::unique_ptr<AdminServer> server_;
};

}  // namespace Admin
