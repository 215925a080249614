#include "admin/Metrics.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "admin/detail/AdminMetrics.h"
#include "collector/stats/StatsMetrics.h"
#include "sorn/metrics/Exposition.h"

namespace Admin {

namespace {

// The histogram's bucket bounds in seconds, as label texts: in fixed
// notation ("0.0001", not "1e-04"), as they read in the metrics reference.
const std::array<std::string, StatsService::kDurationBucketsUs.size()>& BucketTexts() {
  static const auto texts = [] {
    std::array<std::string, StatsService::kDurationBucketsUs.size()> t;
    for (std::size_t i = 0; i < t.size(); ++i) {
      char text[32];
      const auto result = std::to_chars(
          text, text + sizeof text, static_cast<double>(StatsService::kDurationBucketsUs[i]) / 1e6,
          std::chars_format::fixed);
      t[i].assign(text, result.ptr);
    }
    return t;
  }();
  return texts;
}

}  // namespace

MetricsWriter::MetricsWriter(std::shared_ptr<const Sources> sources)
    : sources_(std::move(sources)) {}

std::vector<Metrics::Family> MetricsWriter::Families(const Sources& sources) {
  std::vector<Metrics::Family> families;
  const auto add = [&families](const Metrics::Source& source) {
    const auto f = source.Families();
    families.insert(families.end(), f.begin(), f.end());
  };
  add(BuildMetrics());
  for (const auto& source : sources.metrics) add(*source);
  add(ProcessMetrics());
  if (sources.stats && sources.perOperation) {
    families.insert(families.end(), kStatsPairFamilies.begin(), kStatsPairFamilies.end());
  }
  return families;
}

bool MetricsWriter::Next(std::string& out) {
  switch (stage_) {
    case Stage::kOwn:
      AppendOwnFamilies(out);
      stage_ = sources_->stats && sources_->perOperation ? Stage::kSpans : Stage::kDone;
      break;
    case Stage::kSpans:
    case Stage::kErrors:
    case Stage::kDurations:
      if (!AppendPairs(out)) {
        stage_ = static_cast<Stage>(static_cast<int>(stage_) + 1);
        next_ = 0;
      }
      break;
    case Stage::kDone:
      break;
  }
  return stage_ != Stage::kDone;
}

void MetricsWriter::Plan() {
  const StatsService& stats = *sources_->stats;
  const auto& registry = stats.GetRegistry();
  const std::uint64_t maxSeries = std::max<std::uint64_t>(sources_->maxOperationSeries, 2);
  const std::uint64_t maxSums = maxSeries - maxSeries / 2 - 1;
  own_ = maxSeries / 2;
  sums_.clear();
  absl::flat_hash_map<std::string_view, std::size_t> sumOf;
  std::size_t others = 0;  // kOtherServices' place in sums_ plus one; 0: none yet
  const auto add = [](StatsService::PairReading& sum, const StatsService::PairReading& pair) {
    sum.stats.invocations += pair.stats.invocations;
    sum.stats.errors += pair.stats.errors;
    sum.stats.timeMs += pair.stats.timeMs;
    sum.durations.sumUs += pair.durations.sumUs;
    for (std::size_t b = 0; b < pair.durations.buckets.size(); ++b) {
      sum.durations.buckets[b] += pair.durations.buckets[b];
    }
  };
  slice_.resize(kSlice);
  for (std::uint64_t first = 0;;) {
    const std::size_t n = stats.ReadPairs(first, slice_);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& pair = slice_[i];
      const auto& entry = registry.Get(pair.index);
      const std::string_view operation = entry.operation->id_value;
      if (pair.index < own_ && operation != StatsService::kOtherOperations) continue;
      std::string_view service = entry.service->id_value;
      auto it = sumOf.find(service);
      if (it == sumOf.end() && service != StatsService::kOtherServices && sumOf.size() < maxSums) {
        it = sumOf.emplace(service, sums_.size()).first;
        sums_.push_back({service, {}});
      }
      if (it == sumOf.end()) {
        if (others == 0) {
          sums_.push_back({StatsService::kOtherServices, {}});
          others = sums_.size();
        }
        add(sums_[others - 1].reading, pair);
      } else {
        add(sums_[it->second].reading, pair);
      }
    }
    first += n;
    if (n < kSlice) break;
  }
}

void MetricsWriter::AppendSeries(std::string& out, std::string_view service,
                                 std::string_view operation,
                                 const StatsService::PairReading& pair) {
  const auto& buckets = BucketTexts();
  labels_.clear();
  labels_ += "service=\"";
  Metrics::AppendLabelValue(labels_, service);
  labels_ += "\",operation=\"";
  Metrics::AppendLabelValue(labels_, operation);
  labels_ += '"';
  auto line = [&out, this](std::string_view name, std::string_view le, std::uint64_t value) {
    out += name;
    out += '{';
    out += labels_;
    if (!le.empty()) {
      out += ",le=\"";
      out += le;
      out += '"';
    }
    out += "} ";
    Metrics::AppendUnsigned(out, value);
    out += '\n';
  };
  switch (stage_) {
    case Stage::kSpans:
      line(kStatsPairFamilies[0].name, {}, pair.stats.invocations);
      break;
    case Stage::kErrors:
      line(kStatsPairFamilies[1].name, {}, pair.stats.errors);
      break;
    default: {
      std::uint64_t cumulative = 0;
      for (std::size_t b = 0; b < buckets.size(); ++b) {
        cumulative += pair.durations.buckets[b];
        line("pylo_span_duration_seconds_bucket", buckets[b], cumulative);
      }
      line("pylo_span_duration_seconds_bucket", "+Inf", pair.stats.invocations);
      out += "pylo_span_duration_seconds_sum{";
      out += labels_;
      out += "} ";
      Metrics::AppendDouble(out, static_cast<double>(pair.durations.sumUs) / 1e6);
      out += '\n';
      line("pylo_span_duration_seconds_count", {}, pair.stats.invocations);
      break;
    }
  }
}

bool MetricsWriter::AppendPairs(std::string& out) {
  const StatsService& stats = *sources_->stats;
  if (next_ == 0) {
    if (stage_ == Stage::kSpans) Plan();
    // The stages follow the declared families' order.
    Metrics::AppendFamilyHead(
        out, kStatsPairFamilies[static_cast<int>(stage_) - static_cast<int>(Stage::kSpans)]);
  }
  // The pairs of their own first (next_ counts them), then the sums (next_
  // from own_ on counts those).
  if (next_ < own_) {
    slice_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kSlice, own_ - next_)));
    const std::size_t n = stats.ReadPairs(next_, slice_);
    const auto& registry = stats.GetRegistry();
    for (std::size_t i = 0; i < n; ++i) {
      const auto& entry = registry.Get(slice_[i].index);
      if (entry.operation->id_value == StatsService::kOtherOperations) continue;
      AppendSeries(out, entry.service->id_value, entry.operation->id_value, slice_[i]);
    }
    // Fewer than asked: the registry ends here, below own_ (pairs added since
    // the plan have no series of their own in this scrape).
    next_ = n == slice_.size() ? next_ + n : own_;
    return true;
  }
  const std::uint64_t at = next_ - own_;
  const std::uint64_t end = std::min<std::uint64_t>(sums_.size(), at + kSlice);
  for (std::uint64_t i = at; i < end; ++i) {
    AppendSeries(out, sums_[i].service, StatsService::kOtherOperations, sums_[i].reading);
  }
  next_ = own_ + end;
  return end < sums_.size();
}

void MetricsWriter::AppendOwnFamilies(std::string& out) const {
  BuildMetrics().Append(out);
  for (const auto& source : sources_->metrics) source->Append(out);
  ProcessMetrics().Append(out);
}

}  // namespace Admin
