#include "otlp_grpc/GrpcMetrics.h"

#include <span>
#include <string>
#include <utility>

#include "sorn/metrics/Exposition.h"

namespace OtlpGrpc {

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_OTLP_GRPC_METRICS);
constexpr auto kFamilies = PYLO_METRIC_FAMILIES(kRows);

class GrpcSource : public Metrics::Source {
 public:
  explicit GrpcSource(std::shared_ptr<const Counters> counters) : counters_(std::move(counters)) {}
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const Counters& counters = *counters_;
    const auto values = PYLO_METRIC_VALUES(PYLO_OTLP_GRPC_METRICS, counters);
    const Metrics::Instance instance{{}, values};
    // The calls by result: every result of PYLO_OTLP_GRPC_RESULTS.
    Metrics::AppendRows(out, kRows, {&instance, 1},
                        [&counters](std::string& text, const Metrics::Family& family, std::size_t) {
                          Metrics::AppendFamilyHead(text, family);
                          for (std::size_t i = 0; i < kResultCount; ++i) {
                            Metrics::AppendSample(text, family, kResultNames[i],
                                                  Metrics::Read(counters.calls[i]));
                          }
                        });
  }

 private:
  std::shared_ptr<const Counters> counters_;
};

}  // namespace

std::shared_ptr<const Metrics::Source> MakeMetrics(std::shared_ptr<const Counters> counters) {
  return std::make_shared<GrpcSource>(std::move(counters));
}

}  // namespace OtlpGrpc
