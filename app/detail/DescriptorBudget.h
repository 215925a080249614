#pragma once

// The process's descriptors as a budget: every door's connection cap, and a
// reserve for everything else (capture and log files, compressions, the
// certificate fetch, the UDP sockets, the listeners and the loops' own
// descriptors), must fit below the descriptor limit, so that peers holding
// every door at its cap cannot take what the capture, the log and /health
// need. The start and `pylo --check-config` plan it with the same function.

#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Settings;

struct DescriptorBudget {
  struct Door {
    std::string name;  // "API (TCP)"
    std::size_t cap = 0;
  };
  std::vector<Door> doors;  // the enabled ones
  std::size_t reserve = 0;
  // The soft descriptor limit (RLIMIT_NOFILE) the process runs with: the
  // unit's LimitNOFILE. The start does not raise it itself, so that what
  // the unit (or a shell's ulimit) says is what the caps are checked
  // against, and the API's cap follows it as it always did.
  std::uint64_t limit = 0;

  std::uint64_t Need() const;
  bool Fits() const { return Need() <= limit; }
  // "API (TCP) 256, local socket 32, ... and a reserve of 128: 576".
  std::string Figures() const;
  // The warning when it does not fit; empty when it does.
  std::string Shortfall() const;
};

// Plans the budget for the settings under the limit given (RLIM_INFINITY
// counts as no bound).
DescriptorBudget PlanDescriptors(const Settings& settings, rlim_t limit);

// The start's step, before any door is made: logs the figures, a warning
// naming them when they do not fit.
DescriptorBudget ApplyDescriptorBudget(const Settings& settings);
