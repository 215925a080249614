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

// The source of one counter struct of a door that counts its answers by
// result: its list's one family without SAMPLE rows is written from the
// struct's array kResults, one sample per name of kNames (every result,
// also at 0); the other families from kRead, as CountersSource does.
template <typename Counters, const auto& kRows, const auto& kRead, auto kResults,
          const auto& kNames>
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
                 const auto& results = counters.*kResults;
                 for (std::size_t i = 0; i < kNames.size(); ++i) {
                   AppendSample(text, family, kNames[i], Read(results[i]));
                 }
               });
  }

 private:
  static constexpr auto kFamilies = FamiliesOf<CountFamilies(kRows)>(kRows);
  std::shared_ptr<const Counters> counters_;
};

}  // namespace Metrics

// The families of a declared list (PYLO_METRIC_ROWS), as a std::array.
#define PYLO_METRIC_FAMILIES(rows) ::Metrics::FamiliesOf<::Metrics::CountFamilies(rows)>(rows)
