/*
 * Reports the capture store's counters from memory, and the disk usage from a fresh walk of the
 * capture directory at each Append.
 */
#include "collector/capture/StoreMetrics.h"

#include <array>
#include <filesystem>
#include <span>
#include <system_error>
#include <utility>

#include "sorn/metrics/Exposition.h"

namespace {

constexpr auto kRows = PYLO_METRIC_ROWS(PYLO_CAPTURE_STORE_METRICS);
constexpr std::array kDisk = {
    Metrics::Family{"pylo_capture_disk_usage_bytes",
                    Metrics::Type::kGauge,
                    "",
                    "Bytes of the capture files in the capture directory.",
                    {},
                    {}}};
// The counters' families come first and the disk gauge last, the order in which Append writes
// them.
constexpr auto kFamilies = Metrics::Join(PYLO_METRIC_FAMILIES(kRows), kDisk);

class StoreSource : public Metrics::Source {
 public:
  explicit StoreSource(std::shared_ptr<const SpanFileStoreService> store)
      : store_(std::move(store)) {}
  std::span<const Metrics::Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const auto& counters = store_->GetCounters();
    const auto values = PYLO_METRIC_VALUES(PYLO_CAPTURE_STORE_METRICS, counters);
    const Metrics::Instance instance{{}, values};
    Metrics::AppendRows(out, kRows, {&instance, 1});
    Metrics::AppendSingle(out, kDisk[0], CaptureDiskBytes(store_->GetDirectory()));
  }

 private:
  std::shared_ptr<const SpanFileStoreService> store_;
};

}  // namespace

std::shared_ptr<const Metrics::Source> MakeCaptureStoreMetrics(
    std::shared_ptr<const SpanFileStoreService> store) {
  return std::make_shared<StoreSource>(std::move(store));
}

std::uint64_t CaptureDiskBytes(const std::string& directory) {
  std::error_code ec;
  std::uint64_t total = 0;
  // Opening and stepping report through ec instead of throwing: an error ends the walk with the
  // sum so far, 0 if the directory cannot be opened.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Counts spans-7.scap and spans-7.scap.gz, both while both exist, but not spans-7.scap.gz.tmp.
    if (!name.starts_with("spans-") || !(name.ends_with(".scap") || name.ends_with(".scap.gz"))) {
      continue;
    }
    // The store's loop may delete a file during the walk; a separate error code skips that file
    // without ending the loop.
    std::error_code sizeError;
    const auto size = it->file_size(sizeError);
    if (!sizeError) total += size;
  }
  return total;
}
