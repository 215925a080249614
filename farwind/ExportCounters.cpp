#include "farwind/ExportCounters.h"

ExportCounters& MetricsExportCounters() {
  static ExportCounters counters;
  return counters;
}

ExportCounters& TraceExportCounters() {
  static ExportCounters counters;
  return counters;
}
