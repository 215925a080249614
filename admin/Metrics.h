#pragma once

// The text of one scrape, made piece by piece as the peer takes it: the
// build's family, the sources' in their order and the process's first, then
// the per (service, operation) families (declared as kStatsPairFamilies),
// read from the statistics store a slice of pairs at a time (the store's lock
// is held for the copy of one slice only). A scrape holds one slice, the
// sums below and one piece of text, never the whole answer.
//
// The per-operation families have at most Sources::maxOperationSeries
// (M) series each: the first M / 2 pairs of the registry (in the order they
// came) each have their own; every other pair is summed into its service's
// series with operation StatsService::kOtherOperations, for at most
// M - M / 2 - 1 services (those met first), and the pairs of any further
// service into one series (StatsService::kOtherServices,
// StatsService::kOtherOperations). The store's own overflow pairs are always
// summed so, so no series is ever written twice. The sums are taken once,
// when the first of the families begins.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/detail/Sources.h"

namespace Admin {

class MetricsWriter {
 public:
  // Pairs copied per slice.
  static constexpr std::size_t kSlice = 512;

  explicit MetricsWriter(std::shared_ptr<const Sources> sources);

  // Every family a scrape over these sources may write, in its order.
  static std::vector<Metrics::Family> Families(const Sources& sources);

  // Appends the next part of the text to out; false once the text is complete.
  bool Next(std::string& out);

 private:
  void AppendOwnFamilies(std::string& out) const;
  // One slice of the current per-pair family; false when it is done.
  bool AppendPairs(std::string& out);

  std::shared_ptr<const Sources> sources_;
  enum class Stage { kOwn, kSpans, kErrors, kDurations, kDone } stage_ = Stage::kOwn;
  std::uint64_t next_ = 0;  // next pair of the current family
  std::vector<StatsService::PairReading> slice_;
  std::string labels_;  // one pair's label text

  // One summed series.
  struct Sum {
    std::string_view service;  // the registry's name, or kOtherServices
    StatsService::PairReading reading;
  };
  // Takes the sums and the count of pairs written on their own.
  void Plan();
  void AppendSeries(std::string& out, std::string_view service, std::string_view operation,
                    const StatsService::PairReading& pair);
  std::uint64_t own_ = 0;  // pairs below this index have their own series
  std::vector<Sum> sums_;
};

}  // namespace Admin
