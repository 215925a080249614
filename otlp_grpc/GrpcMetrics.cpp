/*
 * Wraps the door's counters as a source for /metrics; rows and reader expand from the same macro
 * list, so a family added there reaches both.
 */
#include "otlp_grpc/GrpcMetrics.h"

#include <array>
#include <cstdint>
#include <utility>

namespace OtlpGrpc {

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_OTLP_GRPC_METRICS);
constexpr auto kRead = PYLO_METRIC_READER(PYLO_OTLP_GRPC_METRICS);

}  // namespace

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters) {
  return std::make_shared<
      Metrics::ByResultSource<Counters, kRows, kRead, &Counters::calls, kResultNames>>(
      std::move(counters));
}

}  // namespace OtlpGrpc
