#pragma once

// The admin listener's own families: the build first, the capture
// directory's checks among the rooms' sources, the process's after them.

#include <memory>

#include "sorn/metrics/Source.h"

namespace Admin {

#define PYLO_BUILD_METRICS(FAMILY, SAMPLE) \
  FAMILY("pylo_build_info", kGauge, "version", "The daemon's version; always 1.")

#define PYLO_CAPTURE_PROBE_METRICS(FAMILY, SAMPLE)                                     \
  FAMILY("pylo_capture_write_failures_total", kCounter, "",                            \
         "Failed checks that a capture file can be created in the capture directory.", \
         "see /health")                                                                \
  SAMPLE(failures, kCount, "")

// Written by the admin thread, which checks the directory.
struct CaptureProbeCounters {
  PYLO_METRIC_MEMBERS(PYLO_CAPTURE_PROBE_METRICS)
};
std::shared_ptr<const Metrics::Source> MakeCaptureProbeMetrics(
    std::shared_ptr<const CaptureProbeCounters> counters);

// The standard process_* families, read from /proc (ProcessMetrics.cpp); a
// family that cannot be read is left out.
#define PYLO_PROCESS_METRICS(FAMILY, SAMPLE)                                            \
  FAMILY("process_cpu_seconds_total", kCounter, "",                                     \
         "Total user and system CPU time spent in seconds.")                            \
  FAMILY("process_threads", kGauge, "", "Number of OS threads in the process.")         \
  FAMILY("process_start_time_seconds", kGauge, "",                                      \
         "Start time of the process since unix epoch in seconds.")                      \
  FAMILY("process_virtual_memory_bytes", kGauge, "", "Virtual memory size in bytes.")   \
  FAMILY("process_resident_memory_bytes", kGauge, "", "Resident memory size in bytes.") \
  FAMILY("process_open_fds", kGauge, "", "Number of open file descriptors.")            \
  FAMILY("process_max_fds", kGauge, "", "Maximum number of open file descriptors.")

// pylo_build_info, written before every room's families, and the process's,
// written after them.
const Metrics::Source& BuildMetrics();
const Metrics::Source& ProcessMetrics();

}  // namespace Admin
