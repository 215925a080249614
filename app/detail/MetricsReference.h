#pragma once

// docs/metrics.md, written from what the daemon scrapes: the road and every
// component of the list (Components.h), made from the defaults (every part
// on) as main makes them, not opened, and the admin port's families around
// their sources (the build's, the process's, the per (service, operation)
// ones). Printed by pylo-metrics-reference (MetricsReference.cpp), as
// pylo-config-reference prints docs/configuration.md; a test holds the
// committed file to it. Not part of the daemon.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/Metrics.h"
#include "app/detail/Startup.h"
#include "collector/runtime/JsonConfig.h"
#include "collector/runtime/Service.h"

// Every family in scrape order with its type, labels and help.
inline std::string MetricsReference(const std::vector<Metrics::Family>& families) {
  std::string text =
      "# Metric families\n\n"
      "<!-- Generated from the families declared beside their counters; do not edit.\n"
      "     Regenerate: build/test/app/pylo-metrics-reference > docs/metrics.md -->\n\n"
      "Every family of `GET /metrics` on the admin port (TCP 14271 on 127.0.0.1 by default: "
      "\"/admin/address\", \"/admin/port\"), in the order a scrape writes "
      "them. A family whose part is off (the API, the OTLP listener, the OTLP/gRPC "
      "listener, the identity provider, the forwarder, the per (service, operation) families) "
      "is left out, as is "
      "a process "
      "family that cannot be read.\n\n"
      "| family | type | labels | help | notes |\n"
      "| --- | --- | --- | --- | --- |\n";
  for (const Metrics::Family& f : families) {
    std::string labels(f.label);
    for (std::size_t i = 0; i < f.values.size() && !f.values[i].empty(); ++i) {
      labels += (i == 0 ? ": " : ", ") + std::string(f.values[i]);
    }
    text += "| " + std::string(f.name) + " | " + std::string(Metrics::TypeName(f.type)) + " | " +
            labels + " | " + std::string(f.help) + " | " + std::string(f.note) + " |\n";
  }
  text += R"(
## Nothing lost: the intake's count and the forwarder's

Every span the decoder takes is in a capture file first (an OTLP body is
answered only then; a datagram is written within milliseconds), and the
forwarder accounts for every captured span once, in
`pylo_forward_spans_total`: sent, rejected or lost. Spans the decoder
refuses are `refused_by_decoder` there and are not in
`pylo_decoded_spans_total`. So once the forwarder has caught up
(`pylo_forward_oldest_unsent_seconds` at 0), over the life of one process:

    pylo_forward_spans_total{result="sent"} + {result="rejected"} + {result="lost"}
        = pylo_decoded_spans_total

Across restarts, over a window at whose two ends the forwarder had caught
up (the counters start again at 0 with each process; `increase` takes
that in), the difference

    sum without (result) (increase(pylo_forward_spans_total{result=~"sent|rejected|lost"}[1h]))
      - increase(pylo_decoded_spans_total[1h])

is 0 but for what [forwarding.md](forwarding.md) and [intake.md](intake.md)
bound: after a crash, spans sent again (at most the requests acknowledged
since the position was last saved: positive), and at a `kill -9`, the
datagrams and bodies decoded but not yet written (milliseconds' worth,
never answered: negative).
)";
  return text;
}

// The families of the daemon's scrape with every part on. The road and the
// components live until the process ends (their threads run as in the
// daemon), so a process asks once.
inline std::vector<Metrics::Family> DaemonMetricFamilies() {
  static const std::vector<Metrics::Family> families = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("pylo-metrics-reference-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "config.json";
    std::ofstream(path) << nlohmann::json{
        {"bufferPool", {{"size", 8}}},
        {"logStats", {{"intervalInSeconds", 60}}},
        {"spanCapture", {{"directory", dir.string()}, {"maxFileNum", 3}, {"maxFileSize", 1000}}},
        {"edgerelay", {{"httpPort", "80"}}},
        {"forward",
         {{"endpoint", "http://127.0.0.1:9"},
          {"insecure", true}}}}.dump();
    const Settings settings = ReadSettings(JsonConfig(path.string()));
    static Service mainLoop;
    static Road road(settings.road, RoadCounting(settings), mainLoop, RoadHolder(settings));
    static DoorList doors;
    static Assembly assembly{road, [] {}, doors};
    MakeComponents(settings, assembly, doors);
    const Admin::Sources sources = AdminSources(settings.Of<kAdminComponent>(), doors, road);
    return Admin::MetricsWriter::Families(sources);
  }();
  return families;
}
