#pragma once

// One room's part of a /metrics scrape. The room that owns the counters
// provides its source beside them; the admin listener walks a list of
// sources in order and knows none of their counters. Append runs on the
// admin listener's thread and reads the counters without a lock on their
// writers' path.

#include <span>
#include <string>

#include "metrics/Family.h"

namespace Metrics {

class Source {
 public:
  virtual ~Source() = default;
  // Every family Append writes (or may leave out when its part is
  // missing), in the order it writes them.
  virtual std::span<const Family> Families() const = 0;
  virtual void Append(std::string& out) const = 0;
};

}  // namespace Metrics

// The families of a declared list (PYLO_METRIC_ROWS), as a std::array.
#define PYLO_METRIC_FAMILIES(rows) ::Metrics::FamiliesOf<::Metrics::CountFamilies(rows)>(rows)
