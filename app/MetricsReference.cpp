// pylo-metrics-reference: prints docs/metrics.md from what the daemon
// scrapes. A build tool, not installed.

#include <unistd.h>

#include <cstdio>

#include "app/detail/MetricsReference.h"
#include "collector/runtime/Logger.h"

int main() {
  InitProcessObjects();
  // The road's and the doors' lines are not the reference's.
  InitConsoleLog(kError);
  std::fputs(MetricsReference(DaemonMetricFamilies()).c_str(), stdout);
  std::fflush(stdout);
  // Without destructors, as the daemon ends: the road's threads still run.
  _exit(0);
}
