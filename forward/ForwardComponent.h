#pragma once

// The forwarder's descriptor (collector/road/Component.h): a worker, not a
// listener. It keeps the capture files it has not sent past their count
// (its backlog, made before the road), and passes their spans on.

#include <memory>
#include <utility>

#include "collector/road/Component.h"
#include "forward/ForwardMetrics.h"
#include "forward/detail/ForwardSettings.h"
#include "forward/detail/Forwarder.h"

namespace Forward {

inline constexpr Component<Settings> kComponent{
    .part = &kPart,
    .read = &ReadSettings,
    .make = [](const Settings& settings, Assembly& assembly) -> std::unique_ptr<Door> {
      Pace pace;
      pace.maxBackoff = settings.maxRetryInterval;
      pace.maxSpans = settings.maxExportBatchSize;
      pace.workers = settings.workers == 0 ? DefaultWorkers() : settings.workers;
      // Every connection is held to them: a name may lead to one.
      Settings own = settings;
      own.transport.ownDoors = assembly.ports;
      return std::make_unique<Forwarder>(std::move(own),
                                         std::dynamic_pointer_cast<Backlog>(assembly.road.Holder()),
                                         assembly.road.Store(), nullptr, pace);
    },
    .check = &CheckSettings,
    .declared = []() -> DeclaredFamilies {
      return {{ScrapePlace::kExport, MakeMetrics(nullptr)->Families()}};
    },
    .hold = [](const Settings& settings, const Road::Settings& road)
        -> std::shared_ptr<CaptureHolder> { return MakeBacklog(settings, road.capture); },
    .checkDoors = &CheckDoors,
    .files = &FilesRead,
};

}  // namespace Forward
