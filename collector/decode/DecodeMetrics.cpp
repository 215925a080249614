/*
 * Exposes the span processor's decode counters as a metrics source, its rows and its reader both
 * built from the one PYLO_DECODE_METRICS list.
 */
#include "collector/decode/DecodeMetrics.h"

#include <memory>
#include <utility>

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_DECODE_METRICS);
constexpr auto kRead = PYLO_METRIC_READER(PYLO_DECODE_METRICS);

}  // namespace

std::shared_ptr<const Metrics::Source> MakeDecodeMetrics(
    std::shared_ptr<const SpanProcessorService> decoder) {
  // Bound before the move below empties decoder; the aliasing pointer then keeps the whole service
  // alive while pointing at its counters.
  const auto& counters = decoder->GetDecodeCounters();
  return std::make_shared<
      Metrics::CountersSource<SpanProcessorService::DecodeCounters, kRows, kRead>>(
      std::shared_ptr<const SpanProcessorService::DecodeCounters>(std::move(decoder), &counters));
}
