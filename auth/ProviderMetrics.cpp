#include "auth/ProviderMetrics.h"

#include <span>
#include <string>
#include <utility>

#include "sorn/metrics/Exposition.h"

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_IDENTITY_PROVIDER_METRICS);
constexpr auto kFamilies = PYLO_METRIC_FAMILIES(kRows);

class ProviderSource : public Metrics::Source {
 public:
  explicit ProviderSource(std::shared_ptr<const Sorn::DoorState> provider)
      : provider_(std::move(provider)) {}
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    using Status = Sorn::DoorState::Status;
    const Status status = provider_->GetStatus();
    if (status == Status::kDisabled) return;
    const std::uint64_t values[] = {status == Status::kUp ? 1u : 0u,
                                    Metrics::Read(provider_->failures)};
    Metrics::AppendRows(out, kRows, {},
                        [&values](std::string& text, const Metrics::Family& family, std::size_t i) {
                          Metrics::AppendSingle(text, family, values[i]);
                        });
  }

 private:
  std::shared_ptr<const Sorn::DoorState> provider_;
};

}  // namespace

std::shared_ptr<const Metrics::Source> MakeIdentityProviderMetrics(
    std::shared_ptr<const Sorn::DoorState> provider) {
  return std::make_shared<ProviderSource>(std::move(provider));
}
