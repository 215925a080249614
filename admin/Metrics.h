#pragma once

// The text of one scrape, made piece by piece as the peer takes it: the
// build's family, the sources' in their order and the process's first, then
// the per (service, operation) families (declared as kStatsPairFamilies),
// read from the statistics store a slice of pairs at a time (the store's lock
// is held for one slice only). A scrape holds one slice, the sums below, the
// label texts of its series (up to kLabelBytes) and one piece of text, never
// the whole answer.
//
// The per-operation families have at most Sources::maxOperationSeries
// (M) series each: the first M / 2 pairs of the registry (in the order they
// came) each have their own; every other pair is summed into its service's
// series with operation StatsService::kOtherOperations, for at most
// M - M / 2 - 1 services (those met first), and the pairs of any further
// service into one series (StatsService::kOtherServices,
// StatsService::kOtherOperations). The store's own overflow pairs are always
// summed so, so no series is ever written twice. The sums and the pairs a
// scrape writes (those the registry held) are taken once, when the first of
// the families begins; pairs added later wait for the next scrape, so the
// three families write the same series.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admin/detail/Sources.h"

namespace Admin {

class MetricsWriter {
 public:
  // Pairs read per slice.
  static constexpr std::size_t kSlice = 512;
  // Text a call of Next appends, about (it stops after the series that
  // passes this), so that a piece's buffer is never outgrown by much.
  static constexpr std::size_t kStepBytes = 16 * 1024;
  // Label texts kept from the first per-pair family for the other two; the
  // series past them have theirs made again.
  static constexpr std::size_t kLabelBytes = 1 << 20;

  explicit MetricsWriter(std::shared_ptr<const Sources> sources);
  // Leaves its memory to the thread's next writer.
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // Every family a scrape over these sources may write, in its order.
  static std::vector<Metrics::Family> Families(const Sources& sources);

  // Appends the next part of the text to out; false once the text is complete.
  bool Next(std::string& out);

 private:
  void AppendOwnFamilies(std::string& out) const;
  // Series of the current per-pair family, about kStepBytes of them; false
  // when it is done.
  bool AppendPairs(std::string& out);

  // One summed series.
  struct Sum {
    std::string_view service;  // the registry's name, or kOtherServices
    StatsService::PairReading reading;
  };
  // Takes the sums and the pairs this scrape writes.
  void Plan();
  // The label text of the family's next series (series_), made or kept.
  std::string_view Labels(std::string_view service, std::string_view operation);
  void AppendSeries(std::string& out, std::string_view labels,
                    const StatsService::PairReading& pair) const;

  // What a writer holds besides its place (the sums, a slice, the label
  // texts), kept by each thread from one writer to the next, as the piece
  // a scrape is sent from is: in the daemon a block of 128 KiB or more is
  // mapped when made and unmapped when freed, so the label texts, grown
  // through blocks of 256 KiB to 1 MiB, faulted in every page at every
  // scrape. Their memory stays the thread's (about what one scrape holds).
  struct Scratch {
    std::vector<Sum> sums;
    std::vector<StatsService::PairReading> slice;
    // The label texts of the first series, end to end, and where each ends.
    std::string kept;
    std::vector<std::uint32_t> keptEnds;
  };
  static Scratch& Spare();

  std::shared_ptr<const Sources> sources_;
  Scratch scratch_;
  enum class Stage { kOwn, kSpans, kErrors, kDurations, kDone } stage_ = Stage::kOwn;
  bool begun_ = false;       // the current family's head is written
  std::uint64_t next_ = 0;   // next pair of the current family, then own_ + next sum
  std::size_t series_ = 0;   // series of the current family written
  std::uint64_t own_ = 0;    // pairs below this may have series of their own
  std::size_t sliceAt_ = 0;  // next reading of the slice to write
  std::string labels_;       // one series' label text, when not kept
};

}  // namespace Admin
