#include "collector/decode/DecodeMetrics.h"

#include <span>
#include <string>
#include <utility>

#include "metrics/Exposition.h"

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_DECODE_METRICS);
constexpr auto kFamilies = PYLO_METRIC_FAMILIES(kRows);

class DecodeSource : public Metrics::Source {
 public:
  explicit DecodeSource(std::shared_ptr<const SpanProcessorService> decoder)
      : decoder_(std::move(decoder)) {}
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const auto& counters = decoder_->GetDecodeCounters();
    const auto values = PYLO_METRIC_VALUES(PYLO_DECODE_METRICS, counters);
    const Metrics::Instance instance{{}, values};
    Metrics::AppendRows(out, kRows, {&instance, 1});
  }

 private:
  std::shared_ptr<const SpanProcessorService> decoder_;
};

}  // namespace

std::shared_ptr<const Metrics::Source> MakeDecodeMetrics(
    std::shared_ptr<const SpanProcessorService> decoder) {
  return std::make_shared<DecodeSource>(std::move(decoder));
}
