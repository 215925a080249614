#pragma once

// The text of one scrape, made piece by piece as the peer takes it: the
// daemon's own families first, then the per (service, operation) families,
// read from the statistics store a slice of pairs at a time (the store's lock
// is held for the copy of one slice only). A scrape of 65,536 pairs holds
// one slice and one piece of text, never the whole answer.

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

  // captureFailures: failed checks of the capture directory so far.
  MetricsWriter(std::shared_ptr<const Sources> sources, std::uint64_t captureFailures);

  // Appends the next part of the text to out; false once the text is complete.
  bool Next(std::string& out);

 private:
  void AppendOwnFamilies(std::string& out) const;
  // One slice of the current per-pair family; false when it is done.
  bool AppendPairs(std::string& out);

  std::shared_ptr<const Sources> sources_;
  std::uint64_t captureFailures_;
  enum class Stage { kOwn, kSpans, kErrors, kDurations, kDone } stage_ = Stage::kOwn;
  std::uint64_t next_ = 0;  // next pair of the current family
  std::vector<StatsService::PairReading> slice_;
  std::string labels_;  // one pair's label text
};

// The bytes of the capture files in the directory (spans-*.scap and their ".gz").
std::uint64_t CaptureDiskBytes(const std::string& directory);

}  // namespace Admin
