#pragma once

// One room's part of a /metrics scrape. The room that owns the counters
// provides its source beside them; the admin listener walks a list of
// sources in order and knows none of their counters. Append runs on the
// admin listener's thread and reads the counters without a lock on their
// writers' path.

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "sorn/metrics/Exposition.h"
#include "sorn/metrics/Family.h"

namespace Metrics {

class Source {
 public:
  virtual ~Source() = default;
  // Every family Append writes (or may leave out when its part is
  // missing), in the order it writes them.
  virtual std::span<const Family> Families() const = 0;
  virtual void Append(std::string& out) const = 0;
};

// The source of one counter struct whose list has no family computed at
// run time and no run-time label: kRows = PYLO_METRIC_ROWS(LIST), kRead =
// PYLO_METRIC_READER(LIST).
template <typename Counters, const auto& kRows, const auto& kRead>
class CountersSource final : public Source {
 public:
  explicit CountersSource(std::shared_ptr<const Counters> counters)
      : counters_(std::move(counters)) {}
  std::span<const Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const auto values = kRead(*counters_);
    const Instance instance{{}, values};
    AppendRows(out, kRows, {&instance, 1});
  }

 private:
  static constexpr auto kFamilies = FamiliesOf<CountFamilies(kRows)>(kRows);
  std::shared_ptr<const Counters> counters_;
};

// The source of a door's ByResultCounters (ByResult.h): its list's one
// family without SAMPLE rows is written from the results, one sample per
// result name (every result, also at 0), and the reference lists those
// names as the family's label values; the other families from kRead, as
// CountersSource does.
template <typename Counters, const auto& kRows, const auto& kRead>
class ByResultSource final : public Source {
 public:
  explicit ByResultSource(std::shared_ptr<const Counters> counters)
      : counters_(std::move(counters)) {}
  std::span<const Family> Families() const override { return kFamilies; }
  void Append(std::string& out) const override {
    const Counters& counters = *counters_;
    const auto values = kRead(counters);
    const Instance instance{{}, values};
    AppendRows(out, kRows, {&instance, 1},
               [&counters](std::string& text, const Family& family, std::size_t) {
                 AppendFamilyHead(text, family);
                 for (std::size_t i = 0; i < Counters::kResultCount; ++i) {
                   AppendSample(text, family, Counters::kResultNames[i],
                                Read(counters.byResult[i]));
                 }
               });
  }

 private:
  static constexpr auto kFamilies = [] {
    auto families = FamiliesOf<CountFamilies(kRows)>(kRows);
    std::size_t computed = 0;
    for (std::size_t row = 0, family = 0; row < kRows.size(); ++row) {
      if (!kRows[row].head) continue;
      const bool withoutSamples = row + 1 == kRows.size() || kRows[row + 1].head;
      Family& f = families[family++];
      if (!withoutSamples) continue;
      ++computed;
      // More results than a family lists: not a constant expression.
      if (Counters::kResultCount > f.values.size()) throw "too many results";
      for (std::size_t i = 0; i < Counters::kResultCount; ++i) {
        f.values[i] = Counters::kResultNames[i];
      }
    }
    if (computed != 1) throw "a by-result list has one family without samples";
    return families;
  }();
  std::shared_ptr<const Counters> counters_;
};

// The source of a door's ByResultCounters, from its list: the one factory
// every such door calls.
template <typename Counters, const auto& kRows, const auto& kRead>
std::shared_ptr<const Source> MakeByResultSource(std::shared_ptr<const Counters> counters) {
  return std::make_shared<ByResultSource<Counters, kRows, kRead>>(std::move(counters));
}

}  // namespace Metrics

// The families of a declared list (PYLO_METRIC_ROWS), as a std::array.
#define PYLO_METRIC_FAMILIES(rows) ::Metrics::FamiliesOf<::Metrics::CountFamilies(rows)>(rows)
